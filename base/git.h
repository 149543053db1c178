// Asking git about one checkout and no other. A directory inside a cloned repository can hold
// a folder shaped like a repository of its own, and the environment can name another repository
// (GIT_DIR and friends, set for a hook that runs vrel). So git is run from the top of the checkout
// this program found by looking for `.git` itself, with the variables that move git elsewhere
// removed and implicit bare repositories refused, and its answer compared with that checkout;
// once confirmed, later calls name its git directory and work tree explicitly. Git's own refusal
// of a repository the user does not own stands. Whatever git says otherwise, or when it cannot
// run, is an error.
//
// Otherwise vrel's git is the user's git: the repository's config is written by the user or the
// user's tools (a clone never carries it), so filter drivers from any scope (system, global,
// local, worktree, included files) run as plain git runs them, and files, status and commits in
// an agent's worktree are what plain git gives. Only vrel's own calls keep the checkout's hooks
// and fsmonitor off: they do vrel's work, not the user's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/run_command.h"

namespace base {

// The variables git reads to choose a repository, work tree, index or object store; they are
// removed from the environment of every git this program runs.
const std::vector<std::string>& GitLocationVariables();

// The directory at or above `dir` (made absolute) holding a `.git` entry (a folder, or the file
// of a linked worktree or submodule), found without running git; "" when there is none.
std::string FindGitCheckout(std::string_view dir);

// A checkout git confirmed: its top level and git directory, both as git reports them.
struct GitCheckout {
  std::string top;
  std::string git_dir;
};

// Asks git, from `checkout` itself, for its top level and git directory; an error when git
// fails, refuses the repository (another owner) or names another top level.
Result<GitCheckout> OpenGitCheckout(const Context& ctx, const std::string& checkout);

// FindGitCheckout then OpenGitCheckout; an error mentioning "not a git repository" when `dir`
// is in no checkout.
Result<GitCheckout> GitCheckoutOf(const Context& ctx, std::string_view dir);

// Runs `git <args>` with `cwd` as its working directory (inside `checkout`), about that
// checkout only. A non-zero exit is an error "git <args>: exit status N: <stderr>".
Result<CommandOutput> RunGitIn(const Context& ctx, const GitCheckout& checkout,
                               const std::string& cwd, const std::vector<std::string>& args);

// Runs `git <args>` once about the checkout at `checkout` (as FindGitCheckout found it), from
// its top, without asking git first where the checkout is: git may not look above it, and the
// work tree is the checkout. For a single question this is one git process where
// OpenGitCheckout and RunGitIn are two. A non-zero exit is an error as from RunGitIn.
Result<CommandOutput> RunGitAtCheckout(const Context& ctx, const std::string& checkout,
                                       const std::vector<std::string>& args);

// Runs `git <args>` on a repository the caller already derived (named with -C), with the
// location variables removed, implicit bare repositories refused and the fsmonitor and hooks off.
// With `allow_failure` a non-zero exit returns the output, else it is an error as from RunGitIn.
Result<CommandOutput> RunGit(const Context& ctx, const std::vector<std::string>& args,
                             bool allow_failure = false);

// A worktree AddGitWorktree added: what git printed.
struct GitWorktreeAdded {
  CommandOutput output;
};

// `git -C <repo> worktree add <path> <branch_args...>` with hooks off, its checkout running the
// filter drivers plain git runs. A failed checkout leaves no worktree and keeps the branch, as
// git does. A non-zero exit of git is returned in output.exit_code.
Result<GitWorktreeAdded> AddGitWorktree(const Context& ctx, const std::string& repo,
                                        const std::string& path,
                                        const std::vector<std::string>& branch_args);

}  // namespace base
