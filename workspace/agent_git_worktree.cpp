/*
 * Runs git to add a worktree on a new or an existing branch, and to take worktree and branch away
 * again. Creation first looks the branch up and hands the answer back through `created`; the
 * caller keeps that flag and passes it to the cleanup, which deletes a branch only when the flag
 * is set. The cleanup takes the worktree first and the branch second, because git refuses to
 * delete a branch that a worktree has checked out. Creation returns its failures as errors, while
 * the cleanup turns them into warnings and carries on.
 */
#include "workspace/agent_git_worktree.h"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/git.h"
#include "base/run_command.h"
#include "base/strings.h"

namespace workspace {

namespace fs = std::filesystem;

namespace {

// git with its output captured; a git that cannot start is an error like a failed one.
base::Result<base::CommandOutput> gitOutput(std::vector<std::string> args) {
  return base::RunGit(base::Context::Background(), args, true);
}

}  // namespace

bool WorkspaceBranchExists(std::string_view repo_root, std::string_view branch) {
  auto r = gitOutput({"-C", std::string(repo_root), "rev-parse", "--verify", std::string(branch)});
  // A git that could not start counts as "no such branch", just as a non-zero exit does.
  return r && r->exit_code == 0;
}

base::Result<void> CreateWorkspaceGitWorktree(std::string_view repo_root,
                                              std::string_view worktree_path,
                                              std::string_view branch, bool quiet,
                                              const GitOutput& out, bool* created) {
  std::vector<std::string> branch_args;
  *created = !WorkspaceBranchExists(repo_root, branch);
  // A new branch gives git the arguments `-b agent/new`, an existing one just its name.
  if (*created) {
    if (!quiet) out(fmt::format("  Creating new branch {}\n", base::Quote(branch)));
    branch_args.push_back("-b");
  } else if (!quiet) {
    out(fmt::format("  Using existing branch {}\n", base::Quote(branch)));
  }
  branch_args.emplace_back(branch);
  base::GitWorktreeAdded r =
      TRY(base::AddGitWorktree(base::Context::Background(), std::string(repo_root),
                               std::string(worktree_path), branch_args));
  // Git's output goes out before the exit code is judged, so its own message is shown when the add
  // fails too.
  if (!quiet) {
    out(r.output.out);
    out(r.output.err);
  }
  if (r.output.exit_code != 0) return base::Fail(fmt::format("exit status {}", r.output.exit_code));
  return {};
}

base::Result<bool> WorkspaceBranchInUse(std::string_view repo_root, std::string_view branch) {
  base::CommandOutput out =
      TRY(gitOutput({"-C", std::string(repo_root), "worktree", "list", "--porcelain"}));
  if (out.exit_code != 0) return base::Fail(fmt::format("exit status {}", out.exit_code));
  std::string want = "refs/heads/" + std::string(branch);
  for (const auto& line : base::Split(out.out, "\n")) {
    std::string_view l = base::TrimSpace(line);
    // A porcelain line reads `branch refs/heads/agent/new`; the first 7 characters are "branch ".
    // Comparing the whole rest keeps `agent` from matching `agent/new`.
    if (l.starts_with("branch ") && l.substr(7) == want) return true;
  }
  return false;
}

void CleanupWorkspaceWorktree(std::string_view repo_root, std::string_view worktree_path,
                              std::string_view branch, bool branch_created, Report& report) {
  auto removed = gitOutput(
      {"-C", std::string(repo_root), "worktree", "remove", std::string(worktree_path), "--force"});
  if (!removed || removed->exit_code != 0) {
    std::string why =
        removed ? fmt::format("exit status {}", removed->exit_code) : removed.error().Message();
    report.Warn(fmt::format("Warning: git worktree remove failed: {}", why));
  }
  std::error_code ec;
  // Git may have failed and left the directory behind, so what remains is deleted directly.
  if (fs::exists(fs::path(worktree_path), ec)) {
    fs::remove_all(fs::path(worktree_path), ec);
    if (ec) {
      report.Warn(
          fmt::format("Warning: failed to remove directory {}: {}", worktree_path, ec.message()));
    }
  }
  if (!branch_created || !WorkspaceBranchExists(repo_root, branch)) return;
  auto in_use = WorkspaceBranchInUse(repo_root, branch);
  // A failed listing does not stop the deletion: git itself refuses a branch that is checked out.
  if (!in_use) {
    report.Warn(fmt::format("Warning: failed to inspect worktree list for branch {}: {}", branch,
                            in_use.error().Message()));
  } else if (*in_use) {
    return;
  }
  auto deleted = gitOutput({"-C", std::string(repo_root), "branch", "-D", std::string(branch)});
  if (!deleted || deleted->exit_code != 0) {
    std::string why =
        deleted ? fmt::format("exit status {}", deleted->exit_code) : deleted.error().Message();
    report.Warn(fmt::format("Warning: failed to delete branch {}: {}", branch, why));
  }
}

}  // namespace workspace
