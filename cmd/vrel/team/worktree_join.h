// Joining a new sibling worktree to the primary's team (workspace/worktree_join.h), run with the
// app's context, selection and report; a failed join's worktree cleanup warns on standard error.
#pragma once

#include <string_view>

#include "base/error.h"
#include "vrelconfig/workspace.h"
#include "workspace/init_connect.h"
#include "workspace/worktree_join.h"

namespace vrelcli {

class App;

using workspace::ConnectOutput;
using workspace::DeriveWorkspaceAddWorktreePath;
using workspace::NewWorktree;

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
