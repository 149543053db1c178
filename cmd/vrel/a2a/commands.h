// The a2a area's commands: the card, task and credential verbs (a2a.cpp) and the publishing
// verbs (a2a_publish.cpp), both under `vrel a2a`.
#pragma once

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"

namespace vrelcli {

void AddA2ACommands(Command& root, App& app);
void AddA2APublishCommands(Command& root, App& app);

}  // namespace vrelcli
