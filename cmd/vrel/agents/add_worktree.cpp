// `vrel agents add-worktree [role]`: a git worktree of the repository inside the layout, joined
// to the team of an agent the layout already has. team.yaml is not changed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/git.h"
#include "base/repo_write.h"
#include "base/strings.h"
#include "cmd/vrel/agents/commands.h"
#include "cmd/vrel/coordination/workspace_helpers.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/exec.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/run/run.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/user_state.h"
#include "vrelid/identity/identifiers.h"
#include "workspace/agent_add.h"
#include "workspace/agent_worktree_safety.h"
#include "workspace/coord_workspace_helpers.h"
#include "workspace/git_runtime_state.h"
#include "workspace/init_connect.h"
#include "workspace/worktree_join.h"

namespace vrelcli {

using workspace::AbbreviateUserHome;
using workspace::AgentsLayoutLockGuard;
using workspace::AgentsOptions;
using workspace::CleanupWorkspaceWorktree;
using workspace::CreateAgentsGitWorktree;
using workspace::EnsureInRepoBootstrapGitignore;
using workspace::EnsureTelvoRuntimeGitIgnored;
using workspace::EnsureTelvoRuntimeUntrackedForAddWorktree;
using workspace::FindAgentsProvisionAnchor;
using workspace::IsValidWorkspaceAlias;
using workspace::IsValidWorkspaceRole;
using workspace::LockAgentsLayout;
using workspace::NormalizeWorkspaceRole;
using workspace::ResolveAgentsExistingLayoutPreflight;
using workspace::TeamBootstrapLayout;

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

base::Result<std::string> requestedRole(const AgentsOptions& f,
                                        const std::vector<std::string>& args) {
  std::string arg = args.empty() ? "" : base::Trimmed(args[0]);
  std::string flag = base::Trimmed(f.role);
  if (!arg.empty() && !flag.empty() &&
      NormalizeWorkspaceRole(arg) != NormalizeWorkspaceRole(flag)) {
    return base::Fail(UsageErrorf("role specified twice with different values: {} and {}",
                                  base::Quote(arg), base::Quote(flag)));
  }
  return flag.empty() ? arg : flag;
}

std::string canonical(const std::string& p) {
  std::error_code ec;
  std::string c = fs::weakly_canonical(p, ec).string();
  return fs::path(ec ? p : c).lexically_normal().string();
}

// Before it asks git for a checkout, add-worktree leaves a marker of its own beside it in the
// layout's worktrees folder, and takes it away once the run is over. A checkout with a marker
// is one a killed run left; git's own "initializing" lock is no such sign (git leaves it on a
// user's interrupted `git worktree add` too).
constexpr std::string_view kAddingMarkerPrefix = ".vrel-add-worktree-";

std::string addingMarker(const TeamBootstrapLayout& layout, std::string_view alias) {
  return fmt::format("{}/{}{}", layout.worktrees_root, kAddingMarkerPrefix, alias);
}

// The marker is also the record of the run: the alias, role and path it set up, so that a plain
// rerun (the alias may have been the service's suggestion) finishes that same agent.
struct addRecord {
  std::string alias;
  std::string role;
  std::string path;
};

base::Result<void> writeAddingMarker(const TeamBootstrapLayout& layout, const std::string& alias,
                                     const std::string& role, const std::string& path) {
  // Inside the repository: written without following a link out of it.
  auto r = [&]() -> base::Result<void> {
    std::string rel = TRY(base::PathInRoot(layout.customer_repo_root, addingMarker(layout, alias)));
    base::RootWriteOptions opts;
    opts.mode = 0600;
    opts.make_dirs = true;
    ojson j{{"alias", alias}, {"role", role}, {"worktree_path", path}};
    return base::WriteFileInRoot(layout.customer_repo_root, rel, j.dump(2) + "\n", opts);
  }();
  if (!r) return base::Fail(base::Errorf("mark worktree {} as being added: {}", path, r.error()));
  return {};
}

void removeAddingMarker(const TeamBootstrapLayout& layout, const std::string& alias) {
  auto rel = base::PathInRoot(layout.customer_repo_root, addingMarker(layout, alias));
  if (rel) (void)base::RemoveFileInRoot(layout.customer_repo_root, *rel);
}

// The records of the runs this layout's add-worktree did not finish, by alias. The path is
// always the layout's own for the alias, whatever the record says; a record without a role (an
// older marker, or one cut short) leaves the role to this run.
std::vector<addRecord> listAddRecords(const TeamBootstrapLayout& layout) {
  std::vector<addRecord> out;
  std::error_code ec;
  fs::directory_iterator it(layout.worktrees_root, ec);
  if (ec) return out;
  std::vector<std::string> aliases;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(kAddingMarkerPrefix)) continue;
    std::string alias = name.substr(kAddingMarkerPrefix.size());
    if (!alias.empty() && IsValidWorkspaceAlias(alias)) aliases.push_back(alias);
  }
  std::sort(aliases.begin(), aliases.end());
  for (const auto& alias : aliases) {
    addRecord rec{alias, "", layout.worktrees_root + "/" + alias};
    auto rel = base::PathInRoot(layout.customer_repo_root, addingMarker(layout, alias));
    auto text = rel ? base::ReadFileInRoot(layout.customer_repo_root, *rel, 16 << 10)
                    : base::Result<std::string>(base::Fail(rel.error()));
    if (text) {
      ojson j = ojson::parse(*text, nullptr, false);
      if (j.is_object() && j.contains("role") && j["role"].is_string()) {
        rec.role = j["role"].get<std::string>();
      }
    }
    out.push_back(std::move(rec));
  }
  return out;
}

