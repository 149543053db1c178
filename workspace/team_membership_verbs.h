// The membership verbs of a worktree's teams.yaml that need no network: switching the active
// team, listing the memberships with their certificates, and leaving a team.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace workspace {

struct TeamSwitchResult {
  std::string status;       // "switched" or "already_active"
  std::string active_team;  // as teams.yaml stores it
  // Why commands cannot use the active team yet and the command that fixes it; blank when
  // they can.
  std::string warning;
};
// Makes `team_id` (any case) the active team of `dir`.
base::Result<TeamSwitchResult> SwitchActiveTeam(std::string_view dir, std::string_view team_id);

struct TeamListEntry {
  std::string team_id, alias;
  std::string identity_scope, issued_at;  // from the certificate; blank without one
  bool active = false;
};
struct TeamList {
  std::string active_team;
  std::vector<TeamListEntry> memberships;
};
base::Result<TeamList> ListTeamMemberships(std::string_view dir);

struct TeamLeaveResult {
  std::string team_id;      // as given
  std::string active_team;  // after leaving; blank when none
  std::string warning;      // as for TeamSwitchResult
};
// Removes the membership and its certificate file; the only membership cannot be left. When the
// active team leaves, a remaining team connected in this directory becomes active, else the
// first one.
base::Result<TeamLeaveResult> LeaveTeam(std::string_view dir, std::string_view team_id);

}  // namespace workspace
