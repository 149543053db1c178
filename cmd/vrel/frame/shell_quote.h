// Command lines printed for the user to copy and run (base/shell_quote.h, where the workflow
// libraries reach it too), under the names the commands use.
#pragma once

#include "base/shell_quote.h"

namespace vrelcli {

using base::FormatShellCommand;
using base::ShellQuote;

}  // namespace vrelcli
