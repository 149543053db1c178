#include "base/git.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <optional>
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

// The index of the git command in `args`, after the options given to git itself ("-C <dir>",
// "-c <name>=<value>", "--git-dir=<dir>"...); args.size() when there is none.
size_t commandIndex(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size() && args[i].starts_with("-"))
    i += (args[i] == "-C" || args[i] == "-c") ? 2 : 1;
  return std::min(i, args.size());
}

bool hasArg(const std::vector<std::string>& args, size_t from, std::string_view arg) {
  for (size_t i = from; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == arg) return true;
  }
  return false;
}

// Whether the git command in `args` can run no filter driver: it neither writes, reads nor
// compares the files of a work tree. Every other command (checkout, reset, status, diff,
// worktree add and remove, and any command not named here) may, and runs with the
// repository's own drivers off.
bool runsNoFilter(const std::vector<std::string>& args, size_t cmd) {
  if (cmd >= args.size()) return true;
  const std::string& sub = args[cmd];
  static constexpr std::string_view kNoFilter[] = {
      "rev-parse", "config",       "for-each-ref", "rev-list", "branch",     "remote",
      "show-ref",  "symbolic-ref", "update-ref",   "init",     "merge-base", "check-ref-format"};
  for (std::string_view n : kNoFilter) {
    if (sub == n) return true;
  }
  if (sub == "ls-files") {
    // Only --modified compares file contents with the index (through the clean filter).
    for (size_t i = cmd + 1; i < args.size() && args[i] != "--"; ++i) {
      const std::string& a = args[i];
      if (a == "--modified" ||
          (a.starts_with("-") && !a.starts_with("--") && a.find('m') != std::string::npos)) {
        return false;
      }
    }
    return true;
  }
  if (sub == "worktree" && cmd + 1 < args.size()) {
    const std::string& verb = args[cmd + 1];
    if (verb == "list" || verb == "prune" || verb == "lock" || verb == "unlock") return true;
    // A forced removal deletes the worktree without asking `git status` whether it is clean.
    if (verb == "remove") return hasArg(args, cmd + 2, "--force") || hasArg(args, cmd + 2, "-f");
  }
  return false;
}

// The git options that make a git process see the repository and worktree the call in `args`
// works in, for reading its config as that call reads it: the caller's location options, and for
// a non-forced `worktree remove <path>` the worktree removed (git asks `git status` there whether
// it is clean, with that worktree's config).
std::vector<std::string> configSeenBy(const std::vector<std::string>& prefix,
                                      const std::vector<std::string>& args, size_t cmd) {
  std::vector<std::string> where = prefix;
  for (size_t i = 0; i < cmd; ++i) {
    if (args[i] == "-c") {
      ++i;  // a setting of the caller's, not a place
      continue;
    }
    where.push_back(args[i]);
  }
  if (cmd + 1 < args.size() && args[cmd] == "worktree" && args[cmd + 1] == "remove") {
    std::string path;
    for (size_t i = cmd + 2; i < args.size(); ++i) {
      if (args[i] == "--") {
        if (i + 1 < args.size()) path = args[i + 1];
        break;
      }
      if (!args[i].starts_with("-")) path = args[i];
    }
    if (!path.empty()) where.insert(where.end(), {"-C", path});
  }
  return where;
}

// One value of a filter driver's config as `git config --show-scope` lists it.
struct filterSetting {
  bool users = false;                // from the system or global config (or a file they include)
  std::string var;                   // "smudge", "clean", "process", "required", ...
  std::optional<std::string> value;  // nullopt for a bare key (a boolean true)
};

