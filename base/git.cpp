#include "base/git.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"

namespace base {
namespace {

// Settings that keep a repository's own config from choosing what runs or where git looks.
const std::vector<std::string>& hardening() {
  static const std::vector<std::string> args = {
      "-c", "safe.bareRepository=explicit", "-c", "core.fsmonitor=false",
      "-c", "core.untrackedCache=false",
  };
  return args;
}

std::string realDir(const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) return dir;
  return buf;
}

Result<CommandOutput> runGit(const Context& ctx, const std::vector<std::string>& prefix,
                             const std::vector<std::string>& args, bool allow_failure = false,
                             const std::vector<std::string>& set_env = {}) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), hardening().begin(), hardening().end());
  // vrel's git calls do vrel's work: none of the checkout's hooks (post-checkout,
  // reference-transaction, post-index-change...) runs with them. Filter drivers do run, from
  // whichever config defines them, as plain git runs them: they make the files what the user's
  // git makes them, and a checkout or status without them would give other bytes.
  argv.push_back("-c");
  argv.push_back("core.hooksPath=/dev/null");
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = TRY(RunCommand(ctx, argv, true, GitLocationVariables(), set_env));
  if (out.exit_code != 0 && !allow_failure) {
    std::string err(TrimSpace(out.err));
    std::string text = fmt::format("git {}: exit status {}", Join(args, " "), out.exit_code);
    if (!err.empty()) text += ": " + err;
    return Fail(text);
  }
  return out;
}

}  // namespace

const std::vector<std::string>& GitLocationVariables() {
  static const std::vector<std::string> names = {
      "GIT_DIR",
      "GIT_WORK_TREE",
      "GIT_INDEX_FILE",
      "GIT_OBJECT_DIRECTORY",
      "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_COMMON_DIR",
      "GIT_NAMESPACE",
      "GIT_CEILING_DIRECTORIES",
      "GIT_DISCOVERY_ACROSS_FILESYSTEM",
      "GIT_PREFIX",
      "GIT_IMPLICIT_WORK_TREE",
      "GIT_CONFIG",
      "GIT_CONFIG_PARAMETERS",
      "GIT_CONFIG_COUNT",
      "GIT_GRAFT_FILE",
      "GIT_REPLACE_REF_BASE",
      "GIT_NO_REPLACE_OBJECTS",
      "GIT_SHALLOW_FILE",
      "GIT_QUARANTINE_PATH",
  };
  return names;
}

std::string FindGitCheckout(std::string_view dir) {
  for (std::filesystem::path p(AbsoluteDir(dir));; p = p.parent_path()) {
    struct stat st {};
    if (::lstat((p / ".git").c_str(), &st) == 0) return p.string();
    if (p == p.parent_path()) return "";
  }
}

Result<GitCheckout> OpenGitCheckout(const Context& ctx, const std::string& checkout) {
  auto out = TRY(
      runGit(ctx, {"git", "-C", checkout}, {"rev-parse", "--show-toplevel", "--absolute-git-dir"}));
  std::vector<std::string> lines;
  for (const std::string& l : Split(out.out, "\n")) {
    if (!l.empty()) lines.push_back(l);
  }
  if (lines.size() != 2) {
    return Fail(fmt::format("git rev-parse in {}: unexpected answer", checkout));
  }
  GitCheckout c{lines[0], lines[1]};
  if (realDir(c.top) != realDir(checkout)) {
    return Fail(fmt::format("git answered for {} instead of the checkout at {}", c.top, checkout));
  }
  return c;
}

Result<GitCheckout> GitCheckoutOf(const Context& ctx, std::string_view dir) {
  std::string checkout = FindGitCheckout(dir);
  if (checkout.empty()) {
    return Fail(fmt::format("{}: not a git repository (no .git at or above it)", dir));
  }
  return OpenGitCheckout(ctx, checkout);
}

Result<CommandOutput> RunGitIn(const Context& ctx, const GitCheckout& checkout,
                               const std::string& cwd, const std::vector<std::string>& args) {
  return runGit(ctx,
                {"git", "-C", cwd, "--git-dir=" + checkout.git_dir, "--work-tree=" + checkout.top},
                args);
}

Result<CommandOutput> RunGitAtCheckout(const Context& ctx, const std::string& checkout,
                                       const std::vector<std::string>& args) {
  // From the checkout's top, git finds the `.git` FindGitCheckout found and nothing else: it
  // may not look above the checkout (the ceiling), an implicit bare repository is refused, the
  // work tree is named, and its ownership check still runs.
  const std::filesystem::path parent = std::filesystem::path(checkout).parent_path();
  return runGit(ctx, {"git", "-C", checkout, "--work-tree=" + checkout}, args, false,
                {"GIT_CEILING_DIRECTORIES=" + (parent.empty() ? "/" : parent.native())});
}

Result<CommandOutput> RunGit(const Context& ctx, const std::vector<std::string>& args,
                             bool allow_failure) {
  return runGit(ctx, {"git"}, args, allow_failure);
}

}  // namespace base

namespace base {

Result<GitWorktreeAdded> AddGitWorktree(const Context& ctx, const std::string& repo,
                                        const std::string& path,
                                        const std::vector<std::string>& branch_args) {
  std::vector<std::string> add{"-C", repo, "worktree", "add", path};
  add.insert(add.end(), branch_args.begin(), branch_args.end());
  GitWorktreeAdded done;
  done.output = TRY(runGit(ctx, {"git"}, add, /*allow_failure=*/true));
  return done;
}

}  // namespace base
