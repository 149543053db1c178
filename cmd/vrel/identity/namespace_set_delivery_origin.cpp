// `vrel id namespace set-delivery-origin`: the default delivery origin of a namespace's
// address routes.
#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "workspace/identity_namespace_admin.h"

namespace vrelcli {

// Adds the set-delivery-origin subcommand, which sets the default delivery origin of a namespace
// through workspace::SetNamespaceDeliveryOrigin. The flags write into one options object that the
// run handler hands over unchanged. The printed values come from the result, not from the flags.
void AddIDNamespaceSetDeliveryOriginCommand(Command& ns, App& app) {
  auto* oo = ns.Make<workspace::NamespaceDeliveryOriginOptions>();
  auto& origin = ns.AddCommand(
      "set-delivery-origin",
      "Set namespace address-route default delivery origin using the local controller key");
  origin.Flags().String("namespace", &oo->domain, "Namespace domain (e.g. example.com)");
  // Both flags write to oo->domain, so the handler cannot tell which one was used and needs no
  // rule to merge them.
  origin.Flags().String("domain", &oo->domain, "Namespace domain (alias for --namespace)");
  origin.Flags().String("origin", &oo->origin,
                        "Canonical telvo server origin (e.g. https://telvo.example.com)");
  origin.run = [&app, oo](Invocation&) -> base::Result<void> {
    workspace::NamespaceDeliveryOriginResult o =
        TRY(workspace::SetNamespaceDeliveryOrigin(app.Ctx(), *oo));
    nlohmann::ordered_json j;
    j["status"] = o.status;
    j["domain"] = o.domain;
    j["origin"] = o.origin;
    j["controller_did"] = o.controller_did;
    j["registry_url"] = o.registry_url;
    PrintOutput(app, j, [&] {
      std::string first =
          o.status == "unchanged"
              ? fmt::format("Delivery origin for {} is already {}\n", o.domain, o.origin)
              : fmt::format("Set delivery origin for {} to {}\n", o.domain, o.origin);
      return first + IndentedLabelLine("controller:", o.controller_did, 12) +
             IndentedLabelLine("registry:", o.registry_url, 12);
    });
    return {};
  };
}

}  // namespace vrelcli
