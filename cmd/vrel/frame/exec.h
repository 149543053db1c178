// Running a helper program (git) to its end and capturing what it prints: base's helper under
// the names the commands use.
#pragma once

#include "base/run_command.h"

namespace vrelcli {

using base::CommandOutput;
using base::RunCommand;

}  // namespace vrelcli
