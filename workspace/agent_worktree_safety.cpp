/*
 * Decides what may be deleted of an agent's worktree and branch, and creates worktrees so that
 * this decision can be made later. Creation writes a mark into the repository's git config that
 * ties a new branch to its worktree path, and the assessment reads that mark back before it
 * considers deleting the branch. The assessment only queries git and the file system and returns
 * flags and reasons, so acting on them is left to the caller. Wherever git fails to answer a
 * question about existing work, the answer counts as a reason to keep it.
 */
#include "workspace/agent_worktree_safety.h"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "base/git.h"
#include "base/kill_point.h"
#include "base/run_command.h"
#include "base/strings.h"
#include "vrelconfig/layout.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkKey = "vrelagentworktree";

// A non-zero exit comes back as an ordinary result, so callers must test both the Result and
// exit_code. The background context means a caller's cancellation does not reach these commands.
base::Result<base::CommandOutput> git(std::vector<std::string> args) {
  return base::RunGit(base::Context::Background(), args, /*allow_failure=*/true);
}

// Gives the mark one spelling when it is written and when it is compared: "/w/x/../a/" becomes
// "/w/a". The size test keeps "/" from being stripped to nothing. Symbolic links are not resolved
// here.
std::string clean(std::string_view p) {
  std::string s = fs::path(std::string(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Git prints worktree paths with symbolic links resolved.
std::string canon(std::string_view p) {
  // weakly_canonical also accepts a path whose last parts no longer exist, so a worktree that is
  // already gone can still be compared.
  std::error_code ec;
  std::string c = fs::weakly_canonical(std::string(p), ec).string();
  return ec ? clean(p) : clean(c);
}

std::string firstLine(std::string_view s) {
  std::string t = base::Trimmed(s);
  size_t nl = t.find('\n');
  return nl == std::string::npos ? t : t.substr(0, nl);
}

// `.vrel` itself or a path under it, as git status prints it (quoted when it has unusual bytes).
bool isRuntimeStatePath(std::string_view path) {
  const std::string dir(vrelconfig::kStateDirName);
  return path == dir || path.starts_with(dir + "/") || path.starts_with("\"" + dir + "/");
}

// The changed and untracked paths git reports in the worktree, runtime state left out.
base::Result<std::vector<std::string>> worktreeChanges(std::string_view worktree) {
  auto st = git({"-C", std::string(worktree), "status", "--porcelain", "--untracked-files=all",
                 "--ignore-submodules=none"});
  if (!st) return base::Fail(st.error());
  if (st->exit_code != 0) return base::Fail(fmt::format("git status: {}", firstLine(st->err)));
  std::vector<std::string> out;
  for (const auto& line : base::Split(st->out, "\n")) {
    // A porcelain line is two status characters, a space and the path, so " M a.txt" yields
    // "a.txt". Anything shorter than four characters, such as the empty piece after the last
    // newline, holds no path.
    if (line.size() < 4) continue;
    std::string path = line.substr(3);
    if (isRuntimeStatePath(path)) continue;
    out.push_back(path);
  }
  return out;
}

}  // namespace

void MarkAgentsCreatedBranch(std::string_view repo_root, std::string_view branch,
                             std::string_view worktree_path) {
  (void)git({"-C", std::string(repo_root), "config", "--local",
             fmt::format("branch.{}.{}", branch, kMarkKey), clean(worktree_path)});
}

base::Result<void> CreateAgentsGitWorktree(std::string_view repo_root,
                                           std::string_view worktree_path, std::string_view branch,
                                           bool quiet, const GitOutput& out, bool* created) {
  *created = false;
  // Must be asked before git runs, since afterwards a new branch looks like an old one. A branch
  // that already existed gets no mark from this call.
  const bool new_branch = !WorkspaceBranchExists(repo_root, branch);
  if (new_branch) {
    MarkAgentsCreatedBranch(repo_root, branch, worktree_path);
    base::KillPoint(fmt::format("mark branch {} as made for {}", branch, worktree_path));
  }
  auto made = CreateWorkspaceGitWorktree(repo_root, worktree_path, branch, quiet, out, created);
  if (made) base::KillPoint(fmt::format("add worktree {} on branch {}", worktree_path, branch));
  // When git failed but the branch exists all the same, the mark stays, so that a later removal
  // can still recognise the branch.
  if (new_branch && !made && !WorkspaceBranchExists(repo_root, branch)) {
    (void)git({"-C", std::string(repo_root), "config", "--local", "--unset",
               fmt::format("branch.{}.{}", branch, kMarkKey)});
  }
  return made;
}

AgentsWorktreeRemoval AssessAgentsWorktreeRemoval(std::string_view repo_root,
                                                  std::string_view worktree_path,
                                                  std::string_view branch) {
  AgentsWorktreeRemoval r;
  std::string repo(repo_root), wt = clean(worktree_path), b(branch);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at this path still counts as
  // existing.
  if (fs::exists(fs::symlink_status(wt, ec))) {
    auto changes = worktreeChanges(wt);
    if (!changes) {
      r.keep_worktree_reason =
          fmt::format("git cannot tell whether it has changes ({})", changes.error().Message());
    } else if (!changes->empty()) {
      r.keep_worktree_reason =
          fmt::format("it has {} uncommitted or untracked path{} (first: {})", changes->size(),
                      changes->size() == 1 ? "" : "s", changes->front());
    } else {
      r.remove_worktree = true;
    }
  }

  if (b.empty()) return r;
  std::string ref = "refs/heads/" + b;
  auto exists = git({"-C", repo, "rev-parse", "--verify", "--quiet", ref});
  if (!exists || exists->exit_code != 0) return r;
  auto mark =
      git({"-C", repo, "config", "--local", "--get", fmt::format("branch.{}.{}", b, kMarkKey)});
  // The mark must name this very worktree; a branch marked for another path is kept.
  if (!mark || mark->exit_code != 0 || clean(base::Trimmed(mark->out)) != wt) {
    r.keep_branch_reason = "it was not created by vrel for this agent";
    return r;
  }
  auto list = git({"-C", repo, "worktree", "list", "--porcelain"});
  if (!list || list->exit_code != 0) {
    r.keep_branch_reason = "git cannot list the worktrees";
    return r;
  }
  std::string current;
  for (const auto& line : base::Split(list->out, "\n")) {
    // Each record starts with its "worktree" line and the "branch" line follows, so current is the
    // path the branch line belongs to.
    if (line.starts_with("worktree ")) current = canon(line.substr(9));
    if (line == "branch " + ref && current != canon(wt)) {
      r.keep_branch_reason = "it is checked out in " + current;
      return r;
    }
  }
  // Commits reachable from the branch and from no other branch or remote-tracking branch.
  auto refs =
      git({"-C", repo, "for-each-ref", "--format=%(refname)", "refs/heads", "refs/remotes"});
  if (!refs || refs->exit_code != 0) {
    r.keep_branch_reason = "git cannot list the other branches";
    return r;
  }
  // With main and origin/main present this counts commits on the branch that neither of them
  // reaches. If there is no other ref, nothing follows --not and every commit of the branch
  // counts.
  std::vector<std::string> args{"-C", repo, "rev-list", "--count", ref, "--not"};
  for (const auto& line : base::Split(refs->out, "\n")) {
    std::string other = base::Trimmed(line);
    if (!other.empty() && other != ref) args.push_back(other);
  }
  auto count = git(args);
  std::string n = count && count->exit_code == 0 ? base::Trimmed(count->out) : "";
  if (n.empty()) {
    r.keep_branch_reason = "git cannot tell whether it has commits of its own";
  } else if (n != "0") {
    r.keep_branch_reason =
        fmt::format("it has {} commit{} not on any other branch", n, n == "1" ? "" : "s");
  } else if (!r.remove_worktree && fs::exists(fs::symlink_status(wt, ec))) {
    r.keep_branch_reason = "its worktree is kept";
  } else {
    r.delete_branch = true;
  }
  return r;
}

}  // namespace workspace
