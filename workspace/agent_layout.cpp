// Agents layouts on disk.
#include "workspace/agent_layout.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/cli_error.h"
#include "base/fs.h"
#include "base/git.h"
#include "base/repo_write.h"
#include "base/run_command.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/crypto.h"
#include "workspace/agent_git_worktree.h"
#include "workspace/agent_naming.h"
#include "workspace/agent_setup_record.h"
#include "workspace/agent_worktree_safety.h"
#include "workspace/git_runtime_state.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;

bool exists(const std::string& p) {
  // The status is taken without following links, so a dangling link counts as existing.
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The repository's .gitignore, read without following a link out of the repository; `missing`
// tells a file that is not there.
base::Result<std::string> readGitignore(const TeamBootstrapLayout& layout, bool* missing) {
  auto text = base::ReadFileInRoot(layout.customer_repo_root, ".gitignore");
  *missing = !text && base::IsNotExist(text.error());
  if (*missing) return std::string();
  return text;
}

// A file of the tree under `root` (a repository, or an agent's home) by its full path.
base::Result<void> writeInRoot(const std::string& root, const std::string& path,
                               std::string_view data, mode_t mode, bool make_dirs = false) {
  // The in-root writers take paths relative to the root, so the full path is cut down first; a
  // path that cannot be expressed under `root` ends here, before anything is written.
  std::string rel = TRY(base::PathInRoot(root, path));
  base::RootWriteOptions opts;
  opts.mode = mode;
  opts.make_dirs = make_dirs;
  return base::WriteFileInRoot(root, rel, data, opts);
}

base::Error existingAgentsDir(const std::string& root) {
  return base::UsageErrorf(
      "agents directory already exists at {}.\n\nTo create a new bootstrap here:\n  1. Pick a "
      "different name with --agents-dir <name>, or\n  2. Remove or rename the existing directory "
      "if you no longer need it.\n\nvrel agents bootstrap does not adopt, merge, or overwrite "
      "existing agents directories in v1. This prevents accidental data loss to existing agent "
      "identity state.",
      root);
}

}  // namespace

base::Result<void> CheckAgentsRootFree(const std::string& root) {
  std::error_code ec;
  // Links are not followed, so even a dangling link in this place counts as an existing directory
  // and is refused.
  auto st = fs::symlink_status(root, ec);
  if (!ec && fs::exists(st)) return base::Fail(existingAgentsDir(root));
  // A missing path also arrives as an error code, and that is the wanted case. After another
  // error, such as a denied permission, nobody knows whether the place is free, so it is not
  // reported as free.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Errorf("stat agents directory {}: {}", root, ec.message()));
  }
  return {};
}

namespace {

// The leading slash ties the pattern to the top of the repository: `agents` and `/worktrees/` give
// `/agents/worktrees/`, which does not match a directory of that name deeper down.
std::string ignorePath(std::string_view d, std::string_view rest) {
  return "/" + std::string(d) + std::string(rest);
}

base::Result<void> mkdirs(const std::string& dir, fs::perms mode = fs::perms(0755)) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", dir, ec.message()));
  // Creation is subject to the umask, so the mode is set afterwards, also on a directory that was
  // already there. Only the last directory of the path gets it, and a failure to set it is
  // ignored.
  fs::permissions(dir, mode, ec);
  return {};
}

// `dir` (under the repository `root`) and its missing parents, made without following a link
// out of the repository.
base::Result<void> mkdirsInRoot(const std::string& root, const std::string& dir,
                                mode_t mode = 0755) {
  // Unlike mkdirs, this needs a path below `root` and goes through the in-root helper, so it suits
  // directories inside a user's repository.
  std::string rel = TRY(base::PathInRoot(root, dir));
  return base::MkdirAllInRoot(root, rel, mode);
}

}  // namespace

// Turns the flag's value into a clean relative path, or a usage error. For example, `
// agents/../team/ ` is trimmed, normalized to `team/` and returned as `team`.
base::Result<std::string> ValidateTeamBootstrapAgentsDir(std::string_view value) {
  std::string v = base::Trimmed(value);
  if (v.empty()) return base::Fail(base::UsageErrorf("--agents-dir must not be empty"));
  if (v.starts_with("/")) {
    return base::Fail(base::UsageErrorf(
        "--agents-dir must be a relative path inside the current git repository"));
  }
  // Normalizing comes before the checks below, because it folds inner steps away: `a/..` becomes
  // `.` and is refused as naming no directory, while `a/../../b` becomes `../b` and is refused for
  // its `..`.
  std::string cleaned = fs::path(v).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  if (cleaned == "." || cleaned.empty()) {
    return base::Fail(base::UsageErrorf("--agents-dir must name a directory, not ."));
  }
  for (const auto& part : fs::path(cleaned)) {
    if (part == "..")
      return base::Fail(base::UsageErrorf("--agents-dir must not contain .. path traversal"));
  }
  return cleaned;
}

