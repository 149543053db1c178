// A fresh git worktree beside the repository joined to the primary workspace's team, in one of
// three ways: signed with the local team key, bootstrapped with the primary's API key, or
// through an invite the primary workspace issues. Each path removes the worktree (and a branch
// it created) again before it returns an error.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/vrel/setup/init_connect.h"
#include "vrelconfig/workspace.h"

namespace vrelcli {

class App;

struct NewWorktree {
  std::string path;
  std::string repo_root;
  std::string branch;
  bool branch_created = false;
};

// <parent of root>/<root name>-<alias>, refused when it would leave the root's parent.
base::Result<std::string> DeriveWorkspaceAddWorktreePath(std::string_view repo_root,
                                                         std::string_view alias);

base::Result<ConnectOutput> AddWorktreeViaLocalTeamKey(
    App& app, const NewWorktree& wt, std::string_view team_id, std::string_view domain,
    std::string_view team_name, std::string_view service_url,
    const vrelconfig::WorktreeWorkspace& primary, std::string_view primary_dir,
    std::string_view alias, std::string_view role);

base::Result<ConnectOutput> AddWorktreeViaCloudBootstrap(
    App& app, const NewWorktree& wt, std::string_view service_url, std::string_view alias,
    std::string_view role, const vrelconfig::WorktreeWorkspace& primary);

base::Result<ConnectOutput> AddWorktreeViaPrimaryInvite(
    App& app, std::string_view primary_dir, const NewWorktree& wt, std::string_view service_url,
    std::string_view alias, std::string_view role, const vrelconfig::WorktreeWorkspace& primary);

}  // namespace vrelcli