bool hasIdentityState(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(vrelconfig::WorktreeStateDir(path), ec));
}

// What git says of the checkout at `path`: whether it is registered and its lock line.
struct checkoutState {
  bool registered = false;
  bool locked = false;
};

base::Result<checkoutState> gitCheckoutState(const std::string& repo, const std::string& path) {
  auto list =
      base::RunGit(base::Context::Background(), {"-C", repo, "worktree", "list", "--porcelain"});
  if (!list) return base::Fail(base::Errorf("list git worktrees: {}", list.error()));
  std::string want = canonical(path), current;
  checkoutState st;
  for (const auto& line : base::Split(list->out, "\n")) {
    if (line.starts_with("worktree ")) current = canonical(line.substr(9));
    if (current != want) continue;
    st.registered = true;
    if (line == "locked" || line.starts_with("locked ")) st.locked = true;
  }
  return st;
}

// Why a checkout holds something of the user's ("" when it holds nothing): untracked files or
// changed ones. Files a checkout that was stopped midway has not written yet show as deleted;
// they are in the repository and nothing is lost with them.
std::string userChangesIn(const std::string& path) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(vrelconfig::WorktreeStateDir(path), ec))) {
    return fmt::format("it holds {} identity state", vrelconfig::kStateDirName);
  }
  auto st = base::RunGit(base::Context::Background(),
                         {"-C", path, "status", "--porcelain", "--untracked-files=all"},
                         /*allow_failure=*/true);
  if (!st || st->exit_code != 0) return "git cannot tell what changed in it";
  for (const auto& line : base::Split(st->out, "\n")) {
    if (line.size() < 3) continue;
    char x = line[0], y = line[1];
    if (line.starts_with("??")) return "it has untracked files";
    if ((x == 'D' || x == ' ') && (y == 'D' || y == ' ')) continue;
    return "it has modified files";
  }
  return "";
}

