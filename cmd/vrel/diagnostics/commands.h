// The diagnostics area's commands: `doctor` (with its category subcommands and
// `support-bundle`), `check`, `upgrade` and `version`. Each adder is defined in the file named
// after its command.
#pragma once

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"

namespace vrelcli {

struct DoctorFlags;

void AddCheckCommands(Command& root, App& app);
void AddDoctorCommands(Command& root, App& app);
// `doctor support-bundle`, sharing the doctor's flags.
void AddDoctorSupportBundleCommand(Command& doctor, App& app, DoctorFlags* flags);
void AddUpgradeCommands(Command& root, App& app);
void AddVersionCommands(Command& root, App& app);

}  // namespace vrelcli