// The "-c" settings that keep every filter driver the repository's own config names (its local
// and worktree scopes and the files they include, read from `where` as the call reads them) from
// running, while the user's own drivers stay as the user's system and global config define them:
// - a driver only the user's config sets is left alone;
// - each command (smudge, clean, process) and `required` of a driver that the repository's config
//   sets is given again on the command line, where it overrides every file: the user's value
//   where the user's config sets one (the repository's would replace it), else empty (no
//   command); `required` is false when no command is left, so files pass as stored.
// The drivers the repository gave a smudge or process command and that now convert nothing on
// checkout go to `not_run`.
Result<std::vector<std::string>> repositoryFiltersOff(const Context& ctx,
                                                      const std::vector<std::string>& where,
                                                      const std::vector<std::string>& set_env,
                                                      std::vector<std::string>* not_run) {
  std::vector<std::string> argv = where;
  argv.insert(argv.end(), hardening().begin(), hardening().end());
  argv.insert(argv.end(), {"config", "-z", "--show-scope", "--get-regexp", "^filter\\."});
  auto out = TRY(RunCommand(ctx, argv, true, GitLocationVariables(), set_env));
  std::vector<std::string> args;
  if (out.exit_code == 1 && out.out.empty()) return args;  // no filter configured
  if (out.exit_code != 0) {
    // Unread, a filter could still run: the command does not go ahead.
    std::string err(TrimSpace(out.err));
    return Fail(fmt::format("git config --get-regexp ^filter\\.: exit status {}{}", out.exit_code,
                            err.empty() ? "" : ": " + err));
  }
  // "<scope>\0<key>[\n<value>]\0" per value, in the order git applies them (system, global,
  // local, worktree): for a one-valued setting the last one counts.
  std::vector<std::string> fields = Split(out.out, std::string_view("\0", 1));
  if (!fields.empty() && fields.back().empty()) fields.pop_back();
  if (fields.size() % 2 != 0) return Fail("git config --show-scope: unexpected answer");
  std::map<std::string, std::vector<filterSetting>> drivers;
  std::set<std::string> repos;
  for (size_t i = 0; i < fields.size(); i += 2) {
    const std::string& scope = fields[i];
    const std::string& entry = fields[i + 1];
    size_t nl = entry.find('\n');
    std::string key = entry.substr(0, nl);
    size_t last = key.rfind('.');
    if (!key.starts_with("filter.") || last == std::string::npos || last <= 7) continue;
    std::string name = key.substr(7, last - 7);
    filterSetting s;
    s.users = scope == "system" || scope == "global";
    s.var = key.substr(last + 1);
    if (nl != std::string::npos) s.value = entry.substr(nl + 1);
    drivers[name].push_back(std::move(s));
    if (!drivers[name].back().users) repos.insert(name);
  }
  for (const std::string& d : repos) {
    if (d.find_first_of("=\n") != std::string::npos) {
      return Fail(
          fmt::format("refusing git filter driver {}: its name cannot be turned off", Quote(d)));
    }
    // What each command of the driver is once the repository's settings are replaced: the
    // user's value, or "" where only the repository set it, or unset (nullopt) where neither did.
    struct command {
      bool repos = false;                   // the repository's config sets it
      bool repo_runs = false;               // ... to a program
      const filterSetting* user = nullptr;  // the user's last value
    };
    std::map<std::string, command> vars;
    for (const filterSetting& s : drivers[d]) {
      command& c = vars[s.var];
      if (s.users) {
        c.user = &s;
      } else {
        c.repos = true;
        c.repo_runs = c.repo_runs || (s.value && !s.value->empty());
      }
    }
    auto effective = [&](const char* var) -> std::optional<std::string> {
      auto it = vars.find(var);
      if (it == vars.end()) return std::nullopt;
      const command& c = it->second;
      if (c.user != nullptr) return c.user->value.value_or("");
      if (c.repos) return "";
      return std::nullopt;
    };
    for (const char* var : {"smudge", "clean", "process"}) {
      auto it = vars.find(var);
      if (it == vars.end() || !it->second.repos) continue;
      args.insert(args.end(), {"-c", fmt::format("filter.{}.{}={}", d, var, *effective(var))});
    }
    // git runs a driver's process command when one is set, even an empty one (then nothing),
    // else its smudge or clean: a process the repository set, emptied, also keeps the user's
    // smudge and clean from running, as the repository's own process would in plain git.
    const auto process = effective("process");
    const auto smudge = effective("smudge");
    const bool smudges = process ? !process->empty() : smudge && !smudge->empty();
    const bool runs = smudges || (!process && effective("clean").value_or("") != "");
    const command& required = vars["required"];
    if (!runs) {
      // Nothing left to run: files pass as stored instead of failing the command.
      args.insert(args.end(), {"-c", fmt::format("filter.{}.required=false", d)});
    } else if (required.repos) {
      const filterSetting* user = required.user;
      args.insert(args.end(),
                  {"-c", user == nullptr ? fmt::format("filter.{}.required=false", d)
                         : user->value   ? fmt::format("filter.{}.required={}", d, *user->value)
                                         : fmt::format("filter.{}.required", d)});
    }
    const bool repo_smudges = vars["smudge"].repo_runs || vars["process"].repo_runs;
    if (repo_smudges && !smudges && not_run != nullptr) not_run->push_back(d);
  }
  return args;
}

