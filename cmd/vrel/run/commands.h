// The `run` area's commands: `vrel run <provider>` (run.cpp).
#pragma once

#include "cmd/vrel/run/deps.h"

namespace vrelcli {

class App;
class Command;

// The family's entry point: `vrel run` with the real dependencies.
void AddRunCommands(Command& root, App& app);
// `vrel run` reaching the outside through `deps`.
void AddRunCommand(Command& root, App& app, RunDeps deps);

}  // namespace vrelcli