// Resolves the links of each layout path and refuses one that ends up outside the repository. It
// also works before the layout is made, since weakly_canonical resolves the part that exists and
// keeps the rest as written. Layouts of another mode, or without a repository, pass unchecked.
base::Result<void> CheckLayoutPathsInsideRepo(const TeamBootstrapLayout& layout) {
  if (layout.mode != "in-repo" || base::IsBlank(layout.customer_repo_root)) return {};
  std::error_code ec;
  // The repository root is resolved as well, so that both sides of the comparison are real paths;
  // otherwise a repository reached through a link would seem to lie outside itself.
  fs::path repo = fs::weakly_canonical(layout.customer_repo_root, ec);
  if (ec) {
    return base::Fail(
        base::Errorf("resolve repository root {}: {}", layout.customer_repo_root, ec.message()));
  }
  // A link anywhere on the way (the agents directory, home/, worktrees/, an agent's own
  // directory) would put keys and checkouts wherever it points.
  auto inside = [&](const fs::path& p) -> base::Result<void> {
    std::error_code e;
    fs::path real = fs::weakly_canonical(p, e);
    if (e) return base::Fail(base::Errorf("resolve layout path {}: {}", p.string(), e.message()));
    auto rel = real.lexically_relative(repo);
    // With the repository at `/r`, `/r/agents` gives `agents` and passes, while `/x/agents` gives
    // `../x/agents` and is refused. Comparing path parts and not text keeps `/r2` from passing as
    // inside `/r`.
    if (!rel.empty() && *rel.begin() != ".." && rel.is_relative()) return {};
    return base::Fail(base::UsageErrorf(
        "agents layout path {} resolves to {}, outside the repository {}; layout paths must stay "
        "inside the repository (remove the symbolic link or choose another --agents-dir)",
        p.string(), real.string(), repo.string()));
  };
  TRY(inside(layout.agents_root));
  for (const std::string& root : {layout.home_root, layout.worktrees_root}) {
    TRY(inside(root));
    fs::directory_iterator it(root, ec);
    if (ec) continue;  // not made yet
    // Looks one level down, at the homes and worktrees themselves. The `work` link inside a home
    // is not among these entries.
    for (const auto& e : it) TRY(inside(e.path()));
  }
  return {};
}

// Chooses the bootstrap's mode from the flags and, for an in-repo one, fills in the layout's
// paths. Nothing is created here. Contradicting flags are refused first, before the current
// directory or the repository is looked at.
base::Result<TeamBootstrapLayout> ResolveTeamBootstrapLayoutPreflight(const LayoutFlags& f) {
  bool legacy_dir = !base::IsBlank(f.work_directory) || !base::IsBlank(f.work_repo);
  bool legacy_url = !base::IsBlank(f.work_repo_url);
  if (f.agents_dir_changed) {
    if (legacy_dir) {
      return base::Fail(base::UsageErrorf("--agents-dir cannot be combined with --work-directory"));
    }
    if (legacy_url) {
      return base::Fail(base::UsageErrorf("--agents-dir cannot be combined with --work-repo-url"));
    }
  }
  if (legacy_dir || legacy_url) {
    // Only the mode is set. The in-repo steps below test it and return at once, so the empty paths
    // of a legacy layout are not used by them.
    TeamBootstrapLayout legacy;
    legacy.mode = "legacy";
    return legacy;
  }
  // This check stands after the legacy return because `--home-root` is refused for in-repo
  // bootstraps only.
  if (!base::IsBlank(f.home_root)) {
    return base::Fail(base::UsageErrorf(
        "--home-root cannot be combined with in-repo bootstrap; use --agents-dir to choose the "
        "project-local agents directory"));
  }
  std::string cwd = TRY(vrelconfig::CurrentDir());
  auto root = CurrentGitWorktreeRootFromDir(cwd);
  if (!root || root->empty()) {
    return base::Fail(base::UsageErrorf(
        "in-repo agents bootstrap must be run from inside a git repository; run from your "
        "project repo or pass --work-directory/--work-repo-url for legacy bootstrap"));
  }
  std::string name = TRY(ValidateTeamBootstrapAgentsDir(f.agents_dir));
  TeamBootstrapLayout l;
  l.mode = "in-repo";
  l.customer_repo_root = *root;
  l.agents_dir_name = name;
  l.agents_root = (fs::path(*root) / name).string();
  l.home_root = l.agents_root + "/home";
  l.worktrees_root = l.agents_root + "/worktrees";
  TRY(CheckLayoutPathsInsideRepo(l));
  // The directory a bootstrap made before a kill stopped it is its rerun's to finish; any other
  // is refused.
  auto record = TRY(LoadAgentsSetupRecord(l.agents_root));
  // The free check is skipped only when a setup record exists and it says that the recorded run
  // made this directory. Without a record, an existing directory is refused.
  if (!record || !AgentsRootMadeByRecordedBootstrap(*record)) {
    TRY(CheckAgentsRootFree(l.agents_root));
  }
  return l;
}

