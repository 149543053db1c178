// `workspace status`: this directory's seat in its team, the team's other workspaces with their
// locks, the coordination counters, and the workspaces recorded for this host whose directory
// is gone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/selection.h"
#include "telvo/client.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"

namespace workspace {

// The locks read of the current workspace and of each team workspace: the first ones in key
// order, one page each with the holder's count, whatever the team holds.
inline constexpr int kListedLocks = 100;

struct WorkspaceStatusOptions {
  std::string dir;
  clientsetup::SelectionOptions selection;
  int limit = 15;    // team workspaces listed (over as many pages as it takes); 0: every one
  bool all = false;  // every local membership, not just the selected team's
};

struct WorkspaceMembershipItem {
  std::string team_id;
  std::string alias;
  std::string role_name;
  std::string workspace_id;
  bool active = false;
};

// A workspace recorded for this host whose directory does not exist, and what was done about it.
struct GoneWorkspace {
  std::string workspace_id;
  std::string alias;
  std::string workspace_path;
  std::string cleanup_status;
  bool identity_deleted = false;
  bool workspace_deleted = false;
  std::string cleanup_blocked;
};

struct WorkspaceStatus {
  std::string selected_team;
  std::vector<WorkspaceMembershipItem> memberships;
  telvo::WorkspaceInfo workspace;
  std::string context_kind;
  // The first kListedLocks of the current workspace's locks, and how many it holds in all.
  std::vector<telvo::ReservationView> locks;
  int64_t locks_total = 0;
  std::vector<telvo::WorkspaceInfo> team;
  bool team_more = false;  // the team has workspaces past the limit that are not listed
  // By workspace id, for the team workspaces that hold locks: the first kListedLocks of them,
  // and how many it holds in all.
  std::map<std::string, std::vector<telvo::ReservationView>> team_locks;
  std::map<std::string, int64_t> team_locks_total;
  int64_t escalations_pending = 0;
  int64_t conflict_count = 0;
  std::vector<GoneWorkspace> gone;
};

base::Result<WorkspaceStatus> RunWorkspaceStatus(const base::Context& ctx,
                                                 const WorkspaceStatusOptions& o);

// The local memberships to show: all of them (the active team first, then by team id) or only
// the selected team's.
std::vector<WorkspaceMembershipItem> MembershipItemsForWorkspaceState(
    const std::optional<vrelconfig::WorktreeWorkspace>& ws,
    const std::optional<vrelconfig::TeamState>& state, std::string_view selected_team, bool all);

// The workspace's own kind, else "repo_worktree" when the binding or record names a repository,
// else "none".
std::string InferWorkspaceContextKind(const telvo::WorkspaceInfo& w,
                                      const std::optional<vrelconfig::WorktreeWorkspace>& ws);

}  // namespace workspace
