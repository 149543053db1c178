// `vrel workspace add-worktree [role]`: one more agent seat from the repository the user stands
// in, as a sibling git worktree with its own identity, certificate and workspace.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/run_command.h"
#include "base/strings.h"
#include "cmd/vrel/coordination/workspace_helpers.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/settings.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/user_state.h"
#include "vrelid/identity/identifiers.h"
#include "workspace/agent_git_worktree.h"
#include "workspace/coord_workspace_helpers.h"
#include "workspace/git_runtime_state.h"
#include "workspace/worktree_join.h"

namespace vrelcli {

using workspace::AbbreviateUserHome;
using workspace::IsValidWorkspaceAlias;
using workspace::IsValidWorkspaceRole;
using workspace::NormalizeWorkspaceRole;

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

struct addWorktreeFlags {
  std::string alias;
};

// What an earlier run for `alias` left at `path`: nothing, a git worktree of this repository on
// the alias's branch that it made (its identity unfinished, or finished), or something else.
enum class leftAtPath { kNothing, kUnfinished, kFinished, kOther };

base::Result<leftAtPath> whatIsAt(const std::string& root, const std::string& path,
                                  const std::string& alias) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(fmt::format("stat {}: {}", path, ec.message()));
    }
    return leftAtPath::kNothing;
  }
  auto list = base::RunCommand(base::Context::Background(),
                               {"git", "-C", root, "worktree", "list", "--porcelain"}, true);
  if (!list || list->exit_code != 0) return leftAtPath::kOther;
  // Records are "worktree <path>" followed by "branch refs/heads/<name>", one blank line apart.
  const std::string want_path = fs::path(path).lexically_normal().string();
  bool ours = false;
  std::string current;
  size_t start = 0;
  while (start <= list->out.size()) {
    size_t nl = list->out.find('\n', start);
    if (nl == std::string::npos) nl = list->out.size();
    std::string_view line(list->out.data() + start, nl - start);
    if (line.starts_with("worktree ")) current = std::string(line.substr(9));
    if (line == "branch refs/heads/" + alias &&
        fs::path(current).lexically_normal().string() == want_path) {
      ours = true;
    }
    start = nl + 1;
  }
  if (!ours) return leftAtPath::kOther;
  return fs::exists(vrelconfig::WorkspaceFile(path), ec) ? leftAtPath::kFinished
                                                         : leftAtPath::kUnfinished;
}