// Resolves a layout that must already be there, the reverse of the bootstrap's preflight: a
// missing agents directory is the error here. It also wants a reachable team.yaml and a repository
// root without its own state directory. `agents_dir_flag` only changes the wording of the
// not-found message.
base::Result<TeamBootstrapLayout> ResolveAgentsExistingLayoutPreflight(std::string_view agents_dir,
                                                                       bool agents_dir_flag) {
  std::string cwd = TRY(vrelconfig::CurrentDir());
  auto root = CurrentGitWorktreeRootFromDir(cwd);
  if (!root || root->empty()) {
    return base::Fail(
        base::UsageErrorf("vrel agents provision must be run from inside a git repository"));
  }
  std::string name = TRY(ValidateTeamBootstrapAgentsDir(agents_dir));
  std::string agents_root = (fs::path(*root) / name).string();
  std::error_code ec;
  // Links are followed here, so a linked agents directory gets this far;
  // CheckLayoutPathsInsideRepo at the end decides whether its target is acceptable.
  auto st = fs::status(agents_root, ec);
  if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st))) {
    if (!agents_dir_flag) {
      return base::Fail(base::UsageErrorf(
          "agents layout not found at {}; run vrel agents bootstrap first (this command reads "
          "the default agents directory {} of the repository)",
          agents_root, base::Quote(name)));
    }
    return base::Fail(base::UsageErrorf(
        "agents layout not found at {}; run vrel agents bootstrap first or pass --agents-dir",
        agents_root));
  }
  // The missing case was handled above, so an error left here means the directory could not be
  // examined.
  if (ec)
    return base::Fail(base::Errorf("stat agents directory {}: {}", agents_root, ec.message()));
  if (!fs::is_directory(st)) {
    return base::Fail(base::UsageErrorf("agents layout path {} is not a directory", agents_root));
  }
  std::string team_yaml = agents_root + "/team.yaml";
  (void)fs::status(team_yaml, ec);
  // A missing file sets the error code as well, so the returned status is not needed. The file's
  // contents are not read here.
  if (ec) {
    return base::Fail(
        base::Errorf("read agents layout team.yaml: stat {}: {}", team_yaml, ec.message()));
  }
  std::string repo_vrel = vrelconfig::WorktreeStateDir(*root);
  // Links are not followed, so a state directory that is a dangling link still counts as
  // initialized.
  auto vst = fs::symlink_status(repo_vrel, ec);
  if (!ec && fs::exists(vst)) {
    return base::Fail(base::UsageErrorf(
        "repo root {} is already initialized as an vrel workspace; vrel agents provision must "
        "not create or use repo-root {} state. Run from a clean project root and start agents "
        "from agents/home/<responsibility>.",
        *root, vrelconfig::kStateDirName));
  }
  // "No such file" is the normal outcome at this point: the repository root has no state of its
  // own.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(
        base::Errorf("stat repo-root {}: {}", vrelconfig::kStateDirName, ec.message()));
  }
  TeamBootstrapLayout l;
  l.mode = "in-repo";
  l.customer_repo_root = *root;
  l.agents_dir_name = name;
  l.agents_root = agents_root;
  l.home_root = agents_root + "/home";
  l.worktrees_root = agents_root + "/worktrees";
  // The work directory is the repository root itself. The bootstrap's preflight leaves this field
  // unset.
  l.work_directory = *root;
  TRY(CheckLayoutPathsInsideRepo(l));
  return l;
}

// Takes the first candidate that gives a usable slug, from the most specific to the most general.
// A field that is blank, or of which sanitizing leaves nothing, passes the choice on to the next.
// The result serves twice: as the directory name under worktrees/ and as the branch name.
base::Result<std::string> TeamBootstrapWorktreeName(const TeamBootstrapAgentPlan& p) {
  for (const std::string* c : {&p.worktree_name, &p.alias, &p.name, &p.responsibility}) {
    if (base::IsBlank(*c)) continue;
    std::string slug = SanitizeSlug(*c);
    if (!slug.empty()) return slug;
  }
  return base::Fail(fmt::format("cannot derive worktree name for {}", p.responsibility));
}

// Fills in where each agent works and where its workspace lies. It needs `home_dir` to be set
// already, and it replaces any `instructions` the plan had. On an error the plans before the
// failing one are already changed, so the list should not be used further.
base::Result<void> ApplyInRepoBootstrapWorkBindings(const TeamBootstrapLayout& layout,
                                                    std::vector<TeamBootstrapAgentPlan>& plans) {
  for (auto& p : plans) {
    p.instructions = p.home_dir + "/AGENTS.md";
    if (base::IsBlank(p.work_binding)) p.work_binding = "repo_root";
    // The agent works in the shared repository root, so its workspace goes into its own home,
    // where it does not mix with another agent's.
    if (p.work_binding == "repo_root") {
      p.work_dir = layout.customer_repo_root;
      p.workspace_dir = p.home_dir;
    } else if (p.work_binding == "git_worktree") {
      std::string name = TRY(TeamBootstrapWorktreeName(p));
      // Both are the same directory here: with worktrees under `/r/agents/worktrees` and the name
      // `dev`, the agent works and keeps its workspace in `/r/agents/worktrees/dev`.
      p.work_dir = p.workspace_dir = layout.worktrees_root + "/" + name;
    } else {
      return base::Fail(base::UsageErrorf(
          "unsupported work binding {} for agent {} (expected repo_root or git_worktree)",
          base::Quote(p.work_binding), p.responsibility));
    }
  }
  return {};
}