// The checkout a killed add-worktree left at `path` under its marker: removed when it holds
// nothing of the user's, with the marker. Returns whether the path is free now; a checkout that
// is kept is reported with what to do about it.
base::Result<bool> removeMarkedCheckout(App& app, const TeamBootstrapLayout& layout,
                                        const std::string& alias, const std::string& path) {
  const std::string& repo = layout.customer_repo_root;
  checkoutState st = TRY(gitCheckoutState(repo, path));
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(path, ec));
  if (!st.registered && !exists) {
    removeAddingMarker(layout, alias);
    return true;
  }
  if (exists && hasIdentityState(path)) {
    // Its key may be certified already: the worktree is finished, never thrown away.
    app.Err().Write(fmt::format(
        "An interrupted add-worktree left agent {} at {} with its identity; finish it with `vrel "
        "agents add-worktree --alias {}`\n",
        alias, path, alias));
    return false;
  }
  if (std::string why = exists ? userChangesIn(path) : ""; !why.empty()) {
    app.Err().Write(fmt::format(
        "Kept the worktree an interrupted add-worktree left at {}: {}. Keep what you need from "
        "it, then discard it with `git -C {} worktree remove --force --force {}` and rerun\n",
        path, why, ShellQuote(repo), ShellQuote(path)));
    return false;
  }
  if (!app.json) {
    app.Err().Write(
        fmt::format("Removing the worktree an interrupted add-worktree left at {}\n", path));
  }
  if (st.registered) {
    std::vector<std::string> args{"-C", repo, "worktree", "remove", "--force"};
    if (st.locked) args.push_back("--force");  // a locked worktree needs it twice
    args.push_back(path);
    auto r = base::RunGit(base::Context::Background(), args, /*allow_failure=*/true);
    if (!r || r->exit_code != 0) {
      std::string why = r ? base::Trimmed(r->err) : r.error().Message();
      return base::Fail(fmt::format("remove interrupted worktree {}: {}", path, why));
    }
  }
  std::error_code rm;
  if (fs::exists(fs::symlink_status(path, ec))) fs::remove_all(path, rm);
  if (rm) return base::Fail(fmt::format("remove interrupted worktree {}: {}", path, rm.message()));
  removeAddingMarker(layout, alias);
  return true;
}

// Under the layout lock no other add-worktree of this layout runs: every marker in the
// worktrees folder was left by a run that was killed, whatever name that run was given. Their
// checkouts are taken away first, so that no command is needed for them.
// `own`: the alias of this run, whose record is its own to keep.
base::Result<void> removeKilledCheckouts(App& app, const TeamBootstrapLayout& layout,
                                         const std::string& own) {
  for (const auto& rec : listAddRecords(layout)) {
    if (rec.alias == own) continue;
    (void)TRY(removeMarkedCheckout(app, layout, rec.alias, rec.path));
  }
  return {};
}

// The team binding of the anchor agent that the new worktree joins through.
struct anchorBinding {
  vrelconfig::WorktreeWorkspace primary;
  std::string team_id;
  std::string workspace_id;
};

base::Result<anchorBinding> loadAnchorBinding(const std::string& anchor) {
  auto both = vrelconfig::LoadWorkspaceAndTeamState(anchor);
  if (!both) return base::Fail(base::Errorf("load anchor workspace binding: {}", both.error()));
  if (!both->workspace || base::IsBlank(both->workspace->telvo_url) ||
      both->workspace->memberships.empty()) {
    return base::Fail(UsageErrorf(
        "anchor workspace {} is missing team binding; run `vrel agents provision` first", anchor));
  }
  const vrelconfig::WorktreeWorkspace& primary = *both->workspace;
  const auto* membership =
      vrelconfig::ActiveMembershipFor(&primary, both->team_state ? &*both->team_state : nullptr);
  if (membership == nullptr) {
    return base::Fail(UsageErrorf(
        "anchor workspace {} is missing active_team membership; run `vrel agents provision` first",
        anchor));
  }
  std::string team_id = base::Trimmed(membership->team_id);
  if (team_id.empty()) {
    return base::Fail(UsageErrorf(
        "anchor workspace {} is missing team_id; run `vrel agents provision` first", anchor));
  }
  return anchorBinding{primary, team_id, base::Trimmed(membership->workspace_id)};
}

// --alias when given and free in the team, else the server's suggestion.
base::Result<std::string> chooseAlias(App& app, const AgentsOptions& f, ClientSelection& cs,
                                      const anchorBinding& anchor) {
  std::string alias = base::Trimmed(f.alias);
  if (!alias.empty()) {
    if (!IsValidWorkspaceAlias(alias)) {
      return base::Fail(UsageErrorf(
          "invalid alias {}: must start with an alphanumeric and contain only alphanumerics, "
          "dashes, or underscores (max 64 chars)",
          base::Quote(alias)));
    }
    auto taken = TRY(FetchWorkspaceTeamAliases(app, cs.client, anchor.workspace_id));
    if (taken.contains(base::ToLowerASCII(alias))) {
      return base::Fail(UsageErrorf("alias {} is already in use by this team", base::Quote(alias)));
    }
    return alias;
  }
  base::Context ctx = app.Ctx().WithTimeout(std::chrono::seconds(15));
  auto suggested = cs.client->SuggestAliasPrefix(ctx);
  if (!suggested)
    return base::Fail(base::Errorf("suggest next alias from server: {}", suggested.error()));
  alias = base::Trimmed(suggested->name_prefix);
  if (!IsValidWorkspaceAlias(alias)) {
    return base::Fail(
        fmt::format("server returned invalid alias suggestion {}", base::Quote(alias)));
  }
  return alias;
}

