// What `agents remove` may take away of an agent's git worktree and branch. A branch is deleted
// only when vrel created it for that worktree and every commit on it is on another branch too; a
// worktree only when git reports no change in it. Everything else is kept, with the reason.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "workspace/agent_git_worktree.h"

namespace workspace {

// Records in the repository's git config that `branch` was created by vrel for the worktree at
// `worktree_path`. `git branch -D` drops the record with the branch.
void MarkAgentsCreatedBranch(std::string_view repo_root, std::string_view branch,
                             std::string_view worktree_path);

// Makes the git worktree of an agent at `worktree_path` on `branch` (creating the branch when it
// does not exist; `*created` says whether it did). A branch it creates is marked as vrel's before
// git makes it, so that no kill leaves a branch vrel made without the mark that lets `agents
// remove` take it away; the mark is dropped again when git makes nothing.
base::Result<void> CreateAgentsGitWorktree(std::string_view repo_root,
                                           std::string_view worktree_path, std::string_view branch,
                                           bool quiet, const GitOutput& out, bool* created);

struct AgentsWorktreeRemoval {
  bool remove_worktree = false;
  std::string keep_worktree_reason;  // set when the worktree exists and is kept
  bool delete_branch = false;
  std::string keep_branch_reason;  // set when the branch exists and is kept
};

// Decides, without changing anything, what removing the worktree at `worktree_path` (checked out
// on `branch`) may delete. Paths under `.vrel/` are not counted as changes: that state is moved
// into the backup before the worktree goes.
AgentsWorktreeRemoval AssessAgentsWorktreeRemoval(std::string_view repo_root,
                                                  std::string_view worktree_path,
                                                  std::string_view branch);

}  // namespace workspace