// Copies the template into the agents directory: team.yaml, then docs and roles if present, then a
// home for each plan. There is no undo in here: an error part of the way leaves what was copied so
// far.
base::Result<void> PrepareInRepoBootstrapAgentsDir(const TeamBootstrapLayout& layout,
                                                   std::string_view template_dir,
                                                   const std::vector<TeamBootstrapAgentPlan>& plans,
                                                   bool resume) {
  if (layout.mode != "in-repo") return {};
  // On a resume the directory is there from the interrupted run, so the check would refuse it; the
  // copies below then run over what that run left.
  if (!resume) TRY(CheckAgentsRootFree(layout.agents_root));
  const std::string& repo = layout.customer_repo_root;
  TRY(mkdirsInRoot(repo, layout.agents_root));
  fs::path tdir(std::string{template_dir});
  TRY(CopyFile((tdir / "team.yaml").string(), repo, layout.agents_root + "/team.yaml"));
  for (const char* sub : {"docs", "roles"}) {
    std::string src = (tdir / sub).string();
    std::error_code ec;
    auto st = fs::symlink_status(src, ec);
    // docs and roles are optional, so a template without them is fine.
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st))) continue;
    if (ec) return base::Fail(fmt::format("stat {}: {}", src, ec.message()));
    // A link is let through on purpose: CopyDir refuses it with an error, whereas skipping it here
    // would drop it silently. A plain file of that name is ignored.
    if (!fs::is_directory(st) && !fs::is_symlink(st)) continue;
    TRY(CopyDir(src, repo, layout.agents_root + "/" + sub));
  }
  for (const auto& p : plans) {
    if (base::IsBlank(p.source_home)) {
      return base::Fail(fmt::format("agent {} missing source home", p.responsibility));
    }
    if (auto r = CopyDir(p.source_home, repo, p.home_dir); !r) {
      return base::Fail(base::Errorf("copy home template for {}: {}", p.responsibility, r.error()));
    }
  }
  return {};
}

// Keeps .gitignore as it was, for the rollback to put back. It has to run before
// EnsureInRepoBootstrapGitignore; a later snapshot would already hold the added lines and
// restoring it would change nothing.
base::Result<void> CaptureGitignore(InRepoBootstrapRollbackState& state,
                                    const TeamBootstrapLayout& layout) {
  if (layout.mode != "in-repo") return {};
  GitignoreSnapshot snap;
  snap.path = layout.customer_repo_root + "/.gitignore";
  bool missing = false;
  auto data = readGitignore(layout, &missing);
  if (!data) {
    return base::Fail(
        base::Errorf("snapshot .gitignore before bootstrap mutation: {}", data.error()));
  }
  // This tells an absent file from an empty one, as the data is empty for both: the rollback
  // deletes the file in the first case and writes it back empty in the second.
  snap.existed = !missing;
  snap.data = *data;
  state.gitignore = snap;
  return {};
}

// Appends those of the three patterns that the file does not have yet, so a second run changes
// nothing. Existing lines are left as they are, and only a whole line counts as present, with the
// space around it ignored.
base::Result<void> EnsureInRepoBootstrapGitignore(const TeamBootstrapLayout& layout) {
  if (layout.mode != "in-repo") return {};
  bool missing = false;
  auto data = readGitignore(layout, &missing);
  if (!data) return base::Fail(base::Errorf("read .gitignore: {}", data.error()));
  std::string d = fs::path(layout.agents_dir_name).lexically_normal().string();
  std::vector<std::string> required{
      ignorePath(d, fmt::format("/home/*/{}/", vrelconfig::kStateDirName)),
      ignorePath(d, "/home/*/work"), ignorePath(d, "/worktrees/")};
  std::set<std::string> present;
  for (const auto& line : base::Split(*data, "\n")) present.insert(base::Trimmed(line));
  std::string add;
  for (const auto& r : required) {
    if (!present.contains(r)) add += r + "\n";
  }
  if (add.empty()) return {};
  std::string sep;
  // Sets the new block off by one blank line. Text ending in a newline needs one more; text
  // without it needs two, or the comment would be glued to the last pattern. An empty file needs
  // none.
  if (!data->empty()) sep = data->back() == '\n' ? "\n" : "\n\n";
  auto appended =
      base::AppendFileInRoot(layout.customer_repo_root, ".gitignore",
                             sep + "# Auto-written by vrel agents (do not remove)\n" + add);
  if (!appended) return base::Fail(base::Errorf("update .gitignore: {}", appended.error()));
  return {};
}

