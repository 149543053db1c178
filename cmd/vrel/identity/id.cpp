// The `vrel id` family: the group and its subcommands in help order. The team and certificate
// trees are added by their own area's row for "id" in the family table, which runs after this
// one and reaches the group through IDCommand (or root.GetOrAddCommand("id", ...)).
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"

namespace vrelcli {

void AddIdentityCommands(Command& root, App& app) {
  Command& id = IDCommand(root);
  AddIDCreateCommand(id, app);
  AddIDEncryptionKeyCommands(id, app);
  AddIDRotateKeyCommand(id, app);
  AddIDLogCommand(id, app);
  AddIDRegisterCommand(id, app);
  AddIDShowCommand(id, app);
  AddIDResolveCommand(id, app);
  AddIDVerifyCommand(id, app);
  Command& ns = IDNamespaceCommand(root, app);
  AddIDNamespacePrepareControllerCommand(ns, app);
  AddIDNamespaceCheckTXTCommand(ns, app);
  AddIDNamespaceReadCommands(ns, app);
  AddIDNamespaceAssignAddressCommand(ns, app);
  AddIDNamespaceDeleteAddressCommand(ns, app);
  AddIDNamespaceDeleteCommand(ns, app);
  AddIDNamespaceSetDeliveryOriginCommand(ns, app);
  AddIDNamespaceRotateControllerCommand(ns, app);
  AddIDAddressesCommand(id, app);
  AddIDSignCommand(id, app);
  AddIDRequestCommand(id, app);
}

}  // namespace vrelcli
