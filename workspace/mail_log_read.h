// `vrel log`: reading the selected identity's communication log back, without asking the
// service.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/selection.h"
#include "workspace/mail_comm_log.h"
#include "workspace/report.h"

namespace workspace {

struct CommLogReadOptions {
  int limit = 20;       // the last records read; all when not positive
  std::string channel;  // only this channel when not empty
  std::string from;     // only senders containing this when not empty
};

struct CommLogRead {
  bool missing = false;  // no log yet
  std::vector<CommLogEntry> entries;
};

// Records over 1 MiB are skipped with a warning.
base::Result<CommLogRead> ReadSelectedCommLog(const base::Context& ctx,
                                              const clientsetup::SelectionOptions& selection,
                                              const CommLogReadOptions& o, Report& report);

}  // namespace workspace