// Adds a git worktree for each plan bound to one, and notes in `state` what a rollback has to take
// away. `state` may be null, and then nothing is noted. It relies on `work_dir` as
// ApplyInRepoBootstrapWorkBindings set it.
base::Result<void> CreateInRepoBootstrapWorktrees(const AgentsOptions& f, Report& report,
                                                  const TeamBootstrapLayout& layout,
                                                  const std::vector<TeamBootstrapAgentPlan>& plans,
                                                  InRepoBootstrapRollbackState* state,
                                                  bool resume) {
  if (layout.mode != "in-repo") return {};
  // Without such a plan the function leaves early, so no empty worktrees directory is made.
  if (std::none_of(plans.begin(), plans.end(),
                   [](const auto& p) { return p.work_binding == "git_worktree"; })) {
    return {};
  }
  // Done once and before the first worktree is added, so a failure here leaves no worktree to
  // undo.
  TRY(EnsureTelvoRuntimeUntrackedForAddWorktree(layout.customer_repo_root));
  TRY(mkdirsInRoot(layout.customer_repo_root, layout.worktrees_root));
  for (const auto& p : plans) {
    if (p.work_binding != "git_worktree") continue;
    std::error_code ec;
    auto st = fs::symlink_status(p.work_dir, ec);
    std::string branch = TRY(TeamBootstrapWorktreeName(p));
    // A resumed run takes over a directory that holds a `.git` entry. Only its presence is asked
    // for, since `.git` is a file in a linked worktree, not a directory.
    if (!ec && fs::exists(st) && resume && fs::is_directory(st) &&
        fs::exists(fs::symlink_status(p.work_dir + "/.git", ec))) {
      // The worktree the interrupted run made: its branch is kept should this run fail.
      if (state != nullptr) state->created_worktrees[p.work_dir] = branch;
      TRY(EnsureTelvoRuntimeGitIgnored(p.work_dir));
      continue;
    }
    // Outside a resume, whatever stands at the path is refused, a dangling link included.
    if (!ec && fs::exists(st)) {
      return base::Fail(base::UsageErrorf("worktree path {} already exists", p.work_dir));
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(base::Errorf("stat worktree path {}: {}", p.work_dir, ec.message()));
    }
    bool created = false;
    if (auto r = CreateAgentsGitWorktree(layout.customer_repo_root, p.work_dir, branch, f.quiet,
                                         f.progress, &created);
        !r) {
      return base::Fail(
          base::Errorf("failed to create git worktree for {}: {}", p.responsibility, r.error()));
    }
    // Noted as soon as git has succeeded, before the next step that can fail, so that a failure at
    // a later plan still finds this worktree. The branch is noted only if it was new; without that
    // entry the rollback keeps it.
    if (state != nullptr) {
      state->created_worktrees[p.work_dir] = branch;
      if (created) state->created_branches[branch] = p.work_dir;
    }
    if (auto r = EnsureTelvoRuntimeGitIgnored(p.work_dir); !r) {
      // This worktree is undone on the spot and then struck from `state`, so the rollback does not
      // handle it a second time. Worktrees of earlier plans stay noted.
      CleanupWorkspaceWorktree(layout.customer_repo_root, p.work_dir, branch, created, report);
      if (state != nullptr) {
        state->created_worktrees.erase(p.work_dir);
        state->created_branches.erase(branch);
      }
      return base::Fail(r.error());
    }
  }
  return {};
}

base::Result<void> WriteRepoFile(const TeamBootstrapLayout& layout, const std::string& path,
                                 std::string_view data) {
  // A blank root could not confine the write, so this is an error and not a write to the bare
  // path.
  if (base::IsBlank(layout.customer_repo_root)) {
    return base::Fail(fmt::format("write {}: the layout has no repository", path));
  }
  return writeInRoot(layout.customer_repo_root, path, data, 0644, true);
}

// Puts a link to `src` at `dst`, or a copy of it where the link cannot be made. `dst` must lie
// under `root`.
base::Result<void> LinkOrCopyFile(const std::string& src, const std::string& root,
                                  const std::string& dst) {
  std::error_code ec;
  // A relative link target is resolved from the link's own directory, not from the current one, so
  // the source is made absolute first.
  fs::path abs = fs::absolute(src, ec);
  if (ec) return base::Fail(fmt::format("abs {}: {}", src, ec.message()));
  std::string rel = TRY(base::PathInRoot(root, dst));
  if (base::SymlinkInRoot(root, rel, abs.string())) return {};
  // The source is read before the old entry is removed, so an unreadable source leaves `dst` as
  // the link attempt left it.
  auto data = base::ReadRegularFile(abs.string());
  if (!data) return base::Fail(data.error());
  // The failed link may have left nothing or an older entry: the copy replaces either.
  TRY(base::RemoveFileInRoot(root, rel));
  return base::WriteFileInRoot(root, rel, *data);
}