// The refusal of a worktree path that is taken; what an interrupted run left there is removed
// first (not in a dry run).
base::Result<void> checkWorktreePathFree(App& app, const AgentsOptions& f,
                                         const TeamBootstrapLayout& layout,
                                         const std::string& alias, const std::string& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  const bool marked = fs::exists(fs::symlink_status(addingMarker(layout, alias), ec));
  if (fs::exists(st) &&
      (f.dry_run || !marked || !TRY(removeMarkedCheckout(app, layout, alias, path)))) {
    return base::Fail(UsageErrorf(
        "worktree path {} already exists. If an interrupted add-worktree left it and nothing in "
        "it is needed, discard it with `git -C {} worktree remove --force {}` and rerun",
        path, ShellQuote(layout.customer_repo_root), ShellQuote(path)));
  }
  st = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Errorf("stat worktree path {}: {}", path, ec.message()));
  }
  return {};
}

// Creates the worktree and joins it to the anchor's team: with the local team key, else the
// anchor's API key, else an invite from the anchor. A worktree that cannot be prepared is
// removed again.
// `in_place`: the worktree is the one an interrupted run of this alias made and began to join
// (its identity is there); it is finished as it is, and a failure keeps it for the next rerun.
base::Result<void> createAndJoinWorktree(App& app, const AgentsOptions& f,
                                         const TeamBootstrapLayout& layout,
                                         const std::string& anchor_dir, const anchorBinding& anchor,
                                         const std::string& path, const std::string& alias,
                                         const std::string& role, bool in_place) {
  std::error_code ec;
  TRY(EnsureTelvoRuntimeUntrackedForAddWorktree(layout.customer_repo_root));
  TRY(removeKilledCheckouts(app, layout, alias));
  TRY(EnsureInRepoBootstrapGitignore(layout));
  fs::create_directories(layout.worktrees_root, ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", layout.worktrees_root, ec.message()));
  if (!app.json && in_place) {
    app.Err().Write(fmt::format("Finishing the worktree {} an earlier run made for agent {}...\n",
                                path, alias));
  } else if (!app.json) {
    app.Err().Write(fmt::format(
        "Creating worktree for branch {}...\n  Main repo: {}\n  Worktree:  {}\n  Role:      {}\n"
        "  Alias:     {}\n\nCreating git worktree...\n",
        base::Quote(alias), layout.customer_repo_root, path, role, alias));
  }
  // On disk before git makes anything: a rerun after a kill knows the checkout is its own and
  // finishes it. It goes once the run finished, or once a failure took the worktree away again;
  // a worktree a failure kept (its key may be certified) keeps it for the rerun.
  TRY(writeAddingMarker(layout, alias, role, path));
  bool done = false;
  struct dropMarker {
    std::function<void()> f;
    ~dropMarker() { f(); }
  } drop{[&] {
    std::error_code gone;
    if (done || !fs::exists(fs::symlink_status(path, gone))) removeAddingMarker(layout, alias);
  }};
  workspace::NewWorktree wt{path, layout.customer_repo_root, alias, false};
  if (!in_place) {
    if (auto r = CreateAgentsGitWorktree(wt.repo_root, wt.path, alias, app.json,
                                         AgentsErrOutput(app), &wt.branch_created);
        !r) {
      return base::Fail(base::Errorf("failed to create worktree: {}", r.error()));
    }
  }
  auto cleanup = [&] {
    if (in_place) return;
    workspace::CleanupWorkspaceWorktree(wt.repo_root, wt.path, alias, wt.branch_created,
                                        app.Report());
  };
  if (auto r = EnsureTelvoRuntimeGitIgnored(wt.path); !r) {
    cleanup();
    return base::Fail(r.error());
  }
  auto parts = vrelid::ParseTeamID(anchor.team_id);
  if (!parts) {
    cleanup();
    return base::Fail(base::Errorf("invalid team_id in workspace.yaml: {}", parts.error()));
  }
  auto have_key = vrelconfig::TeamKeyExists(parts->domain, parts->name);
  if (!have_key) {
    cleanup();
    return base::Fail(base::Errorf("check team key: {}", have_key.error()));
  }
  const vrelconfig::WorktreeWorkspace& primary = anchor.primary;
  std::string service = base::Trimmed(primary.telvo_url);
  if (*have_key) {
    // With the team key here the invite is made and recorded in the worktree before its key
    // exists, so that a rerun after a kill at any step redeems that same invite (revoking a
    // certificate the killed run may have registered) and leaves no second member behind.
    workspace::TeamBootstrapAgentPlan plan;
    plan.responsibility = alias;
    plan.name = alias;
    plan.alias = alias;
    plan.role_name = role;
    plan.workspace_dir = wt.path;
    plan.work_binding = "git_worktree";
    plan.work_dir = wt.path;
    base::Result<void> joined;
    auto certs = vrelconfig::ListTeamCertificates(wt.path);
    if (in_place && certs && !certs->empty()) {
      // The killed run redeemed the invite and stopped before it connected.
      workspace::CertificateConnectOptions connect{wt.path,
                                                   service,
                                                   role,
                                                   base::Trimmed(primary.human_name),
                                                   base::Trimmed(primary.agent_type),
                                                   ""};
      auto connected =
          workspace::InitCertificateConnectWithOptions(app.Ctx(), connect, app.Report());
      joined = connected ? base::Result<void>() : base::Result<void>(base::Fail(connected.error()));
    } else {
      joined =
          workspace::JoinAgentThroughRecordedInvite(app.Ctx(), f, app.Report(), anchor_dir, plan);
    }
    if (joined) {
      done = true;
      return {};
    }
    // Without a key nothing can be certified: what this run made goes. With one, the worktree
    // and its record stay for the rerun.
    if (!in_place && !fs::exists(vrelconfig::WorktreeSigningKeyPath(wt.path), ec)) {
      cleanup();
      return base::Fail(joined.error());
    }
    return base::Fail(base::Error::Wrap(
        fmt::format("{} (the worktree {} was kept with its key, which the team may already "
                    "certify: rerun `vrel agents add-worktree --alias {}` to finish it)",
                    joined.error().Message(), wt.path, alias),
        joined.error()));
  }
  workspace::WorktreeJoinOptions join{wt,
                                      service,
                                      alias,
                                      role,
                                      primary,
                                      anchor_dir,
                                      [&app, in_place](const workspace::NewWorktree& w) {
                                        if (in_place) return;
                                        workspace::CleanupWorkspaceWorktree(
                                            w.repo_root, w.path, w.branch, w.branch_created,
                                            app.Report());
                                      }};
  if (!base::IsBlank(primary.api_key)) {
    join.primary_dir.clear();
    TRY(workspace::AddWorktreeViaCloudBootstrap(app.Ctx(), join, app.Report()));
  } else {
    TRY(workspace::AddWorktreeViaPrimaryInvite(app.Ctx(), SelectionOptionsOf(app), join,
                                               app.Report()));
  }
  done = true;
  return {};
}

}  // namespace

