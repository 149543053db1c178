// `vrel id namespace rotate-controller`: recovers a namespace by the controller its DNS record
// names now.
#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "workspace/identity_namespace_admin.h"

namespace vrelcli {

// Adds the rotate-controller subcommand, which has workspace::ReverifyNamespaceController check a
// namespace's controller again and prints the outcome. The domain flag is its one input, kept in a
// string that outlives this function because the handler reads it later. Status is always printed;
// the registry and the two DIDs appear only when the result holds them.
void AddIDNamespaceRotateControllerCommand(Command& ns, App& app) {
  auto* domain = ns.Make<std::string>();
  auto& rotate = ns.AddCommand("rotate-controller",
                               "Recover namespace control by rotating to a new controller key");
  rotate.Flags().String("domain", domain, "Namespace domain to rotate");
  rotate.run = [&app, domain](Invocation&) -> base::Result<void> {
    // get() only lends the TXT resolver for the call; app keeps ownership.
    workspace::NamespaceReverifyResult o =
        TRY(workspace::ReverifyNamespaceController(app.Ctx(), *domain, app.txt_resolver.get()));
    nlohmann::ordered_json j;
    j["status"] = o.status;
    if (!o.registry_url.empty()) j["registry_url"] = o.registry_url;
    if (!o.old_did.empty()) j["old_did"] = o.old_did;
    if (!o.new_did.empty()) j["new_did"] = o.new_did;
    PrintOutput(app, j, [&] {
      std::string s = LabelLine("Status:", o.status);
      // The text form passes the DIDs through SafeTerminalLine, while the JSON form carries them
      // as they came.
      if (!o.old_did.empty()) s += LabelLine("Old DID:", SafeTerminalLine(o.old_did));
      if (!o.new_did.empty()) s += LabelLine("New DID:", SafeTerminalLine(o.new_did));
      if (!o.registry_url.empty()) s += LabelLine("Registry:", o.registry_url);
      return s;
    });
    return {};
  };
}

}  // namespace vrelcli