// Copies one regular file with its permissions, making missing parent directories. Type and mode
// come from lstat, so a link is refused and not followed.
base::Result<void> CopyFile(const std::string& src, const std::string& root,
                            const std::string& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) {
    return base::Fail(fmt::format("stat {}: {}", src, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::UsageErrorf("unsupported special file in template: {}", src));
  }
  auto data = base::ReadRegularFile(src);
  if (!data) return base::Fail(data.error());
  // The mask drops the file type and keeps the permission bits: 0100755 becomes 0755.
  return writeInRoot(root, dst, *data, st.st_mode & 07777, true);
}

// Copies a directory tree by calling itself for subdirectories and CopyFile for regular files.
// Anything else is refused with an error and not skipped. The copy stops at the first error, and
// what was already written stays.
base::Result<void> CopyDir(const std::string& src, const std::string& root,
                           const std::string& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) {
    return base::Fail(fmt::format("stat {}: {}", src, std::strerror(errno)));
  }
  // A linked directory would copy whatever it points at into the repository.
  if (S_ISLNK(st.st_mode)) {
    return base::Fail(base::UsageErrorf("unsupported special file in template: {}", src));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("{} is not a directory", src));
  TRY(mkdirsInRoot(root, dst, st.st_mode & 07777));
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(src, ec)) entries.push_back(e);
  if (ec) return base::Fail(fmt::format("read {}: {}", src, ec.message()));
  // The order in which a directory lists its entries is unspecified; sorting them makes the copy,
  // and the entry named in an error, the same from run to run.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  fs::path src_path = fs::path(src).lexically_normal();
  // A source written `tpl/home/` still has an empty last part after normalizing; stepping up once
  // gives `tpl/home`, and so `home` as the parent name for the state check below.
  if (src_path.filename().empty()) src_path = src_path.parent_path();
  std::string parent = src_path.filename().string();
  for (const auto& e : entries) {
    std::string s = e.path().string();
    std::string d = dst + "/" + e.path().filename().string();
    // Whatever checked the tree before, a copy never carries vrel's own state: a key or runner
    // settings of the tree's author would become the agent's.
    if (vrelconfig::IsRuntimeStateName(parent, e.path().filename().string())) {
      return base::Fail(base::UsageErrorf(
          "template path {} is vrel runtime state; templates must not carry runtime state (keys, "
          "bindings, runner settings): remove it from the template",
          s));
    }
    // The type is taken without following links, so a link inside the template falls to the last
    // branch and is refused, together with sockets and devices.
    auto est = e.symlink_status(ec);
    if (fs::is_directory(est)) {
      TRY(CopyDir(s, root, d));
    } else if (fs::is_regular_file(est)) {
      TRY(CopyFile(s, root, d));
    } else {
      return base::Fail(base::UsageErrorf("unsupported special file in template: {}", s));
    }
  }
  return {};
}

// Fills an agent's home with AGENTS.md, CLAUDE.md and the `work` link, in that order, because
// CLAUDE.md refers to AGENTS.md or is copied from it. A blank work target is refused only after
// the first two are in place.
base::Result<void> MaterializeTeamBootstrapAgent(std::string_view template_dir,
                                                 std::string_view work_target,
                                                 const TeamBootstrapAgentPlan& plan) {
  (void)template_dir;
  const std::string& home = plan.home_dir;
  TRY(mkdirs(home));
  std::string agents_md = home + "/AGENTS.md";
  std::error_code ec;
  // In an in-repo layout the instructions are the home's own AGENTS.md, so there is nothing to
  // link and it only has to exist; linking would point the file at itself. Both paths are made
  // absolute and normalized, so that `h/./AGENTS.md` and `h/AGENTS.md` compare equal.
  if (fs::absolute(plan.instructions, ec).lexically_normal() ==
      fs::absolute(agents_md, ec).lexically_normal()) {
    (void)fs::status(agents_md, ec);
    if (ec) return base::Fail(fmt::format("stat {}: {}", agents_md, ec.message()));
  } else {
    TRY(LinkOrCopyFile(plan.instructions, home, agents_md));
  }
  // The home's own entries are made without following a link the home holds out of it.
  if (!base::SymlinkInRoot(home, "CLAUDE.md", "AGENTS.md")) {
    auto text = base::ReadFileInRoot(home, "AGENTS.md");
    if (!text) return base::Fail(text.error());
    TRY(base::RemoveFileInRoot(home, "CLAUDE.md"));
    TRY(base::WriteFileInRoot(home, "CLAUDE.md", *text));
  }
  std::string target = base::Trimmed(work_target);
  if (target.empty()) return base::Fail("--work-directory is required");
  std::string work = home + "/work";
  // There is no copy to fall back on here, since the agent has to work in the target itself.
  if (auto r = base::SymlinkInRoot(home, "work", target); !r) {
    return base::Fail(base::Errorf("symlink {} {}: {}", target, work, r.error()));
  }
  return {};
}

