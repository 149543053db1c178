// A fresh git worktree beside the repository joined to the primary workspace's team, in one of
// three ways: signed with the local team key, bootstrapped with the primary's API key, or
// through an invite the primary workspace issues. A failure before the registry may certify the
// worktree's key removes the worktree (and a branch it created) again; one after it keeps the
// worktree and its key (unless the certificate was revoked first), for a rerun to finish.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/selection.h"
#include "vrelconfig/workspace.h"
#include "workspace/init_connect.h"
#include "workspace/report.h"

namespace workspace {

struct NewWorktree {
  std::string path;
  std::string repo_root;
  std::string branch;
  bool branch_created = false;
};

// <parent of root>/<root name>-<alias>, refused when it would leave the root's parent.
base::Result<std::string> DeriveWorkspaceAddWorktreePath(std::string_view repo_root,
                                                         std::string_view alias);

struct WorktreeJoinOptions {
  NewWorktree worktree;
  std::string service_url;
  std::string alias;
  std::string role;
  vrelconfig::WorktreeWorkspace primary;
  std::string primary_dir;
  // Removes the new worktree (and a branch it created) after a failed join; best effort.
  std::function<void(const NewWorktree&)> cleanup;
};

base::Result<ConnectOutput> AddWorktreeViaLocalTeamKey(const base::Context& ctx,
                                                       const WorktreeJoinOptions& o,
                                                       std::string_view team_id,
                                                       std::string_view domain,
                                                       std::string_view team_name, Report& report);

base::Result<ConnectOutput> AddWorktreeViaCloudBootstrap(const base::Context& ctx,
                                                         const WorktreeJoinOptions& o,
                                                         Report& report);

// The primary's invite comes from its team key when this machine has it, else from the service
// (the client chosen with `selection`).
base::Result<ConnectOutput> AddWorktreeViaPrimaryInvite(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection,
    const WorktreeJoinOptions& o, Report& report);

}  // namespace workspace
