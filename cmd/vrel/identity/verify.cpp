// `vrel id verify <did_vrel>`: fetches an identity's audit log and replays it.
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "workspace/identity_show.h"

namespace vrelcli {

namespace {

using idVerifyOutput = workspace::IdentityVerifyResult;

// Verifies the audit log of a did:vrel and reports the outcome. runIDVerify passes the argument to
// workspace::VerifyIdentityLog, which does the work, and prints the result through toJSON or
// formatIDVerify. The outcome is carried in the result's status and error fields; an error
// returned by the call itself leaves through TRY and prints no report.
nlohmann::ordered_json toJSON(const idVerifyOutput& o) {
  nlohmann::ordered_json j;
  j["did_vrel"] = o.did_vrel;
  j["registry_url"] = o.registry_url;
  j["status"] = o.status;
  // A count of zero is left out, so a missing entry_count means that no entries were counted.
  if (o.entry_count != 0) j["entry_count"] = o.entry_count;
  if (!o.current_did_key.empty()) j["current_did_key"] = o.current_did_key;
  if (!o.error.empty()) j["error"] = o.error;
  return j;
}

// Status, DID and registry are always shown; the count, key and error follow only when there is
// something to show.
std::string formatIDVerify(const idVerifyOutput& o) {
  std::string s = LabelLine("Status:", o.status) + LabelLine("did:vrel:", o.did_vrel) +
                  LabelLine("Registry:", o.registry_url);
  if (o.entry_count > 0) s += LabelLine("Entries:", std::to_string(o.entry_count));
  if (!base::IsBlank(o.current_did_key)) s += LabelLine("did:key:", o.current_did_key);
  if (!base::IsBlank(o.error)) s += LabelLine("Error:", o.error);
  return s;
}

base::Result<void> runIDVerify(App& app, const std::string& arg) {
  idVerifyOutput out = TRY(workspace::VerifyIdentityLog(app.Ctx(), arg));
  PrintOutput(app, toJSON(out), [&] { return formatIDVerify(out); });
  return {};
}

}  // namespace

void AddIDVerifyCommand(Command& id, App& app) {
  auto& cmd = id.AddCommand("verify <did_vrel>", "Verify the full audit log for a did:vrel");
  // Guarantees the args[0] that the handler reads.
  cmd.args = ExactArgs(1);
  cmd.run = [&app](Invocation& inv) { return runIDVerify(app, inv.args[0]); };
}

}  // namespace vrelcli
