#include "vrelconfig/runtime_tracking.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/cli_error.h"
#include "base/run_command.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "vrelconfig/layout.h"

namespace vrelconfig {
namespace {

const std::string& runtimeDirName() {
  static const std::string name(kStateDirName);
  return name;
}

// Whether `.git` (a folder, or the file of a linked worktree) sits at or above `dir`.
bool insideGitCheckout(std::string_view dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::string(dir), ec);
  if (ec) return true;  // cannot tell: let git answer
  for (p = p.lexically_normal();; p = p.parent_path()) {
    struct stat st {};
    if (::lstat((p / ".git").c_str(), &st) == 0) return true;
    if (p == p.parent_path()) return false;
  }
}

struct CheckedRoots {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>, std::less<>> tracked;
};

CheckedRoots& checkedRoots() {
  static auto* c = new CheckedRoots();  // used until exit
  return *c;
}

}  // namespace

base::Result<std::vector<std::string>> TrackedRuntimePaths(std::string_view dir) {
  auto out =
      base::RunCommand(base::Context::Background(),
                       {"git", "-C", std::string(dir), "ls-files", "-z", "--", runtimeDirName()});
  if (!out) return base::Fail(base::Errorf("list tracked telvo runtime files: {}", out.error()));
  std::vector<std::string> paths;
  for (const std::string& piece : base::Split(out->out, std::string_view("\0", 1))) {
    std::string p(base::TrimSpace(piece));
    if (p.empty()) continue;
    if (p == runtimeDirName() || p.starts_with(runtimeDirName() + "/")) paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

base::Error TrackedRuntimeRefusal(const std::vector<std::string>& paths, std::string_view head,
                                  std::string_view rerun) {
  const std::string& dir = runtimeDirName();
  std::vector<std::string> lines;
  lines.push_back(std::string(head));
  for (const auto& p : paths) lines.push_back("  " + base::SafeTerminalLine(p));
  lines.push_back("");
  lines.push_back(
      "These files are local private per-worktree state. Tracking them makes new worktrees "
      "inherit the parent signing key, team certificates, and workspace binding.");
  lines.push_back("");
  lines.push_back(
      fmt::format("To fix this repo safely while keeping the local {} files on disk:", dir));
  lines.push_back(fmt::format("  printf '\\n{}/\\n' >> .gitignore", dir));
  lines.push_back(fmt::format("  git rm --cached -r {}", dir));
  lines.push_back("  git add .gitignore");
  lines.push_back("  git commit -m \"Untrack telvo runtime state\"");
  lines.push_back("");
  lines.push_back(rerun.empty() ? std::string("Then re-run the command.")
                                : fmt::format("Then re-run `{}`.", rerun));
  return base::NewCLIError(2, base::Join(lines, "\n"));
}

base::Result<void> RefuseLinkedRuntimeDir(std::string_view root) {
  std::string vrel = WorktreeStateDir(root);
  struct stat st {};
  if (::lstat(vrel.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::Fail(base::UsageErrorf(
        "refusing to use {}: it is a symbolic link; the runtime folder holds this worktree's keys "
        "and must be a directory of its own",
        vrel));
  }
  return {};
}

base::Result<void> EnsureRuntimeStateOwned(std::string_view root) {
  struct stat st {};
  if (::lstat(WorktreeStateDir(root).c_str(), &st) != 0) return {};  // nothing to adopt
  TRY(RefuseLinkedRuntimeDir(root));
  std::vector<std::string> tracked;
  CheckedRoots& checked = checkedRoots();
  {
    std::lock_guard lock(checked.mu);
    if (auto it = checked.tracked.find(root); it != checked.tracked.end()) {
      tracked = it->second;
    } else {
      if (insideGitCheckout(root)) {
        // A git that cannot answer (no git, a repository it refuses) cannot say what is
        // tracked; the commands that make or copy worktrees ask it again themselves.
        if (auto paths = TrackedRuntimePaths(root)) tracked = std::move(*paths);
      }
      checked.tracked.emplace(std::string(root), tracked);
    }
  }
  if (tracked.empty()) return {};
  return base::Fail(TrackedRuntimeRefusal(
      tracked,
      "refusing to use this worktree because telvo runtime files are tracked in this git repo:",
      ""));
}

}  // namespace vrelconfig
