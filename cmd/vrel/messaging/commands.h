// The messaging area's command families: mail, chat, events, log, contacts, directory,
// control, heartbeat and inbound-mode. Each adder is defined in the file named after its
// command.
#pragma once

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"

namespace vrelcli {

void AddChatCommands(Command& root, App& app);
void AddContactsCommands(Command& root, App& app);
void AddControlCommands(Command& root, App& app);
void AddDirectoryCommands(Command& root, App& app);
void AddEventsCommands(Command& root, App& app);
void AddHeartbeatCommands(Command& root, App& app);
void AddInboundModeCommands(Command& root, App& app);
void AddLogCommands(Command& root, App& app);
void AddMailCommands(Command& root, App& app);

}  // namespace vrelcli