base::Result<void> runWorkspaceAddWorktree(App& app, const std::vector<std::string>& args,
                                           const addWorktreeFlags& f) {
  LoadDotenvBestEffort();
  std::string cwd = TRY(vrelconfig::CurrentDir());
  auto root_or = workspace::CurrentGitWorktreeRootFromDir(cwd);
  if (!root_or) return base::Fail(NewCLIError(2, "workspace add-worktree requires a git worktree"));
  std::string root = *root_or;
  // Run from a subdirectory, the workspace is the nearest one up to the worktree's root.
  std::string dir = cwd;
  const fs::path top = fs::path(root).lexically_normal();
  for (fs::path p = fs::path(cwd).lexically_normal();; p = p.parent_path()) {
    fs::path rel = p.lexically_relative(top);
    if (rel.empty() || *rel.begin() == "..") break;  // outside the worktree
    std::error_code ec;
    if (fs::exists(vrelconfig::WorkspaceFile(p.string()), ec)) {
      dir = p.string();
      break;
    }
    if (p == top || p == p.parent_path()) break;
  }
  TRY(workspace::EnsureTelvoRuntimeUntrackedForAddWorktree(root));
  TRY(workspace::EnsureTelvoRuntimeGitIgnored(root));
  ClientSelection cs = TRY(ResolveClientSelectionForDir(app, dir));

  std::string requested = args.empty() ? "" : base::Trimmed(args[0]);
  bool interactive = requested.empty() && app.is_tty && app.is_tty();
  std::string role = NormalizeWorkspaceRole(
      TRY(ResolveRole(app, cs.client, requested, interactive, app.In(), app.Err())));
  if (!role.empty() && !IsValidWorkspaceRole(role)) {
    return base::Fail(NewCLIError(2,
                                  "invalid role: use 1-2 words (letters/numbers) with "
                                  "hyphens/underscores allowed; max 50 chars"));
  }

  auto both = vrelconfig::LoadWorkspaceAndTeamState(dir);
  if (!both) return base::Fail(base::Errorf("load workspace binding: {}", both.error()));
  if (!both->workspace || !both->workspace->HasBinding()) {
    return base::Fail(
        NewCLIError(2, "current worktree is missing team binding; run `vrel init` first"));
  }
  const vrelconfig::WorktreeWorkspace& primary = *both->workspace;
  const vrelconfig::WorktreeMembership* membership =
      vrelconfig::ActiveMembershipFor(&primary, both->team_state ? &*both->team_state : nullptr);
  if (membership == nullptr) {
    return base::Fail(NewCLIError(
        2, "current worktree is missing active_team membership; run `vrel init` first"));
  }
  std::string team_id = base::Trimmed(membership->team_id);
  if (team_id.empty()) {
    return base::Fail(NewCLIError(2, "current worktree is missing team_id; run `vrel init` first"));
  }

  std::string alias = base::Trimmed(f.alias);
  // A worktree an earlier run of this command made for the alias is taken up, whatever step
  // stopped that run: its key, certificate and membership are the alias's own.
  leftAtPath left = leftAtPath::kNothing;
  if (!alias.empty()) {
    if (!IsValidWorkspaceAlias(alias)) {
      return base::Fail(NewCLIError(
          2, fmt::format("invalid alias {}: must start with an alphanumeric and contain only "
                         "alphanumerics, dashes, or underscores (max 64 chars)",
                         base::Quote(alias))));
    }
    auto earlier = workspace::DeriveWorkspaceAddWorktreePath(root, alias);
    if (!earlier) return base::Fail(base::Errorf("security error: {}", earlier.error()));
    left = TRY(whatIsAt(root, *earlier, alias));
  }
  if (left == leftAtPath::kFinished) {
    std::string path = *workspace::DeriveWorkspaceAddWorktreePath(root, alias);
    app.Err().Write(fmt::format("The worktree {} of agent {} is already set up; nothing to do.\n",
                                path, alias));
    if (app.json) {
      PrintJSON(app, ojson{{"status", "already set up"},
                           {"alias", alias},
                           {"branch", alias},
                           {"worktree_path", path}});
    }
    return {};
  }
  if (left == leftAtPath::kUnfinished) {
    // The alias is this run's to finish; the team lists it when the earlier run registered it.
  } else if (!alias.empty()) {
    auto taken = TRY(FetchWorkspaceTeamAliases(app, cs.client, membership->workspace_id));
    if (taken.contains(base::ToLowerASCII(alias))) {
      return base::Fail(NewCLIError(
          2, fmt::format("alias {} is already in use by this team", base::Quote(alias))));
    }
  } else {
    base::Context ctx = app.Ctx().WithTimeout(std::chrono::seconds(15));
    auto suggested = cs.client->SuggestAliasPrefix(ctx);
    if (!suggested) {
      return base::Fail(base::Errorf("suggest next alias from server: {}", suggested.error()));
    }
    alias = base::Trimmed(suggested->name_prefix);
    if (!IsValidWorkspaceAlias(alias)) {
      return base::Fail(
          fmt::format("server returned invalid alias suggestion {}", base::Quote(alias)));
    }
  }

  auto path = workspace::DeriveWorkspaceAddWorktreePath(root, alias);
  if (!path) return base::Fail(base::Errorf("security error: {}", path.error()));
  std::error_code ec;
  const bool resuming = left == leftAtPath::kUnfinished;
  if (!resuming && fs::exists(fs::symlink_status(*path, ec))) {
    return base::Fail(fmt::format("directory {} already exists", *path));
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(fmt::format("stat {}: {}", *path, ec.message()));
  }
  workspace::NewWorktree wt{*path, root, alias, false};
  if (resuming) {
    if (!app.json) {
      app.Err().Write(fmt::format("Finishing the worktree {} an earlier run made for agent {}...\n",
                                  *path, alias));
    }
  } else if (!app.json) {
    app.Err().Write(fmt::format(
        "Creating worktree for branch {}...\n  Main repo: {}\n  Worktree:  {}\n  Role:      {}\n"
        "  Alias:     {}\n\nCreating git worktree...\n",
        base::Quote(alias), root, *path, role, alias));
  }
  if (!resuming) {
    if (auto r = workspace::CreateWorkspaceGitWorktree(
            root, wt.path, alias, app.json, [&app](std::string_view s) { app.Err().Write(s); },
            &wt.branch_created);
        !r) {
      return base::Fail(base::Errorf("failed to create worktree: {}", r.error()));
    }
  }
  if (auto r = workspace::EnsureTelvoRuntimeGitIgnored(wt.path); !r) {
    if (!resuming) {
      workspace::CleanupWorkspaceWorktree(root, wt.path, alias, wt.branch_created, app.Report());
    }
    return base::Fail(r.error());
  }
  if (!app.json) app.Err().Write("Bootstrapping team certificate...\n");
  auto parts = vrelid::ParseTeamID(team_id);
  if (!parts) {
    if (!resuming) {
      workspace::CleanupWorkspaceWorktree(root, wt.path, alias, wt.branch_created, app.Report());
    }
    return base::Fail(base::Errorf("invalid team_id in workspace.yaml: {}", parts.error()));
  }
  auto have_key = vrelconfig::TeamKeyExists(parts->domain, parts->name);
  if (!have_key) {
    if (!resuming) {
      workspace::CleanupWorkspaceWorktree(root, wt.path, alias, wt.branch_created, app.Report());
    }
    return base::Fail(base::Errorf("check team key: {}", have_key.error()));
  }
  std::string service_url = base::Trimmed(primary.telvo_url);
  // A worktree taken up from an earlier run may hold the key the registry knows: a failure keeps
  // it for the next rerun instead of removing it.
  workspace::WorktreeJoinOptions join{wt,
                                      service_url,
                                      alias,
                                      role,
                                      primary,
                                      dir,
                                      [&app, resuming](const workspace::NewWorktree& w) {
                                        if (resuming) return;
                                        workspace::CleanupWorkspaceWorktree(
                                            w.repo_root, w.path, w.branch, w.branch_created,
                                            app.Report());
                                      }};
  if (*have_key) {
    TRY(workspace::AddWorktreeViaLocalTeamKey(app.Ctx(), join, team_id, parts->domain, parts->name,
                                              app.Report()));
  } else if (!base::IsBlank(primary.api_key)) {
    join.primary_dir.clear();
    TRY(workspace::AddWorktreeViaCloudBootstrap(app.Ctx(), join, app.Report()));
  } else {
    TRY(workspace::AddWorktreeViaPrimaryInvite(app.Ctx(), SelectionOptionsOf(app), join,
                                               app.Report()));
  }

  ojson out{{"alias", alias}, {"role", role}, {"branch", alias}, {"worktree_path", wt.path}};
  if (app.json) {
    PrintJSON(app, out);
    return {};
  }
  std::string shown = AbbreviateUserHome(wt.path);
  app.Out().Write(fmt::format(
      "New agent worktree created at {}\nAlias:      {}\nRole:       {}\nBranch:     {}\n"
      "Workspace:  this worktree is now agent {}\nState:      {}/ in that worktree stores the "
      "local identity and workspace binding\n\nTo use:\n  cd {}\n  Tell your agent: please read "
      "{}\n",
      shown, alias, role, alias, alias, vrelconfig::kStateDirName, shown, kCLITutorialURL));
  return {};
}

}  // namespace

void AddWorkspaceAddWorktreeCommand(Command& root, App& app) {
  auto& workspace = root.GetOrAddCommand("workspace", "Manage repo-local coordination workspaces");
  auto* f = root.Make<addWorktreeFlags>();
  auto& cmd = workspace.AddCommand("add-worktree [role]",
                                   "Create a sibling git worktree with its own agent identity");
  cmd.long_help =
      "Legacy convenience for existing users: create a sibling git worktree and initialize a new "
      "coordination workspace in it.\n\nNew setup flows should prefer explicit git "
      "worktree/filesystem steps followed by vrel init, invite/join, or service init primitives "
      "unless this command is reduced to a transparent wrapper with no identity/team "
      "orchestration.";
  cmd.args = MaximumNArgs(1);
  cmd.Flags().String("alias", &f->alias, "Override the default alias");
  cmd.run = [&app, f](Invocation& inv) { return runWorkspaceAddWorktree(app, inv.args, *f); };
}

}  // namespace vrelcli
