// The coordination area's command families: task (with its links), work, lock, roles,
// role-name, instructions and notify. Each adder is defined in the file named after its command.
#pragma once

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"

namespace vrelcli {

void AddInstructionsCommands(Command& root, App& app);
void AddLockCommands(Command& root, App& app);
void AddNotifyCommands(Command& root, App& app);
void AddRoleNameCommands(Command& root, App& app);
void AddRolesCommands(Command& root, App& app);
void AddTaskCommands(Command& root, App& app);
void AddTaskLinkCommands(Command& root, App& app);
void AddWorkCommands(Command& root, App& app);

}  // namespace vrelcli
