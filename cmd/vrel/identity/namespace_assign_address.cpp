// `vrel id namespace assign-address`: binds a namespace address to an existing did:vrel.
#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "workspace/identity_namespace_address.h"

namespace vrelcli {

// Registers a command that hands its three flags to the workspace layer and prints the returned
// assignment. The options are filled when the flags are parsed, after this function has returned,
// so the run lambda copies their pointer. An error from the assignment ends the command before
// anything is printed; otherwise the result is laid out once as JSON and once as text.
void AddIDNamespaceAssignAddressCommand(Command& ns, App& app) {
  auto* ao = ns.Make<workspace::NamespaceAddressAssignOptions>();
  auto& assign = ns.AddCommand(
      "assign-address",
      "Assign a namespace address to an existing did:vrel using the local controller key");
  assign.Flags().String("domain", &ao->domain, "Namespace domain (e.g. example.com)");
  assign.Flags().String("name", &ao->name, "Address name (e.g. alice)");
  assign.Flags().String("did-vrel", &ao->did_vrel, "Existing did:vrel to bind the address to");
  assign.run = [&app, ao](Invocation&) -> base::Result<void> {
    workspace::NamespaceAddressAssigned o = TRY(workspace::AssignNamespaceAddress(app.Ctx(), *ao));
    nlohmann::ordered_json j;
    j["status"] = o.status;
    j["address"] = o.address;
    j["domain"] = o.domain;
    j["name"] = o.name;
    j["did_vrel"] = o.did_vrel;
    j["did_key"] = o.did_key;
    j["controller_did"] = o.controller_did;
    j["registry_url"] = o.registry_url;
    PrintOutput(app, j, [&] {
      // An address that was already bound counts as success, and the status string decides the
      // wording. The JSON form carries the same status, so scripts can tell the two cases apart.
      std::string s =
          o.status == "already_assigned"
              ? fmt::format("Address {} already assigned to {} (no changes)\n", o.address,
                            SafeTerminalLine(o.did_vrel))
              : fmt::format("Assigned {} -> {}\n", o.address, SafeTerminalLine(o.did_vrel));
      return s + IndentedLabelLine("did:key:", SafeTerminalLine(o.did_key), 15) +
             IndentedLabelLine("controller:", o.controller_did, 15) +
             IndentedLabelLine("registry:", o.registry_url, 15);
    });
    return {};
  };
}

}  // namespace vrelcli
