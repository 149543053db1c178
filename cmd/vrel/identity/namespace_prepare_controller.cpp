// `vrel id namespace prepare-controller`: the local controller key of a namespace and the
// _vrelid TXT record to publish for it.
#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "vrelid/identity/settings.h"
#include "workspace/identity_namespace_controller.h"

namespace vrelcli {

namespace {

// Creates or shows a namespace's local controller key and prints the DNS TXT record to publish for
// it. The flags fill a prepareOptions, the run handler passes its two strings to
// workspace::PrepareNamespaceController, and the result is printed as JSON or as labelled text.
// The handler uses app only for output: the workspace call gets no context from it.
struct prepareOptions {
  std::string domain, registry;
};

std::string defaultRegistryHost() {
  std::string_view url = vrelid::kDefaultRegistryURL;
  size_t at = url.find("://");
  return std::string(at == std::string_view::npos ? url : url.substr(at + 3));
}

}  // namespace

void AddIDNamespacePrepareControllerCommand(Command& ns, App& app) {
  auto* po = ns.Make<prepareOptions>();
  auto& prepare = ns.AddCommand(
      "prepare-controller", "Create or show a local namespace controller key and DNS TXT value");
  prepare.long_help =
      "Create or show a local namespace controller key and DNS TXT value.\n\n"
      "This command is local-only: it writes the namespace controller key under\n"
      "~/.vrelid/controllers and prints the _vrelid TXT record to publish. Keep ~/.vrelid\n"
      "safe and backed up: losing the key loses direct namespace controller authority unless\n"
      "control is regained through DNS. It does not call the registry, create a did:vrel\n"
      "identity, claim an address, create a team or change hosted service state.";
  prepare.Flags().String("domain", &po->domain, "Namespace domain");
  // The default is only named in this help text. When the flag is not given, po->registry stays
  // empty and is passed on like that, so the choice of registry is left to
  // PrepareNamespaceController.
  prepare.Flags().String("registry", &po->registry,
                         fmt::format("Registry origin to place in the DNS TXT record (default: {} "
                                     "or VRELID_REGISTRY_URL)",
                                     defaultRegistryHost()));
  prepare.run = [&app, po](Invocation&) -> base::Result<void> {
    workspace::NamespaceControllerPrepared o =
        TRY(workspace::PrepareNamespaceController(po->domain, po->registry));
    nlohmann::ordered_json j;
    j["status"] = o.status;
    j["domain"] = o.domain;
    j["controller_did"] = o.controller_did;
    j["controller_key"] = o.controller_key;
    j["controller_meta"] = o.controller_meta;
    j["registry_url"] = o.registry_url;
    j["dns_name"] = o.dns_name;
    j["dns_value"] = o.dns_value;
    // The name and value of the TXT record stand on lines of their own, under the same two values
    // that the JSON carries as dns_name and dns_value.
    PrintOutput(app, j, [&] {
      return LabelLine("Status:", o.status) + LabelLine("Domain:", o.domain) +
             LabelLine("Controller:", o.controller_did) + LabelLine("Key:", o.controller_key) +
             LabelLine("Meta:", o.controller_meta) + LabelLine("Registry:", o.registry_url) +
             "DNS TXT:\n  Name:  " + o.dns_name + "\n  Value: " + o.dns_value +
             "\n\nKeep the ~/.vrelid controller key safe and backed up. It controls this "
             "namespace.\n";
    });
    return {};
  };
}

}  // namespace vrelcli
