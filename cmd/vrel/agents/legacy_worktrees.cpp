// The extra worktree agents of a legacy bootstrap: the `worktrees:` entries of team.yaml, each a
// git worktree of the work repository beside the template, joined to the primary agent's team.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "base/strings.h"
#include "cmd/vrel/agents/commands.h"
#include "cmd/vrel/coordination/workspace_helpers.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/user_state.h"
#include "vrelid/identity/identifiers.h"
#include "workspace/agent_naming.h"
#include "workspace/agent_template_source.h"
#include "workspace/coord_workspace_helpers.h"
#include "workspace/git_runtime_state.h"
#include "workspace/worktree_join.h"

namespace vrelcli {

using workspace::CleanupWorkspaceWorktree;
using workspace::CreateWorkspaceGitWorktree;
using workspace::CurrentGitWorktreeRootFromDir;
using workspace::EnsureTeamBootstrapWorktreesGitIgnored;
using workspace::EnsureTelvoRuntimeGitIgnored;
using workspace::EnsureTelvoRuntimeUntrackedForAddWorktree;
using workspace::IsValidWorkspaceAlias;
using workspace::SanitizeSlug;
using workspace::TeamBootstrapAgentPlan;
using workspace::TeamBootstrapSpec;

namespace fs = std::filesystem;

// Gives every `worktrees:` entry a git worktree of the work repository and joins it to the primary
// agent's team. It first checks the repository and the primary agent's home, then settles all
// aliases, then creates and joins the worktrees one by one. An invalid or taken alias therefore
// ends the run before the first checkout is made. plans[0] is taken as the primary agent, and its
// home must already hold a workspace with a team id and a telvo_url. An error in the last phase
// returns at once; worktrees joined in earlier rounds stay.
base::Result<void> BootstrapTeamBootstrapWorktreeAgents(
    App& app, std::string_view template_dir, std::string_view work_directory,
    const TeamBootstrapSpec& spec, const std::vector<TeamBootstrapAgentPlan>& plans) {
  // Comes before the flag check, so a template without worktrees does not need --work-directory.
  if (spec.worktrees.empty()) return {};
  std::string work = base::Trimmed(work_directory);
  if (work.empty()) return base::Fail(UsageErrorf("missing required flag: --work-directory"));
  auto root_or = CurrentGitWorktreeRootFromDir(work);
  if (!root_or) {
    return base::Fail(
        UsageErrorf("team.yaml declares worktrees but --work-directory is not a git repo"));
  }
  std::string root = *root_or;
  // Must happen before any worktree is made: git checks out tracked files into every new worktree,
  // so tracked runtime files would be copied along.
  TRY(EnsureTelvoRuntimeUntrackedForAddWorktree(root));
  TRY(EnsureTelvoRuntimeGitIgnored(root));
  if (plans.empty()) return base::Fail("no agents defined");
  const std::string primary_home = plans[0].home_dir;
  auto both = TRY(vrelconfig::LoadWorkspaceAndTeamState(primary_home));
  ClientSelection cs = TRY(ResolveClientSelectionForDir(app, primary_home));
  std::string team_id = base::Trimmed(cs.selection.team_id);
  if (team_id.empty()) return base::Fail("bootstrap worktrees: primary workspace missing team_id");
  auto parts = TRY(vrelid::ParseTeamID(team_id));
  // Picks the way of joining for all worktrees below: through the local team key, or else through
  // an invite from the primary.
  bool have_key = TRY(vrelconfig::TeamKeyExists(parts.domain, parts.name));
  // The workspace is optional; this test must stay ahead of the dereferences that follow.
  if (!both.workspace || base::IsBlank(both.workspace->telvo_url)) {
    return base::Fail("bootstrap worktrees: primary workspace missing telvo_url");
  }
  const vrelconfig::WorktreeWorkspace& binding = *both.workspace;
  std::string service = base::Trimmed(binding.telvo_url);

  std::string wt_root = (fs::path(std::string(template_dir)) / "worktrees").string();
  std::error_code ec;
  fs::create_directories(wt_root, ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", wt_root, ec.message()));
  TRY(EnsureTeamBootstrapWorktreesGitIgnored(template_dir));
  std::string repo_name = fs::path(root).filename().string();
  // Leftovers of an earlier run stop this one. With repo_name "shop", a directory "shop-dev"
  // matches, while a plain file or "other-dev" does not.
  for (const auto& e : fs::directory_iterator(wt_root, ec)) {
    if (e.is_directory(ec) && e.path().filename().string().starts_with(repo_name + "-")) {
      return base::Fail(UsageErrorf(
          "refusing to create worktree agents: {} already contains worktrees for repo {}", wt_root,
          repo_name));
    }
  }
  const auto* membership = both.workspace->Membership(team_id);
  // Starts with the team's aliases and grows with each one settled below, so it also catches two
  // entries of team.yaml that want the same alias.
  std::set<std::string> taken = TRY(FetchWorkspaceTeamAliases(
      app, cs.client, membership ? base::Trimmed(membership->workspace_id) : ""));

  struct settled {
    std::string name, role, alias;
  };
  std::vector<settled> agents;
  for (const auto& w : spec.worktrees) {
    std::string alias = base::Trimmed(w.alias);
    // An explicit alias wins, then the slug of the name; the server is asked only when both come
    // out empty.
    if (alias.empty()) alias = SanitizeSlug(base::Trimmed(w.name));
    if (alias.empty()) {
      base::Context ctx = app.Ctx().WithTimeout(std::chrono::seconds(15));
      auto suggested = cs.client->SuggestAliasPrefix(ctx);
      if (!suggested)
        return base::Fail(base::Errorf("suggest next alias from server: {}", suggested.error()));
      alias = base::Trimmed(suggested->name_prefix);
    }
    // Applies to aliases from all three sources, since each one becomes a branch name and part of
    // a path.
    if (!IsValidWorkspaceAlias(alias)) {
      return base::Fail(UsageErrorf("invalid worktree agent alias {}", base::Quote(alias)));
    }
    // Only the lookup key is lowercased: "Dev" and "dev" clash, but the agent keeps the spelling
    // it was given.
    std::string lower = base::ToLowerASCII(alias);
    if (taken.contains(lower)) {
      return base::Fail(UsageErrorf("worktree agent alias {} is already in use by this team",
                                    base::Quote(alias)));
    }
    taken.insert(lower);
    agents.push_back({base::Trimmed(w.name), base::Trimmed(w.role_name), alias});
  }
  for (size_t i = 0; i < agents.size(); ++i) {
    const auto& a = agents[i];
    // Repo "shop" and alias "dev" give "shop-dev", the prefix form that the scan above looks for.
    std::string path = wt_root + "/" + repo_name + "-" + a.alias;
    // symlink_status does not follow links, so a dangling symlink counts as existing too.
    if (fs::exists(fs::symlink_status(path, ec))) {
      return base::Fail(UsageErrorf("worktree path {} already exists", path));
    }
    // The alias doubles as the branch name. branch_created starts false and is filled in by the
    // creation call, so that cleanup can tell a new branch from one that was there before.
    workspace::NewWorktree wt{path, root, a.alias, false};
    if (auto r = CreateWorkspaceGitWorktree(root, path, a.alias, app.json, AgentsErrOutput(app),
                                            &wt.branch_created);
        !r) {
      if (i == 0)
        return base::Fail(base::Errorf("failed to create initial git worktree: {}", r.error()));
      return base::Fail(base::Errorf("failed to create git worktree {}: {}", a.alias, r.error()));
    }
    // The join and its cleanup callback do not exist yet, so a failure here has to undo the
    // worktree directly.
    if (auto r = EnsureTelvoRuntimeGitIgnored(path); !r) {
      workspace::CleanupWorkspaceWorktree(root, path, a.alias, wt.branch_created, app.Report());
      return base::Fail(r.error());
    }
    // The callback hands the join a way to remove this worktree; the loop itself does no cleanup
    // when a join fails. It holds app by reference and is meant for use during the join.
    workspace::WorktreeJoinOptions join{wt,
                                        service,
                                        a.alias,
                                        a.role,
                                        binding,
                                        primary_home,
                                        [&app](const workspace::NewWorktree& w) {
                                          workspace::CleanupWorkspaceWorktree(
                                              w.repo_root, w.path, w.branch, w.branch_created,
                                              app.Report());
                                        }};
    if (have_key) {
      TRY(workspace::AddWorktreeViaLocalTeamKey(app.Ctx(), join, team_id, parts.domain, parts.name,
                                                app.Report()));
    } else {
      TRY(workspace::AddWorktreeViaPrimaryInvite(app.Ctx(), SelectionOptionsOf(app), join,
                                                 app.Report()));
    }
  }
  return {};
}

}  // namespace vrelcli
