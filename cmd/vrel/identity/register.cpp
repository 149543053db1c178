// `vrel id register`: registers the worktree's global identity at its registry.
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "workspace/identity_register.h"

namespace vrelcli {

namespace {

// Registers the current identity at its registry and prints the result. The run handler resolves
// the identity first, since its result is what the register options are built from, then calls
// workspace::RegisterIdentity. toJSON and formatIDRegister render the same result for the two
// output forms.
nlohmann::ordered_json toJSON(const workspace::IdentityRegisterResult& o) {
  nlohmann::ordered_json j;
  j["status"] = o.status;
  j["registry_url"] = o.registry_url;
  if (!o.address.empty()) j["address"] = o.address;
  j["did_vrel"] = o.did_vrel;
  j["did_key"] = o.did_key;
  if (!o.current_did_key.empty()) j["current_did_key"] = o.current_did_key;
  return j;
}

// The text leaves out current_did_key, which only the JSON form reports. The address line is
// dropped when the address is blank, while toJSON drops the key only when it is empty.
std::string formatIDRegister(const workspace::IdentityRegisterResult& o) {
  std::string s = LabelLine("Status:", o.status) + LabelLine("did:vrel:", o.did_vrel) +
                  LabelLine("did:key:", o.did_key);
  if (!base::IsBlank(o.address)) s += LabelLine("Address:", o.address);
  s += LabelLine("Registry:", o.registry_url);
  return s;
}

}  // namespace

void AddIDRegisterCommand(Command& id, App& app) {
  auto& cmd =
      id.AddCommand("register", "Register the current global identity at the configured registry");
  cmd.run = [&app](Invocation&) -> base::Result<void> {
    // A failure here returns before RegisterIdentity is called.
    workspace::IdentityRegisterOptions o{TRY(ResolveIdentityForDir(""))};
    auto out = TRY(workspace::RegisterIdentity(app.Ctx(), o));
    PrintOutput(app, toJSON(out), [&] { return formatIDRegister(out); });
    return {};
  };
}

}  // namespace vrelcli
