// The setup area's families (rows of the program's table of families): init, connect, reset,
// service, claim-human and the workspace commands.
#pragma once

namespace vrelcli {

class App;
class Command;

void AddClaimHumanCommands(Command& root, App& app);
void AddConnectCommands(Command& root, App& app);
void AddInitCommands(Command& root, App& app);
void AddResetCommands(Command& root, App& app);
void AddServiceCommands(Command& root, App& app);
void AddWorkspaceCommands(Command& root, App& app);
void AddWorkspaceMigrateCommands(Command& root, App& app);
void AddWorkspaceConnectCommand(Command& root, App& app);

}  // namespace vrelcli