base::Result<void> RunAgentsAddWorktree(App& app, const AgentsOptions& flags, Invocation& inv) {
  const AgentsOptions f = AgentsRuntimeOptions(app, flags);
  auto layout = TRY(ResolveAgentsExistingLayoutPreflight(f.agents_dir));
  AgentsLayoutLockGuard lock = TRY(LockAgentsLayout(layout.agents_root));

  std::string anchor_dir = TRY(FindAgentsProvisionAnchor(f.selection, layout, ""));
  if (anchor_dir.empty()) {
    return base::Fail(UsageErrorf(
        "vrel agents add-worktree requires an existing provisioned agent in this agents layout "
        "for team-join authority; run `vrel agents bootstrap` or `vrel agents provision` first, "
        "or use `vrel workspace add-worktree` outside an agents layout"));
  }
  ClientSelection cs = TRY(ResolveClientSelectionForDirWithTeamOverride(app, anchor_dir, app.team));
  std::string requested = TRY(requestedRole(f, inv.args));
  // Under the layout lock no other add-worktree runs: a record is a run that was stopped. This
  // run finishes it (the one there is, or the one --alias names) before it starts another.
  std::optional<addRecord> resume;
  {
    std::vector<addRecord> left = listAddRecords(layout);
    const std::string wanted = base::Trimmed(f.alias);
    if (wanted.empty() && left.size() > 1) {
      std::vector<std::string> names;
      for (const auto& r : left) names.push_back(r.alias);
      return base::Fail(UsageErrorf(
          "earlier runs of add-worktree for agents {} stopped before they finished; finish each "
          "with `vrel agents add-worktree --alias <alias>`",
          base::Join(names, ", ")));
    }
    for (const auto& r : left) {
      if (wanted.empty() || base::EqualFoldASCII(r.alias, wanted)) resume = r;
    }
    if (resume && requested.empty()) requested = resume->role;
  }
  bool interactive = requested.empty() && app.is_tty && app.is_tty() && app.In().Fd() == 0;
  std::string role = NormalizeWorkspaceRole(
      TRY(ResolveRole(app, cs.client, requested, interactive, app.In(), app.Err())));
  if (!role.empty() && !IsValidWorkspaceRole(role)) {
    return base::Fail(UsageErrorf(
        "invalid role: use 1-2 words (letters/numbers) with hyphens/underscores allowed; max 50 "
        "chars"));
  }
  anchorBinding anchor = TRY(loadAnchorBinding(anchor_dir));
  std::string alias;
  std::string path;
  bool in_place = false;
  if (resume) {
    alias = resume->alias;
    path = resume->path;
    if (hasIdentityState(path)) {
      std::error_code ec;
      if (fs::exists(vrelconfig::WorkspaceFile(path), ec)) {
        // The interrupted run finished the agent and stopped before it said so.
        if (!f.dry_run) removeAddingMarker(layout, alias);
        app.Err().Write(fmt::format(
            "The worktree {} of agent {} is already set up; nothing to do.\n", path, alias));
        PrintOutput(app,
                    ojson{{"status", "already set up"},
                          {"alias", alias},
                          {"branch", alias},
                          {"worktree_path", path}},
                    [] { return std::string(); });
        return {};
      }
      in_place = true;
    } else {
      // Nothing of an identity was made there yet: what git left is made again.
      TRY(checkWorktreePathFree(app, f, layout, alias, path));
    }
  } else {
    alias = TRY(chooseAlias(app, f, cs, anchor));
    path = layout.worktrees_root + "/" + alias;
    TRY(checkWorktreePathFree(app, f, layout, alias, path));
  }
  ojson out{{"alias", alias}, {"role", role}, {"branch", alias}, {"worktree_path", path}};
  if (!f.dry_run) {
    TRY(createAndJoinWorktree(app, f, layout, anchor_dir, anchor, path, alias, role, in_place));
  }
  PrintOutput(app, out, [&] {
    std::string shown = AbbreviateUserHome(path);
    if (f.dry_run) {
      // A plan must not read as a worktree that exists.
      return fmt::format(
          "Agent worktree plan (dry run; nothing was created)\nPath:       {}\nAlias:      {}\n"
          "Role:       {}\nBranch:     {}\n",
          shown, alias, role, alias);
    }
    return fmt::format(
        "New agent worktree created at {}\nAlias:      {}\nRole:       {}\nBranch:     {}\n"
        "Workspace:  this worktree is now agent {}\nState:      {}/ in that worktree stores "
        "the local identity and workspace binding\n\nTo use:\n  cd {}\n",
        shown, alias, role, alias, alias, vrelconfig::kStateDirName, shown);
  });
  return {};
}

void AddAgentsAddWorktreeCommand(Command& agents, App& app, AgentsOptions* f) {
  auto& wt = agents.AddCommand("add-worktree [role]",
                               "Obsolete compatibility: create a repo-local git worktree agent");
  wt.args = RangeArgs(0, 1);
  wt.Flags()
      .String("agents-dir", &f->agents_dir, "Project-local agents directory to read")
      .default_text = "agents";
  wt.Flags().Bool("dry-run", &f->dry_run,
                  "Validate and print the worktree plan without changing files or team state");
  wt.Flags().String("role", &f->role, "Existing team role for the new worktree agent");
  wt.Flags().String("alias", &f->alias, "Override the default generated alias/worktree name");
  wt.run = [&app, f](Invocation& inv) { return RunAgentsAddWorktree(app, *f, inv); };
}

}  // namespace vrelcli
