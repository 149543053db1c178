// `vrel role-name set`: gives this worktree's agent a role of its team's roles bundle, at the
// service and in the worktree's membership entry. The service is changed before the local file:
// when a later step fails, running the command again brings the file in line.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/selection.h"
#include "workspace/coord_workspace_helpers.h"
#include "workspace/report.h"

namespace workspace {

struct RoleNameOptions {
  std::string requested;  // trimmed; "" to choose (when interactive) or to clear
  bool interactive = false;
  RoleChooser choose;
};

// The role name as stored.
base::Result<std::string> SetWorkspaceRoleName(const base::Context& ctx,
                                               const clientsetup::SelectionOptions& selection,
                                               const RoleNameOptions& o, Report& report);

}  // namespace workspace
