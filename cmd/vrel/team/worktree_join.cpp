/*
 * Lets callers that hold an App and separate arguments use the workspace library's join functions,
 * which take one options struct. Each public function packs its arguments with joinOptions, then
 * forwards them with the app's context and reporter and returns the library's result unchanged.
 * The cleanup callback set here removes the worktree without touching any add-worktree record.
 */
#include "cmd/vrel/team/worktree_join.h"

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/selection.h"
#include "workspace/agent_git_worktree.h"

namespace vrelcli {

namespace {

// The string views are copied into the options, so they need not outlive this call. The callback
// keeps a reference to `app`, which must.
workspace::WorktreeJoinOptions joinOptions(App& app, const NewWorktree& wt,
                                           std::string_view service_url, std::string_view alias,
                                           std::string_view role,
                                           const vrelconfig::WorktreeWorkspace& primary,
                                           std::string_view primary_dir) {
  workspace::WorktreeJoinOptions o;
  o.worktree = wt;
  o.service_url = std::string(service_url);
  o.alias = std::string(alias);
  o.role = std::string(role);
  o.primary = primary;
  o.primary_dir = std::string(primary_dir);
  o.cleanup = [&app](const NewWorktree& w) {
    workspace::CleanupWorkspaceWorktree(w.repo_root, w.path, w.branch, w.branch_created,
                                        app.Report());
  };
  return o;
}

}  // namespace

base::Result<ConnectOutput> AddWorktreeViaLocalTeamKey(
    App& app, const NewWorktree& wt, std::string_view team_id, std::string_view domain,
    std::string_view team_name, std::string_view service_url,
    const vrelconfig::WorktreeWorkspace& primary, std::string_view primary_dir,
    std::string_view alias, std::string_view role) {
  auto o = joinOptions(app, wt, service_url, alias, role, primary, primary_dir);
  return workspace::AddWorktreeViaLocalTeamKey(app.Ctx(), o, team_id, domain, team_name,
                                               app.Report());
}

// Takes no primary directory and passes an empty one, just as the add-worktree command clears
// `primary_dir` before this kind of join.
base::Result<ConnectOutput> AddWorktreeViaCloudBootstrap(
    App& app, const NewWorktree& wt, std::string_view service_url, std::string_view alias,
    std::string_view role, const vrelconfig::WorktreeWorkspace& primary) {
  auto o = joinOptions(app, wt, service_url, alias, role, primary, "");
  return workspace::AddWorktreeViaCloudBootstrap(app.Ctx(), o, app.Report());
}

// Unlike the other two, this join also needs the app's selection options.
base::Result<ConnectOutput> AddWorktreeViaPrimaryInvite(
    App& app, std::string_view primary_dir, const NewWorktree& wt, std::string_view service_url,
    std::string_view alias, std::string_view role, const vrelconfig::WorktreeWorkspace& primary) {
  auto o = joinOptions(app, wt, service_url, alias, role, primary, primary_dir);
  return workspace::AddWorktreeViaPrimaryInvite(app.Ctx(), SelectionOptionsOf(app), o,
                                                app.Report());
}

}  // namespace vrelcli
