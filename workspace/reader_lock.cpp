#include "workspace/reader_lock.h"

#include <sys/stat.h>

#include <string>

#include "base/strings.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/reader_lock.h"

namespace workspace {

base::Result<std::optional<base::FileLock>> LockWorktreeReader(const base::Context& ctx,
                                                               std::string_view working_dir,
                                                               std::chrono::milliseconds wait) {
  std::string root = base::Trimmed(working_dir);
  if (root.empty()) return std::optional<base::FileLock>(base::FileLock());
  // Only a worktree's own state directory is locked: none is made for a reader elsewhere.
  std::string state_dir = vrelconfig::WorktreeStateDir(root);
  struct stat st {};
  if (::lstat(state_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::optional<base::FileLock>(base::FileLock());
  }
  // The same lock file as chat's readers, so mail and chat of one worktree take turns.
  auto lock = vrelconfig::LockReaders(ctx, root, wait);
  if (lock) return std::optional<base::FileLock>(std::move(*lock));
  if (lock.error().Is(vrelconfig::ErrReadersBusy())) return std::nullopt;
  if (!ctx.Err()) return std::nullopt;  // the command's time ended while waiting
  return base::Fail(lock.error());
}

}  // namespace workspace
