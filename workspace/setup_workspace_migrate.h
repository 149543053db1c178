// `workspace migrate-multi-team`: a directory bound in the old one-team layout (team fields at the
// top of workspace.yaml, one legacy certificate file) rewritten into the layout of memberships,
// teams.yaml and team-certs/. Local files only.
//
// The steps are ordered so that a run stopped part-way is finished by running it again:
// workspace.yaml, whose shape decides whether a migration is needed, is rewritten only after the
// certificate and teams.yaml are in place, and a legacy certificate left behind after that is
// removed by the next run.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace workspace {

struct WorkspaceMigrateOutput {
  std::string status;  // "migrated" or "already_multi_team"
  std::string active_team;
  std::string cert_path;
  std::string workspace_path;
  bool legacy_cert_moved = false;
};

base::Result<WorkspaceMigrateOutput> MigrateWorkspaceToMultiTeam(std::string_view dir);

}  // namespace workspace
