// Git worktrees with their branches for the agents of a layout and the sibling worktrees of a
// workspace: `git worktree add` with a new or existing branch, and the best-effort removal that
// never deletes a branch that existed before.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "workspace/report.h"

namespace workspace {

// Where git's own output goes, as it printed it.
using GitOutput = std::function<void(std::string_view)>;

bool WorkspaceBranchExists(std::string_view repo_root, std::string_view branch);
// `git worktree add` (base::AddGitWorktree), with a new branch when it does not exist yet.
// `*created` tells whether the branch was to be created, also when git then failed. Unless quiet,
// the branch line and git's output go to `out`. The checkout runs the filter drivers of every
// config scope, as plain `git worktree add` does.
base::Result<void> CreateWorkspaceGitWorktree(std::string_view repo_root,
                                              std::string_view worktree_path,
                                              std::string_view branch, bool quiet,
                                              const GitOutput& out, bool* created);
// Whether some worktree has the branch checked out.
base::Result<bool> WorkspaceBranchInUse(std::string_view repo_root, std::string_view branch);
// Best-effort removal of a worktree made by CreateWorkspaceGitWorktree; what fails is a warning.
// A branch that existed before is never deleted.
void CleanupWorkspaceWorktree(std::string_view repo_root, std::string_view worktree_path,
                              std::string_view branch, bool branch_created, Report& report);

}  // namespace workspace
