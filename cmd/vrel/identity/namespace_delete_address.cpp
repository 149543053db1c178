// `vrel id namespace delete-address`: deletes a namespace address claim.
#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "workspace/identity_namespace_address.h"

namespace vrelcli {

// Adds the delete-address subcommand to the namespace command and binds its flags to one options
// object. Flag parsing fills that object, and the run handler later passes it to
// workspace::DeleteNamespaceAddress, which does the deletion. An error from that call leaves the
// handler through TRY before anything is printed. On success the result goes to PrintOutput as a
// JSON object and as a function that builds the text.
void AddIDNamespaceDeleteAddressCommand(Command& ns, App& app) {
  // The flags and the run handler keep pointers to this object after the function has returned, so
  // it must come from Make and not be a local.
  auto* dopt = ns.Make<workspace::NamespaceAddressDeleteOptions>();
  auto& del = ns.AddCommand("delete-address",
                            "Delete a namespace address claim using the local controller key");
  del.long_help =
      "Delete a namespace address claim using the local namespace controller key.\n\n"
      "This removes the address route/claim, not the append-only did:vrel audit log. If the\n"
      "address has active team certificates, revoke those certificates first.";
  del.Flags().String("domain", &dopt->domain, "Namespace domain (e.g. example.com)");
  del.Flags().String("name", &dopt->name, "Address name (e.g. alice)");
  del.Flags().String("registry", &dopt->registry, "Registry origin override");
  del.Flags().String("reason", &dopt->reason, "Optional deletion reason recorded by the registry");
  del.run = [&app, dopt](Invocation&) -> base::Result<void> {
    workspace::NamespaceAddressDeleted o = TRY(workspace::DeleteNamespaceAddress(app.Ctx(), *dopt));
    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the output.
    nlohmann::ordered_json j;
    j["status"] = o.status;
    j["address"] = o.address;
    j["domain"] = o.domain;
    j["name"] = o.name;
    j["controller_did"] = o.controller_did;
    j["registry_url"] = o.registry_url;
    PrintOutput(app, j, [&] {
      return fmt::format("Deleted address claim {}\n", o.address) +
             IndentedLabelLine("controller:", o.controller_did, 15) +
             IndentedLabelLine("registry:", o.registry_url, 15);
    });
    return {};
  };
}

}  // namespace vrelcli
