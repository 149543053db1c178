#include "base/git.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <set>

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

// Whether `args` (after any "-C <dir>") run a git command that writes files of a work tree, where
// a filter driver of the repository's config would run on every file it checks out.
bool writesWorkTree(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size() && args[i].starts_with("-"))
    i += (args[i] == "-C" || args[i] == "-c") ? 2 : 1;
  if (i >= args.size()) return false;
  const std::string& sub = args[i];
  if (sub == "worktree") return i + 1 < args.size() && args[i + 1] == "add";
  static constexpr std::string_view kWriting[] = {
      "checkout", "switch", "reset",       "restore", "merge",          "pull",  "stash",
      "rebase",   "revert", "cherry-pick", "am",      "checkout-index", "clone", "read-tree"};
  for (std::string_view w : kWriting) {
    if (sub == w) return true;
  }
  return false;
}

// "-c filter.<driver>.smudge=" and the like for every filter driver the repository's config
// names, so that checking files out runs none of their commands (files are written as stored).
Result<std::vector<std::string>> filtersOff(const Context& ctx,
                                            const std::vector<std::string>& prefix,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> argv = prefix;
  // The repository git is asked about: the caller's "-C <dir>" when it names one.
  if (args.size() >= 2 && args[0] == "-C") argv.insert(argv.end(), {"-C", args[1]});
  argv.insert(argv.end(), hardening().begin(), hardening().end());
  argv.insert(argv.end(), {"config", "-z", "--get-regexp", "^filter\\."});
  auto out = TRY(RunCommand(ctx, argv, true, GitLocationVariables()));
  std::vector<std::string> off;
  if (out.exit_code == 1) return off;  // no filter configured
  if (out.exit_code != 0) {
    // Unread, a filter could still run: the command does not go ahead.
    std::string err(TrimSpace(out.err));
    return Fail(fmt::format("git config --get-regexp ^filter\\.: exit status {}{}", out.exit_code,
                            err.empty() ? "" : ": " + err));
  }
  std::set<std::string> drivers;
  for (const std::string& entry : Split(out.out, std::string_view("\0", 1))) {
    std::string key = entry.substr(0, entry.find('\n'));
    size_t last = key.rfind('.');
    if (!key.starts_with("filter.") || last == std::string::npos || last <= 7) continue;
    drivers.insert(key.substr(7, last - 7));
  }
  for (const std::string& d : drivers) {
    if (d.find_first_of("=\n") != std::string::npos) {
      return Fail(
          fmt::format("refusing git filter driver {}: its name cannot be turned off", Quote(d)));
    }
    for (const char* var : {"smudge", "clean", "process"}) {
      off.insert(off.end(), {"-c", fmt::format("filter.{}.{}=", d, var)});
    }
    off.insert(off.end(), {"-c", fmt::format("filter.{}.required=false", d)});
  }
  return off;
}

Result<CommandOutput> runGit(const Context& ctx, const std::vector<std::string>& prefix,
                             const std::vector<std::string>& args, bool allow_failure = false,
                             const std::vector<std::string>& set_env = {}) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), hardening().begin(), hardening().end());
  // vrel's git calls do vrel's work: none of the checkout's hooks (post-checkout,
  // reference-transaction, post-index-change...) runs with them.
  argv.push_back("-c");
  argv.push_back("core.hooksPath=/dev/null");
  if (writesWorkTree(args)) {
    std::vector<std::string> off = TRY(filtersOff(ctx, prefix, args));
    argv.insert(argv.end(), off.begin(), off.end());
  }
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
  std::string parent = std::filesystem::path(checkout).parent_path().string();
  if (parent.empty()) parent = "/";
  return runGit(ctx, {"git", "-C", checkout, "--work-tree=" + checkout}, args, false,
                {"GIT_CEILING_DIRECTORIES=" + parent});
}

Result<CommandOutput> RunGit(const Context& ctx, const std::vector<std::string>& args,
                             bool allow_failure) {
  return runGit(ctx, {"git"}, args, allow_failure);
}

}  // namespace base
