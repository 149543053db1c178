// The communication log (workspace/mail_comm_log.h) as `vrel log` prints it.
#pragma once

#include <string>

#include "workspace/mail_comm_log.h"

namespace vrelcli {

// "[2026-01-05 09:30:00] → alice (mail): Status — Done\n".
std::string FormatLogLine(const workspace::CommLogEntry& entry);

}  // namespace vrelcli
