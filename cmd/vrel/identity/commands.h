// The `vrel id` area's commands: the family entry points of the command table (families.cpp)
// and the add-function of each `vrel id` verb, defined in the file named after the verb and
// called by AddIdentityCommands (id.cpp) in the order the group's help lists them.
#pragma once

namespace vrelcli {

class App;
class Command;

// ---- family entry points ----
void AddIdentityCommands(Command& root, App& app);   // id.cpp
void AddMCPConfigCommands(Command& root, App& app);  // mcp_config.cpp
void AddWhoamiCommands(Command& root, App& app);     // whoami.cpp

// ---- `vrel id` verbs ----
void AddIDCreateCommand(Command& id, App& app);
void AddIDEncryptionKeyCommands(Command& id, App& app);
void AddIDRotateKeyCommand(Command& id, App& app);
void AddIDLogCommand(Command& id, App& app);
void AddIDRegisterCommand(Command& id, App& app);
void AddIDShowCommand(Command& id, App& app);
void AddIDResolveCommand(Command& id, App& app);
void AddIDAddressesCommand(Command& id, App& app);
void AddIDVerifyCommand(Command& id, App& app);
void AddIDNamespacePrepareControllerCommand(Command& ns, App& app);
void AddIDNamespaceCheckTXTCommand(Command& ns, App& app);
void AddIDNamespaceReadCommands(Command& ns, App& app);  // addresses, resolve
void AddIDNamespaceAssignAddressCommand(Command& ns, App& app);
void AddIDNamespaceDeleteAddressCommand(Command& ns, App& app);
void AddIDNamespaceDeleteCommand(Command& ns, App& app);
void AddIDNamespaceSetDeliveryOriginCommand(Command& ns, App& app);
void AddIDNamespaceRotateControllerCommand(Command& ns, App& app);
void AddIDSignCommand(Command& id, App& app);
void AddIDRequestCommand(Command& id, App& app);

}  // namespace vrelcli
