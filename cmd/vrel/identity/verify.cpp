// `vrel id verify <did_vrel>`: fetches an identity's audit log and replays it.
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "vrelid/identity/did_log.h"
#include "workspace/identity_registry.h"

namespace vrelcli {

namespace {

struct idVerifyOutput {
  std::string did_vrel, registry_url, status;
  int64_t entry_count = 0;
  std::string current_did_key, error;
};

nlohmann::ordered_json toJSON(const idVerifyOutput& o) {
  nlohmann::ordered_json j;
  j["did_vrel"] = o.did_vrel;
  j["registry_url"] = o.registry_url;
  j["status"] = o.status;
  if (o.entry_count != 0) j["entry_count"] = o.entry_count;
  if (!o.current_did_key.empty()) j["current_did_key"] = o.current_did_key;
  if (!o.error.empty()) j["error"] = o.error;
  return j;
}

std::string formatIDVerify(const idVerifyOutput& o) {
  std::string s = LabelLine("Status:", o.status) + LabelLine("did:vrel:", o.did_vrel) +
                  LabelLine("Registry:", o.registry_url);
  if (o.entry_count > 0) s += LabelLine("Entries:", std::to_string(o.entry_count));
  if (!base::IsBlank(o.current_did_key)) s += LabelLine("did:key:", o.current_did_key);
  if (!base::IsBlank(o.error)) s += LabelLine("Error:", o.error);
  return s;
}

base::Result<void> runIDVerify(App& app, const std::string& arg) {
  base::Context ctx = DeadlineContext(app, std::chrono::seconds(10));
  workspace::LookupClient lc = TRY(workspace::ResolveRegistryClientForLookup(""));
  std::string did = base::Trimmed(arg);
  if (!did.starts_with("did:vrel:")) {
    return base::Fail(UsageErrorf("did_vrel must start with did:vrel:"));
  }
  const vrelconfig::ResolvedIdentity* self = lc.identity ? &*lc.identity : nullptr;
  std::string url = TRY(workspace::RegistryLookupURL(ctx, &lc.client, self, did));
  idVerifyOutput out{did, url, "", 0, "", ""};
  auto entries = lc.client.GetDIDLog(ctx, url, did);
  if (!entries) {
    out.status = "UNREACHABLE";
    out.error = entries.error().Message();
  } else if (auto head = vrelid::VerifyDidLogEntries(did, *entries, base::SystemNow()); !head) {
    out.status = "BROKEN";
    out.entry_count = static_cast<int64_t>(entries->size());
    out.error = head.error().Message();
  } else {
    out.status = "OK";
    out.entry_count = static_cast<int64_t>(entries->size());
    out.current_did_key = head->current_did_key;
  }
  PrintOutput(app, toJSON(out), [&] { return formatIDVerify(out); });
  return {};
}

}  // namespace

void AddIDVerifyCommand(Command& id, App& app) {
  auto& cmd = id.AddCommand("verify <did_vrel>", "Verify the full audit log for a did:vrel");
  cmd.args = ExactArgs(1);
  cmd.run = [&app](Invocation& inv) { return runIDVerify(app, inv.args[0]); };
}

}  // namespace vrelcli
