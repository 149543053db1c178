// The add-functions of the `vrel id` commands, one per file of this folder; id_group.cpp calls
// them in the order the group's help lists them.
#pragma once

namespace vrelcli {

class App;
class Command;

void AddIDCreateCommand(Command& id, App& app);
void AddIDEncryptionKeyCommands(Command& id, App& app);
void AddIDRotateKeyCommand(Command& id, App& app);
void AddIDLogCommand(Command& id, App& app);
void AddIDRegisterCommand(Command& id, App& app);
void AddIDShowCommand(Command& id, App& app);
void AddIDResolveCommand(Command& id, App& app);
void AddIDAddressesCommand(Command& id, App& app);
void AddIDVerifyCommand(Command& id, App& app);
void AddIDNamespaceControllerCommands(Command& ns, App& app);  // prepare-controller, check-txt
void AddIDNamespaceReadCommands(Command& ns, App& app);        // addresses, resolve
void AddIDNamespaceAddressCommands(Command& ns, App& app);     // assign-address, delete-address
void AddIDNamespaceAdminCommands(Command& ns, App& app);       // delete, set-delivery-origin, ...
void AddIDSignCommand(Command& id, App& app);
void AddIDRequestCommand(Command& id, App& app);

}  // namespace vrelcli
