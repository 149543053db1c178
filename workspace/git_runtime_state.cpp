#include "workspace/git_runtime_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/cli_error.h"
#include "base/fs.h"
#include "base/run_command.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"

namespace workspace {

namespace {
// The state folder's name as the exclude file and git's paths write it (".vrel").
const std::string& stateDir() {
  static const std::string name(vrelconfig::kStateDirName);
  return name;
}
}  // namespace

base::Result<std::string> CurrentGitWorktreeRootFromDir(std::string_view dir) {
  auto out = TRY(base::RunCommand(base::Context::Background(),
                                  {"git", "-C", std::string(dir), "rev-parse", "--show-toplevel"}));
  std::string root(base::TrimSpace(out.out));
  if (root.empty()) return base::Fail("git returned empty worktree root");
  return root;
}

base::Result<std::string> GitPath(std::string_view root, std::string_view rel) {
  auto out = base::RunCommand(
      base::Context::Background(),
      {"git", "-C", std::string(root), "rev-parse", "--git-path", std::string(rel)});
  if (!out) return base::Fail(base::Errorf("resolve git path {}: {}", rel, out.error()));
  std::string p(base::TrimSpace(out->out));
  if (p.empty()) return base::Fail(fmt::format("git returned empty path for {}", rel));
  if (p[0] == '/') return p;
  return (std::filesystem::path(std::string(root)) / p).lexically_normal().string();
}

base::Result<void> AppendFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::PathErrorOf("open", path, errno));
  ssize_t n = ::write(fd, data.data(), data.size());
  int err = errno;
  ::close(fd);
  if (n < 0) return base::Fail(base::PathErrorOf("write", path, err));
  if (static_cast<size_t>(n) != data.size())
    return base::Fail(base::PathErrorOf("write", path, EIO));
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
  std::string exclude = TRY(GitPath(*root, "info/exclude"));
  std::string content;
  if (auto text = base::ReadFile(exclude)) {
    content = *text;
  } else if (!vrelconfig::IsNotExist(text.error())) {
    return base::Fail(base::Errorf("read git exclude {}: {}", exclude, text.error()));
  }
  if (HasTelvoRuntimeExclude(content)) return {};
  if (auto r = base::MkdirAll(base::DirName(exclude), 0755); !r) {
    return base::Fail(base::Errorf("create git exclude dir: {}", r.error()));
  }
  std::string add;
  if (!content.empty() && content.back() != '\n') add += "\n";
  add += fmt::format("\n# telvo local runtime state\n{}/\n", stateDir());
  if (auto r = AppendFile(exclude, add, 0644); !r) {
    return base::Fail(base::Errorf("update git exclude {}: {}", exclude, r.error()));
  }
  return {};
}

base::Result<std::vector<std::string>> TrackedTelvoRuntimePaths(std::string_view dir) {
  auto out = base::RunCommand(base::Context::Background(),
                              {"git", "-C", std::string(dir), "ls-files", "-z", "--", stateDir()});
  if (!out) return base::Fail(base::Errorf("list tracked telvo runtime files: {}", out.error()));
  std::vector<std::string> paths;
  for (const std::string& piece : base::Split(out->out, std::string_view("\0", 1))) {
    std::string p(base::TrimSpace(piece));
    if (p.empty()) continue;
    if (p == stateDir() || p.starts_with(stateDir() + "/")) paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

namespace {
base::Error trackedRuntimeRefusal(const std::vector<std::string>& paths, std::string_view head,
                                  std::string_view rerun) {
  std::vector<std::string> lines;
  lines.push_back(std::string(head));
  for (const auto& p : paths) lines.push_back("  " + base::SafeTerminalLine(p));
  lines.push_back("");
  lines.push_back(
      "These files are local private per-worktree state. Tracking them makes new worktrees "
      "inherit the parent signing key, team certificates, and workspace binding.");
  lines.push_back("");
  lines.push_back(
      fmt::format("To fix this repo safely while keeping the local {} files on disk:", stateDir()));
  lines.push_back(fmt::format("  printf '\\n{}/\\n' >> .gitignore", stateDir()));
  lines.push_back(fmt::format("  git rm --cached -r {}", stateDir()));
  lines.push_back("  git add .gitignore");
  lines.push_back("  git commit -m \"Untrack telvo runtime state\"");
  lines.push_back("");
  lines.push_back(fmt::format("Then re-run `{}`.", rerun));
  return base::NewCLIError(2, base::Join(lines, "\n"));
}
}  // namespace

base::Result<void> EnsureTelvoRuntimeUntrackedForAddWorktree(std::string_view dir) {
  auto paths = TRY(TrackedTelvoRuntimePaths(dir));
  if (paths.empty()) return {};
  return base::Fail(trackedRuntimeRefusal(
      paths,
      "cannot create a new worktree because telvo runtime files are tracked in this git repo:",
      "vrel workspace add-worktree"));
}

base::Result<void> EnsureRuntimeDirOwnedForInit(std::string_view dir) {
  std::string vrel = vrelconfig::WorktreeStateDir(dir);
  struct stat st {};
  if (::lstat(vrel.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::Fail(base::UsageErrorf(
        "refusing to use {}: it is a symbolic link; the runtime folder holds this worktree's keys "
        "and must be a directory of its own",
        vrel));
  }
  // Outside a git worktree nothing can be tracked.
  if (!CurrentGitWorktreeRootFromDir(dir)) return {};
  auto paths = TRY(TrackedTelvoRuntimePaths(dir));
  if (paths.empty()) return {};
  return base::Fail(trackedRuntimeRefusal(
      paths, "refusing to initialize because telvo runtime files are tracked in this git repo:",
      "vrel init"));
}

}  // namespace workspace
