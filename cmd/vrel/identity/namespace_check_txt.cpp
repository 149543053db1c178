// `vrel id namespace check-txt`: the _vrelid TXT record checked against the local controller
// key.
#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "workspace/identity_namespace_controller.h"

namespace vrelcli {

namespace {

// Registers a command that passes a domain, an optional key path and the app's TXT resolver to the
// workspace layer, which does the check. The run lambda reads the options when the command is
// invoked and prints the returned record as JSON or text fields. An error from the check is passed
// on before any output is built.
struct checkOptions {
  std::string domain, controller_key;
};

}  // namespace

void AddIDNamespaceCheckTXTCommand(Command& ns, App& app) {
  auto* co = ns.Make<checkOptions>();
  auto& check = ns.AddCommand(
      "check-txt", "Verify the _vrelid DNS TXT record matches the local namespace controller key");
  check.long_help =
      "Verify the _vrelid DNS TXT record matches the local namespace controller key.\n\n"
      "This command is read-only: it looks up _vrelid.<domain>, loads the local namespace\n"
      "controller key from ~/.vrelid/controllers/<domain>.key (or --controller-key), and fails\n"
      "if DNS has not propagated or points at a different controller DID.";
  check.Flags().String("domain", &co->domain, "Namespace domain");
  check.Flags().String("controller-key", &co->controller_key,
                       "Namespace controller key path override");
  check.run = [&app, co](Invocation&) -> base::Result<void> {
    // The resolver comes from the app and is lent as a plain pointer, so a different resolver set
    // on the app changes this lookup without a change here.
    workspace::NamespaceTXTCheck o = TRY(workspace::CheckNamespaceTXT(
        app.Ctx(), co->domain, co->controller_key, app.txt_resolver.get()));
    nlohmann::ordered_json j;
    j["status"] = o.status;
    j["domain"] = o.domain;
    j["dns_name"] = o.dns_name;
    j["dns_controller"] = o.dns_controller;
    j["local_controller"] = o.local_controller;
    j["registry_url"] = o.registry_url;
    // Appears in the JSON alone; the text form below has no line for it.
    j["inherited"] = o.inherited;
    PrintOutput(app, j, [&] {
      return LabelLine("Status:", o.status) + LabelLine("Domain:", o.domain) +
             LabelLine("DNS Name:", o.dns_name) + LabelLine("Controller:", o.dns_controller) +
             LabelLine("Local Key:", o.local_controller) + LabelLine("Registry:", o.registry_url);
    });
    return {};
  };
}

}  // namespace vrelcli
