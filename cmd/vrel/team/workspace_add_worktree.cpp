// `vrel workspace add-worktree [role]`: one more agent seat from the repository the user stands
// in, as a sibling git worktree with its own identity, certificate and workspace.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/atomic_file.h"
#include "base/file_lock.h"
#include "base/files.h"
#include "base/git.h"
#include "base/strings.h"
#include "cmd/vrel/coordination/workspace_helpers.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/settings.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/selection.h"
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
  // Empty when the user gave no `--alias`. The alias then comes from the single unfinished record
  // or, failing that, from the server's suggestion.
  std::string alias;
};

// What an earlier run for `alias` left at `path`: nothing, a git worktree of this repository on
// the alias's branch that it made (its identity unfinished, or finished), or something else.
enum class leftAtPath { kNothing, kUnfinished, kFinished, kOther };

// Decides whether a rerun may take up `path`. Both the path and the branch must match one record
// of git's own worktree list before the directory counts as this command's; a workspace file
// inside then tells finished from unfinished. The caller resumes only kUnfinished, so kOther is
// the answer that leaves a directory alone.
base::Result<leftAtPath> whatIsAt(const std::string& root, const std::string& path,
                                  const std::string& alias) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink at `path` counts as something
  // there, not as a free name.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(fmt::format("stat {}: {}", path, ec.message()));
    }
    return leftAtPath::kNothing;
  }
  // Through the one git runner: the environment's GIT_* variables cannot point it elsewhere.
  auto list = base::RunGit(base::Context::Background(),
                           {"-C", root, "worktree", "list", "--porcelain"}, true);
  // When git cannot list the worktrees, ownership is unproven. The answer is kOther, and the
  // caller then stops at its "already exists" check instead of adopting the directory.
  if (!list || list->exit_code != 0) return leftAtPath::kOther;
  // Records are "worktree <path>" followed by "branch refs/heads/<name>", one blank line apart.
  const std::string want_path = fs::path(path).lexically_normal().string();
  bool ours = false;
  std::string current;
  size_t start = 0;
  // `<=` lets a last line without a newline through. With "a\n" (size 2) the loop reads "a" at 0,
  // an empty line at 2, then start becomes 3 and it ends.
  while (start <= list->out.size()) {
    size_t nl = list->out.find('\n', start);
    if (nl == std::string::npos) nl = list->out.size();
    std::string_view line(list->out.data() + start, nl - start);
    if (line.starts_with("worktree ")) current = std::string(line.substr(9));
    // The branch line follows its record's worktree line, so `current` holds the path it belongs
    // to. For alias bob, "worktree /src/app-bob" and then "branch refs/heads/bob" match only if
    // `path` normalizes to /src/app-bob; bob checked out elsewhere does not count.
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

// The record of a worktree this command began from a workspace and has not finished, kept in
// that workspace's state folder under its alias before the first step, so that a plain rerun
// finds it (the alias was the service's suggestion, not the user's) and finishes the same
// worktree instead of starting another.
constexpr std::string_view kPendingAddDirName = "add-worktree-pending";
struct pendingAdd {
  std::string alias;
  std::string role;
};

// The alias becomes a file name here, so callers pass one that IsValidWorkspaceAlias has accepted,
// or one that came from a loaded record, which went through the same check.
std::string pendingAddFile(const std::string& pending_dir, const std::string& alias) {
  return pending_dir + "/" + alias + ".json";
}

// A missing file is a normal result, an empty optional. A file that exists but does not hold a
// proper record is an error, so a damaged record stops the command instead of being taken for
// "nothing pending".
base::Result<std::optional<pendingAdd>> loadPendingAdd(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<pendingAdd>();
  auto text = base::ReadRegularFile(path, 16 << 10);
  if (!text) return base::Fail(base::Errorf("read {}: {}", path, text.error()));
  ojson j = ojson::parse(*text, nullptr, false);
  // The parse above reports bad JSON as a discarded value instead of throwing, so that is tested
  // first. Indexing a missing key of this non-const object yields null, which fails is_string. The
  // alias must also equal the file's stem: bob.json has to say "bob", or dropPendingAdd would
  // later remove a different file.
  if (j.is_discarded() || !j.is_object() || !j["alias"].is_string() || !j["role"].is_string() ||
      !IsValidWorkspaceAlias(j["alias"].get<std::string>()) ||
      fs::path(path).stem().string() != j["alias"].get<std::string>()) {
    return base::Fail(fmt::format(
        "read {}: not the record of an unfinished add-worktree; remove it and rerun", path));
  }
  return std::optional<pendingAdd>(
      pendingAdd{j["alias"].get<std::string>(), j["role"].get<std::string>()});
}

// Every unfinished add recorded in `pending_dir`, by alias.
base::Result<std::vector<pendingAdd>> listPendingAdds(const std::string& pending_dir) {
  std::vector<pendingAdd> out;
  std::error_code ec;
  fs::directory_iterator it(pending_dir, ec);
  if (ec) {
    // No directory means that no add was ever recorded from this workspace, which is an empty list
    // and not a failure.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail(fmt::format("read {}: {}", pending_dir, ec.message()));
  }
  std::vector<std::string> files;
  for (const auto& e : it) {
    // The extension test also passes over the file named `lock`, which the command keeps in this
    // same directory.
    if (e.path().extension() == ".json") files.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting keeps the aliases in a stable order when the caller
  // names them in its error.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    if (auto rec = TRY(loadPendingAdd(f))) out.push_back(*rec);
  }
  return out;
}

// The errors of creating the directory and setting its mode are not reported on their own: if the
// directory is unusable, the write below fails and names the path. The directory is limited to its
// owner and the file is written with mode 0600.
base::Result<void> savePendingAdd(const std::string& pending_dir, const pendingAdd& rec) {
  std::error_code ec;
  fs::create_directories(pending_dir, ec);
  fs::permissions(pending_dir, fs::perms::owner_all, ec);
  const std::string path = pendingAddFile(pending_dir, rec.alias);
  ojson j{{"alias", rec.alias}, {"role", rec.role}};
  if (auto r = base::atomicWriteFileMode(path, j.dump(2) + "\n", 0600); !r) {
    return base::Fail(base::Errorf("write {}: {}", path, r.error()));
  }
  return {};
}

// Removal is best effort, and a record that is already gone is fine. If a finished worktree's
// record stays behind, the next run for that alias finds kFinished and drops it then.
void dropPendingAdd(const std::string& pending_dir, const std::string& alias) {
  std::error_code ec;
  fs::remove(pendingAddFile(pending_dir, alias), ec);
}

base::Result<void> runWorkspaceAddWorktree(App& app, const std::vector<std::string>& args,
                                           const addWorktreeFlags& f) {
  LoadDotenvBestEffort();
  TRY(vrelconfig::CheckDotenvURLsForDir(""));
  std::string cwd = TRY(vrelconfig::CurrentDir());
  auto root_or = workspace::CurrentGitWorktreeRootFromDir(cwd);
  if (!root_or) return base::Fail(NewCLIError(2, "workspace add-worktree requires a git worktree"));
  std::string root = *root_or;
  // Run from a subdirectory, the workspace is the nearest one up to the worktree's root.
  std::string dir = cwd;
  const fs::path top = fs::path(root).lexically_normal();
  // Walks from the current directory up to the root and takes the first workspace file found. With
  // root /src/app and cwd /src/app/lib/x it tries lib/x, lib, then /src/app. If none has one,
  // `dir` stays the current directory. The test against parent_path ends the walk at the
  // filesystem root.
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

  auto both = vrelconfig::LoadWorkspaceAndTeamState(dir);
  if (!both) return base::Fail(base::Errorf("load workspace binding: {}", both.error()));
  if (!both->workspace || !both->workspace->HasBinding()) {
    return base::Fail(
        NewCLIError(2, "current worktree is missing team binding; run `vrel init` first"));
  }
  // A reference into `both`, which therefore has to stay alive and unchanged until the join below
  // has run.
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

  // One add-worktree at a time from a workspace: what an unfinished record names was left by a
  // run that was stopped, not by one still running.
  const std::string pending_dir = vrelconfig::WorktreeStatePath(dir, kPendingAddDirName);
  base::FileLock lock = TRY(base::LockExclusive(pending_dir + "/lock"));
  std::string alias = base::Trimmed(f.alias);
  std::optional<pendingAdd> pending;
  if (alias.empty()) {
    auto left = TRY(listPendingAdds(pending_dir));
    // With several unfinished adds and no `--alias` there is no telling which one is meant, so the
    // run stops and lists them. Exactly one is taken up; none leaves the alias empty for the
    // server to suggest.
    if (left.size() > 1) {
      std::vector<std::string> names;
      for (const auto& p : left) names.push_back(p.alias);
      return base::Fail(NewCLIError(
          2, fmt::format("earlier runs of add-worktree for agents {} stopped before they "
                         "finished; finish each with `vrel workspace add-worktree --alias "
                         "<alias>`",
                         base::Join(names, ", "))));
    }
    if (!left.empty()) {
      pending = left[0];
      alias = pending->alias;
    }
  } else if (IsValidWorkspaceAlias(alias)) {
    // An invalid alias skips this lookup, so it never becomes a file name, and is rejected further
    // down.
    pending = TRY(loadPendingAdd(pendingAddFile(pending_dir, alias)));
  }

  std::string requested = args.empty() ? "" : base::Trimmed(args[0]);
  // A role given on the command line wins over the recorded one. The recorded role also counts as
  // requested, so a plain rerun does not ask for it again.
  if (requested.empty() && pending) requested = pending->role;
  bool interactive = requested.empty() && app.is_tty && app.is_tty();
  std::string role = NormalizeWorkspaceRole(
      TRY(ResolveRole(app, cs.client, requested, interactive, app.In(), app.Err())));
  // An empty role is accepted and passed on; only a non-empty one has to be well formed.
  if (!role.empty() && !IsValidWorkspaceRole(role)) {
    return base::Fail(NewCLIError(2,
                                  "invalid role: use 1-2 words (letters/numbers) with "
                                  "hyphens/underscores allowed; max 50 chars"));
  }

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
    // Only an alias known by now, given or recorded, is looked up. One the server suggests later
    // is not, and an existing directory for it is refused instead of resumed.
    left = TRY(whatIsAt(root, *earlier, alias));
  }
  if (left == leftAtPath::kFinished) {
    dropPendingAdd(pending_dir, alias);
    // Dereferenced without a check because the same call with the same arguments succeeded above;
    // `left` could not be kFinished otherwise.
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
    // The lookup uses the lower-case form, so asking for "Bob" is refused when the team's set
    // holds "bob".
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
    // The suggestion will name a branch, a directory and a record file, so it has to pass the same
    // check as an alias typed by the user.
    if (!IsValidWorkspaceAlias(alias)) {
      return base::Fail(
          fmt::format("server returned invalid alias suggestion {}", base::Quote(alias)));
    }
  }

  // Derived again because the alias may have only just come from the server.
  auto path = workspace::DeriveWorkspaceAddWorktreePath(root, alias);
  if (!path) return base::Fail(base::Errorf("security error: {}", path.error()));
  std::error_code ec;
  const bool resuming = left == leftAtPath::kUnfinished;
  if (!resuming && fs::exists(fs::symlink_status(*path, ec))) {
    return base::Fail(fmt::format("directory {} already exists", *path));
  }
  // `ec` can be set only by the check above, which a resumed run skips. "No such file" is the
  // expected outcome for a new worktree; other errors mean the path could not be examined.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(fmt::format("stat {}: {}", *path, ec.message()));
  }
  workspace::NewWorktree wt{*path, root, alias, false};
  // Written after the checks on the path, so a refused run leaves no new record, and before the
  // worktree is made. A record that was already loaded is not written again.
  if (!pending) TRY(savePendingAdd(pending_dir, pendingAdd{alias, role}));
  // A failure that removes the new worktree again leaves nothing for a rerun to finish.
  auto abandon = [&app, &pending_dir](const workspace::NewWorktree& w) {
    workspace::CleanupWorkspaceWorktree(w.repo_root, w.path, w.branch, w.branch_created,
                                        app.Report());
    // The branch has the alias's name, so `w.branch` also finds the record.
    dropPendingAdd(pending_dir, w.branch);
  };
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
    // `branch_created` is filled in through the pointer and later tells the cleanup about the
    // branch. `join` copies `wt`, so it has to be built after this call.
    if (auto r = workspace::CreateWorkspaceGitWorktree(
            root, wt.path, alias, app.json, [&app](std::string_view s) { app.Err().Write(s); },
            &wt.branch_created);
        !r) {
      dropPendingAdd(pending_dir, alias);
      return base::Fail(base::Errorf("failed to create worktree: {}", r.error()));
    }
  }
  if (auto r = workspace::EnsureTelvoRuntimeGitIgnored(wt.path); !r) {
    // A resumed worktree is left in place on this and the following failures, and its record with
    // it, so that another rerun can go on from there.
    if (!resuming) {
      abandon(wt);
    }
    return base::Fail(r.error());
  }
  if (!app.json) app.Err().Write("Bootstrapping team certificate...\n");
  auto parts = vrelid::ParseTeamID(team_id);
  if (!parts) {
    if (!resuming) {
      abandon(wt);
    }
    return base::Fail(base::Errorf("invalid team_id in workspace.yaml: {}", parts.error()));
  }
  // The result separates "could not check" from "no key": an error stops the run, while false
  // selects one of the other ways to join.
  auto have_key = vrelconfig::TeamKeyExists(parts->domain, parts->name);
  if (!have_key) {
    if (!resuming) {
      abandon(wt);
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
                                      [&abandon, resuming](const workspace::NewWorktree& w) {
                                        if (!resuming) abandon(w);
                                      }};
  // The order matters: a team key on this machine is used even if the workspace also has an
  // api_key. Without the key a non-blank api_key selects the cloud bootstrap, and with neither the
  // join goes through an invite from the primary workspace.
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

  // Reached only after a successful join. A failed join returns earlier and keeps the record,
  // unless the cleanup callback ran `abandon` for a new worktree.
  dropPendingAdd(pending_dir, alias);
  ojson out{{"alias", alias}, {"role", role}, {"branch", alias}, {"worktree_path", wt.path}};
  if (app.json) {
    PrintJSON(app, out);
    return {};
  }
  // The shortened path is for people to read; the JSON output carries the full one.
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
  // The flags are made through `root` because they are filled in and read after this function
  // returns. The run callback keeps the pointer, and refers to `app`, which must outlive the
  // command too.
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