// Tells whether an entry with the state directory's name lies at any depth under `dir`. The walk
// does not enter linked directories, so a home's `work` link does not lead it into the repository.
bool HasTelvoIdentityState(const std::string& dir) {
  // A walk that cannot see everything cannot say there is no key: it answers yes, and the
  // caller keeps what it would have removed.
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec);
  // A directory that does not exist holds no keys: this is the one error answered with no.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    if (it->path().filename() == vrelconfig::kStateDirName) return true;
  }
  // A failed step makes the iterator equal to the end, so the loop can finish with the error still
  // set; that too is answered with yes.
  return static_cast<bool>(ec);
}

// Decides what a failed bootstrap leaves behind and says so in the error. Three outcomes are
// possible: the layout is kept because identity state was found, the rollback itself failed, or
// all went back. Each wraps the first error, so its cause is not lost. A layout of another mode
// gets its error back unchanged.
base::Error WrapInRepoBootstrapFailureWithRollback(Report& report, base::Error err,
                                                   const InRepoBootstrapRollbackState& state,
                                                   const TeamBootstrapLayout& layout) {
  if (layout.mode != "in-repo" || base::IsBlank(layout.agents_root)) return err;
  const std::string& root = layout.agents_root;
  // An agent's key is on disk before the registry may certify it: once any is there, the
  // layout, its keys and the record of the run stay, and the rerun takes them up.
  if (HasTelvoIdentityState(root)) {
    return base::Error::Wrap(
        fmt::format("{} (kept the agents layout at {} with the {} identity state of its agents, "
                    "whose keys the team may already certify; do not delete them: rerun the same "
                    "`vrel agents bootstrap` command to finish it)",
                    err.Message(), root, vrelconfig::kStateDirName),
        err);
  }
  // The order matters: worktrees go first, through git, so that git drops its own entries for
  // them; deleting the agents directory first would leave git listing worktrees that are gone.
  // .gitignore comes last, so its patterns cover the generated files until they are removed.
  auto rollback = [&]() -> base::Result<void> {
    for (const auto& [path, branch] : state.created_worktrees) {
      std::error_code ec;
      auto st = fs::symlink_status(path, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return base::Fail(fmt::format("stat {}: {}", path, ec.message()));
      }
      if (!fs::exists(st)) continue;
      auto created = state.created_branches.find(branch);
      // The branch may go only if this run made it, and made it for this very path. A worktree
      // taken over on a resume has no entry in `created_branches`, so its branch stays.
      bool ours = created != state.created_branches.end() && created->second == path;
      // Problems in here become warnings in `report`; they do not stop the rollback.
      CleanupWorkspaceWorktree(layout.customer_repo_root, path, branch, ours, report);
    }
    std::error_code ec;
    if (exists(root)) {
      fs::remove_all(root, ec);
      if (ec) return base::Fail(fmt::format("remove {}: {}", root, ec.message()));
    }
    // Without a snapshot nothing is known of the earlier .gitignore, so it is left alone.
    if (state.gitignore) {
      const auto& g = *state.gitignore;
      // Put back through the same walk that wrote it: a link put in its place since is not
      // followed out of the repository.
      if (g.existed) {
        TRY(base::WriteFileInRoot(layout.customer_repo_root, ".gitignore", g.data));
      } else {
        TRY(base::RemoveFileInRoot(layout.customer_repo_root, ".gitignore"));
      }
    }
    return {};
  };
  // The message carries both failures, since the user has to deal with the leftovers as well as
  // the first error.
  if (auto r = rollback(); !r) {
    return base::Error::Wrap(fmt::format("{} (bootstrap failed and rollback of {} also failed: {})",
                                         err.Message(), root, r.error().Message()),
                             err);
  }
  return base::Error::Wrap(
      fmt::format("{} (rolled back newly-created agents layout, generated worktrees, generated "
                  "branches, and .gitignore changes for {}; retry is safe)",
                  err.Message(), root),
      err);
}

// ---- names of an existing layout ----

base::Result<std::set<std::string>> ExistingAgentsWorktreeNames(const TeamBootstrapLayout& layout) {
  std::set<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(layout.worktrees_root, ec);
  // No worktrees directory means no names are taken. Other errors are returned, because an
  // incomplete set would let a taken name pass as free.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return base::Fail(base::Errorf("read existing agent worktrees: {}", ec.message()));
  for (const auto& e : it) {
    if (!e.is_directory(ec)) continue;
    // Any directory name (`add-worktree --alias Dev_2` makes one): the planner keeps out the slug
    // that could collide with it.
    out.insert(base::ToLowerASCII(e.path().filename().string()));
  }
  return out;
}

base::Result<std::set<std::string>> ExistingAgentsBranchNames(const TeamBootstrapLayout& layout) {
  std::set<std::string> out;
  // Without a repository there are no branches to collide with, and git is not run.
  if (base::IsBlank(layout.customer_repo_root)) return out;
  auto r = base::RunGit(
      base::Context::Background(),
      {"-C", layout.customer_repo_root, "for-each-ref", "--format=%(refname:short)", "refs/heads"});
  if (!r) return base::Fail(base::Errorf("list git branches: {}", r.error()));
  for (const auto& line : base::Split(r->out, "\n")) {
    std::string b = base::ToLowerASCII(base::Trimmed(line));
    // Branches whose lower-case name is not an agents slug are left out of the set.
    if (IsAgentsSlug(b)) out.insert(b);
  }
  return out;
}