Result<CommandOutput> runGit(const Context& ctx, const std::vector<std::string>& prefix,
                             const std::vector<std::string>& args, bool allow_failure = false,
                             const std::vector<std::string>& set_env = {},
                             std::vector<std::string>* filters_not_run = nullptr) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), hardening().begin(), hardening().end());
  // vrel's git calls do vrel's work: none of the checkout's hooks (post-checkout,
  // reference-transaction, post-index-change...) runs with them.
  argv.push_back("-c");
  argv.push_back("core.hooksPath=/dev/null");
  const size_t cmd = commandIndex(args);
  if (cmd + 1 < args.size() && args[cmd] == "worktree" && args[cmd + 1] == "add" &&
      !hasArg(args, cmd + 2, "--no-checkout")) {
    // Its checkout would read the config of a worktree that does not exist yet.
    return Fail("git worktree add checks out through AddGitWorktree");
  }
  if (!runsNoFilter(args, cmd)) {
    std::vector<std::string> off =
        TRY(repositoryFiltersOff(ctx, configSeenBy(prefix, args, cmd), set_env, filters_not_run));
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
  // git takes the path from the repository; the later steps name it from here.
  const std::string wt = std::filesystem::path(path).is_absolute()
                             ? path
                             : (std::filesystem::path(repo) / path).string();
  // Added without its files first: the config its checkout reads is the new worktree's own
  // (an `includeIf "gitdir:..."` or `"onbranch:..."` may hold drivers only it sees), which can be
  // read only once the worktree and its HEAD exist.
  std::vector<std::string> add{"-C", repo, "worktree", "add", "--no-checkout", wt};
  add.insert(add.end(), branch_args.begin(), branch_args.end());
  GitWorktreeAdded done;
  done.output = TRY(runGit(ctx, {"git"}, add, /*allow_failure=*/true));
  if (done.output.exit_code != 0) return done;
  // The checkout `git worktree add` itself runs, in the new worktree named as git names it there
  // (its `.git` and its folder, so that no config moves the work tree), with the drivers that
  // worktree's config names off.
  auto checkout = runGit(ctx, {"git"},
                         {"--git-dir=" + wt + "/.git", "--work-tree=" + wt, "reset", "--hard",
                          "--no-recurse-submodules"},
                         /*allow_failure=*/true, {}, &done.repository_filters);
  if (checkout && checkout->exit_code == 0) {
    done.output.out += checkout->out;
    done.output.err += checkout->err;
    // Only a driver some file of the checkout names is worth a warning. A name a pathspec cannot
    // hold is kept.
    std::erase_if(done.repository_filters, [&](const std::string& d) {
      if (d.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") !=
          std::string::npos) {
        return false;
      }
      auto files =
          runGit(ctx, {"git"}, {"-C", wt, "ls-files", "-z", "--", ":(attr:filter=" + d + ")"});
      return files && files->out.empty();
    });
    return done;
  }
  // As `git worktree add` does when its checkout fails: the worktree goes again, the branch
  // stays. Forced, so that nothing is asked of the files.
  (void)runGit(ctx, {"git"}, {"-C", repo, "worktree", "remove", "--force", "--force", wt}, true);
  if (!checkout) return Fail(checkout.error());
  done.output.out += checkout->out;
  done.output.err += checkout->err;
  done.output.exit_code = checkout->exit_code;
  return done;
}

}  // namespace base
