// `service init` (and `workspace connect`): this workspace connected to a service with the
// signing key and team certificate already in the directory, after making an installed team the
// active one when asked.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/selection.h"
#include "workspace/init_connect.h"
#include "workspace/report.h"

namespace workspace {

struct ServiceInitOptions {
  std::string dir;  // blank: the current directory
  clientsetup::SelectionOptions selection;
  std::string service;  // required
  std::string team;     // canonical team id to activate first; blank keeps the active team
  std::string role;
};

base::Result<ConnectOutput> RunServiceInit(const base::Context& ctx, const ServiceInitOptions& o,
                                           Report& report);

}  // namespace workspace
