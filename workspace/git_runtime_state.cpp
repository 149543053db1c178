/*
 * Finds the directory a command works for and keeps the runtime folder out of git. The exclude
 * functions ask git for the worktree root and the exclude file's path, read the text, and append a
 * block if the folder is not covered yet. The guards work the other way round: they change nothing
 * and turn tracked or otherwise unusable runtime state into an error that names the command to run
 * again.
 */
#include "workspace/git_runtime_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/cli_error.h"
#include "base/fs.h"
#include "base/git.h"
#include "base/repo_write.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/runtime_tracking.h"

namespace workspace {

namespace {
// The state folder's name as the exclude file and git's paths write it (".vrel").
const std::string& stateDir() {
  static const std::string name(vrelconfig::kStateDirName);
  return name;
}
}  // namespace

base::Result<std::string> CurrentGitWorktreeRootFromDir(std::string_view dir) {
  base::GitCheckout checkout = TRY(base::GitCheckoutOf(base::Context::Background(), dir));
  return checkout.top;
}

std::string BoundDirFrom(std::string_view dir) {
  namespace fs = std::filesystem;
  // The error_code overload makes exists return false instead of throwing, so a path that cannot
  // be examined counts as not bound.
  auto bound = [](const std::string& d) {
    std::error_code ec;
    return fs::exists(vrelconfig::WorkspaceFile(d), ec) ||
           fs::exists(vrelconfig::IdentityFile(d), ec) ||
           fs::exists(vrelconfig::SigningKeyFile(d), ec);
  };
  std::string start(dir);
  // Tested before git is asked, so a bound directory needs no git at all.
  if (bound(start)) return start;
  auto root = CurrentGitWorktreeRootFromDir(dir);
  if (!root) return start;
  const fs::path top = fs::path(*root).lexically_normal();
  // From /r/a/b with the root /r this tries /r/a/b, /r/a and /r, then stops. The comparison is
  // purely lexical: a start outside the root gives a path beginning with "..", and a relative
  // start against an absolute root gives an empty one; both end the walk and return the start.
  for (fs::path p = fs::path(start).lexically_normal(); p != p.parent_path(); p = p.parent_path()) {
    fs::path rel = p.lexically_relative(top);
    if (rel.empty() || *rel.begin() == "..") break;
    if (bound(p.string())) return p.string();
    if (p == top) break;
  }
  return start;
}

base::Result<std::string> GitPath(std::string_view root, std::string_view rel) {
  const base::Context& ctx = base::Context::Background();
  auto out = [&]() -> base::Result<base::CommandOutput> {
    base::GitCheckout checkout = TRY(base::GitCheckoutOf(ctx, root));
    return base::RunGitIn(ctx, checkout, std::string(root),
                          {"rev-parse", "--git-path", std::string(rel)});
  }();
  if (!out) return base::Fail(base::Errorf("resolve git path {}: {}", rel, out.error()));
  std::string p(base::TrimSpace(out->out));
  if (p.empty()) return base::Fail(fmt::format("git returned empty path for {}", rel));
  // git may answer with an absolute path, as it does for the shared exclude file of a linked
  // worktree. A relative answer such as ".git/info/exclude" is taken from `root`.
  if (p[0] == '/') return p;
  return (std::filesystem::path(std::string(root)) / p).lexically_normal().string();
}

base::Result<void> EnsureGitExcludeEntry(std::string_view root,
                                         const std::function<bool(std::string_view)>& covered,
                                         std::string_view block) {
  std::string exclude = TRY(GitPath(root, "info/exclude"));
  constexpr std::string_view kRel = "info/exclude";
  // Formatted, not `"/" + ...`: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
  if (!exclude.ends_with(fmt::format("/{}", kRel))) {
    return base::Fail(fmt::format("git exclude {} is not under git's own directory", exclude));
  }
  // git's directory is where git says it is; everything below it is walked without following a
  // link out of it, as every write into the checkout is.
  std::string git_dir = exclude.substr(0, exclude.size() - kRel.size() - 1);
  std::string content;
  if (auto text = base::ReadFileInRoot(git_dir, kRel)) {
    content = *text;
  } else if (!base::IsNotExist(text.error())) {
    return base::Fail(base::Errorf("read git exclude {}: {}", exclude, text.error()));
  }
  // Asked before the folder is made, so an exclude file that already has the entry is left
  // untouched.
  if (covered(content)) return {};
  if (auto r = base::MkdirAllInRoot(git_dir, "info", 0755); !r) {
    return base::Fail(base::Errorf("create git exclude dir: {}", r.error()));
  }
  std::string add;
  // Without this the block would continue an unfinished last line and spoil that pattern.
  if (!content.empty() && content.back() != '\n') add += "\n";
  add += block;
  base::RootWriteOptions opts;
  opts.mode = 0644;
  if (auto r = base::AppendFileInRoot(git_dir, kRel, add, opts); !r) {
    return base::Fail(base::Errorf("update git exclude {}: {}", exclude, r.error()));
  }
  return {};
}

bool HasTelvoRuntimeExclude(std::string_view content) {
  for (const std::string& line : base::Split(content, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (t.starts_with('/')) t.remove_prefix(1);
    if (t.ends_with('/')) t.remove_suffix(1);
    if (t == stateDir()) return true;
  }
  return false;
}

base::Result<void> EnsureTelvoRuntimeGitIgnored(std::string_view dir) {
  auto root = CurrentGitWorktreeRootFromDir(dir);
  if (!root) return {};
  return EnsureGitExcludeEntry(*root, HasTelvoRuntimeExclude,
                               fmt::format("\n# telvo local runtime state\n{}/\n", stateDir()));
}

base::Result<std::vector<std::string>> TrackedTelvoRuntimePaths(std::string_view dir) {
  return vrelconfig::TrackedRuntimePaths(dir);
}

base::Result<void> EnsureTelvoRuntimeUntrackedForAddWorktree(std::string_view dir) {
  // A failure to list the tracked paths is returned, so it cannot pass for an empty list.
  auto paths = TRY(TrackedTelvoRuntimePaths(dir));
  if (paths.empty()) return {};
  return base::Fail(vrelconfig::TrackedRuntimeRefusal(
      paths,
      "cannot create a new worktree because telvo runtime files are tracked in this git repo:",
      "vrel workspace add-worktree"));
}

base::Result<void> EnsureRuntimeDirOwnedForInit(std::string_view dir) {
  // Asked even before `.vrel` exists: inside a checkout where git cannot answer, every later
  // command would refuse the folder init is about to make.
  vrelconfig::RuntimeStateOwnership o = vrelconfig::ExamineRuntimeState(dir, true);
  if (o.Usable()) return {};
  // Tracked files get a message of their own that lists them; the other unusable kinds supply
  // their own text.
  if (o.kind == vrelconfig::RuntimeStateOwnership::Kind::kTracked) {
    return base::Fail(vrelconfig::TrackedRuntimeRefusal(
        o.tracked,
        "refusing to initialize because telvo runtime files are tracked in this git repo:",
        "vrel init"));
  }
  return base::Fail(o.Refusal("vrel init"));
}

}  // namespace workspace
