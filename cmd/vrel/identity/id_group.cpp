// The `vrel id` family: the group and its subcommands in help order. The team and certificate
// trees are added by their own area through IDCommand.
#include "cmd/vrel/app.h"
#include "cmd/vrel/command.h"
#include "cmd/vrel/identity/identity_commands.h"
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
  AddIDNamespaceControllerCommands(ns, app);
  AddIDNamespaceReadCommands(ns, app);
  AddIDNamespaceAddressCommands(ns, app);
  AddIDNamespaceAdminCommands(ns, app);
  AddIDAddressesCommand(id, app);
  AddIDSignCommand(id, app);
  AddIDRequestCommand(id, app);
}
VREL_COMMAND_FAMILY(AddIdentityCommands);

}  // namespace vrelcli
