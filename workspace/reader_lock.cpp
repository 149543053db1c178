#include "workspace/reader_lock.h"

#include <sys/stat.h>

#include <string>

#include "base/strings.h"
#include "vrelconfig/layout.h"

namespace workspace {

namespace {

constexpr std::chrono::milliseconds kReaderLockPoll{25};

}  // namespace

base::Result<std::optional<base::FileLock>> LockWorktreeReader(const base::Context& ctx,
                                                               std::string_view working_dir,
                                                               std::chrono::milliseconds wait) {
  std::string root = base::Trimmed(working_dir);
  if (root.empty()) return std::optional<base::FileLock>(base::FileLock());
  std::string state_dir = vrelconfig::WorktreeStateDir(root);
  // Only a worktree's own state directory is locked: none is made for a reader elsewhere.
  struct stat st {};
  if (::lstat(state_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::optional<base::FileLock>(base::FileLock());
  }
  std::string path = vrelconfig::WorktreeStatePath(root, "reader.lock");
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    base::FileLock lock = TRY(base::TryLockExclusive(path));
    if (lock.held()) return std::optional<base::FileLock>(std::move(lock));
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (!ctx.SleepFor(kReaderLockPoll)) return std::nullopt;
  }
}

}  // namespace workspace