// Returns the directory names with their case kept, because callers build paths from them. A homes
// directory that cannot be opened gives an empty set, not an error.
std::set<std::string> MapExistingAgentHomes(const TeamBootstrapLayout& layout) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(layout.home_root, ec)) {
    if (e.is_directory(ec)) out.insert(e.path().filename().string());
  }
  return out;
}

std::vector<std::string> MapExistingAgentWorktrees(const TeamBootstrapLayout& layout) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(layout.worktrees_root, ec)) {
    if (e.is_directory(ec)) out.push_back(e.path().string());
  }
  // Directory order is unspecified, so the full paths are sorted to give the same list each time.
  std::sort(out.begin(), out.end());
  return out;
}

// Gathers the memberships of the workspaces found in the homes first and the worktrees second.
// `leave_out_home` is the name of a home, not its path. Directories are visited once each, but a
// membership held by two of them appears twice in the result.
std::vector<vrelconfig::WorktreeMembership> ExistingAgentsMemberships(
    const TeamBootstrapLayout& layout, std::string_view leave_out_home) {
  std::vector<vrelconfig::WorktreeMembership> out;
  std::set<std::string> seen;
  auto fromDir = [&](const std::string& dir) {
    // Normalizing lets two spellings of one directory count as the same in `seen`.
    std::string d = fs::path(base::Trimmed(dir)).lexically_normal().string();
    if (d.empty() || d == "." || seen.contains(d)) return;
    seen.insert(d);
    auto ws = vrelconfig::LoadWorktreeWorkspaceFromDir(d);
    // A directory without a loadable workspace adds nothing and is no error.
    if (!ws) return;
    for (const auto& m : ws->workspace.memberships) out.push_back(m);
  };
  for (const auto& h : MapExistingAgentHomes(layout)) {
    if (h == leave_out_home) continue;
    fromDir(layout.home_root + "/" + h);
  }
  for (const auto& w : MapExistingAgentWorktrees(layout)) fromDir(w);
  return out;
}

// Finds an existing agent directory whose selection resolves, and returns its path. Homes are
// tried before worktrees, each group in sorted order, so the choice is repeatable. An empty string
// means that none was found, which the caller must tell apart from an error. `leave_out` is a
// path, compared after normalizing.
base::Result<std::string> FindAgentsProvisionAnchor(const clientsetup::SelectionOptions& selection,
                                                    const TeamBootstrapLayout& layout,
                                                    std::string_view leave_out) {
  std::string skip =
      leave_out.empty() ? "" : fs::path(std::string(leave_out)).lexically_normal().string();
  for (const std::string& root : {layout.home_root, layout.worktrees_root}) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return base::Fail(base::Errorf("read agent homes: {}", ec.message()));
    std::vector<std::string> dirs;
    for (const auto& e : it) {
      if (e.is_directory(ec)) dirs.push_back(e.path().string());
    }
    std::sort(dirs.begin(), dirs.end());
    for (const auto& d : dirs) {
      if (fs::path(d).lexically_normal().string() == skip) continue;
      // Directories without a state directory are passed over before a selection is tried on them.
      if (!exists(vrelconfig::WorktreeStateDir(d))) continue;
      // A selection that does not resolve is not reported; the search moves on to the next
      // directory.
      if (clientsetup::ResolveSelectionForDir(selection, d)) return d;
    }
  }
  return std::string();
}

// Derives the lock file's name from the path, so that runs on the same directory meet at the same
// lock. `kind` keeps separate locks for one path apart.
base::Result<std::string> AgentsLockPath(std::string_view kind, std::string_view path) {
  // Different spellings must give one lock: `/r/agents/` and `/r/./agents` both become
  // `/r/agents`. Only the text is cleaned; links are not resolved.
  std::string cleaned = fs::path(std::string(path)).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  std::string digest = vrelid::Sha256(cleaned);
  // The first 8 bytes of the digest give 16 hex digits, which makes a short name of fixed length,
  // without slashes, however long the path is.
  std::string hex = base::HexEncode(std::string_view(digest).substr(0, 8));
  // Per user: a shared temporary directory would let another user hold or plant the lock.
  return vrelconfig::UserLockFile(fmt::format("vrel-agents-{}-{}.lock", kind, hex));
}

// Only builds the text; `what` opens the sentence, so it should name the thing and what is wrong
// with it.
std::string UnfinishedLayoutNote(std::string_view what) {
  return fmt::format(
      "{} (team.yaml names it, but it was never finished: restore it, or take its entry out of "
      "team.yaml and add it again with `vrel agents add`)",
      what);
}

}  // namespace workspace
