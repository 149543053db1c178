/*
 * Finds the one lock file that readers of a worktree share and takes it by polling. LockReaders
 * settles the directory, derives the path once, then retries until it holds the lock, the wait
 * runs out or the context ends.
 */
#include "vrelconfig/reader_lock.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/workspace.h"

namespace vrelconfig {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

bool hasEntry(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// State in `dir` itself wins; otherwise the walk climbs from an absolute path to the nearest
// `.git`. Any entry counts, since a linked git worktree has a `.git` file rather than a folder.
std::string worktreeRoot(std::string_view dir) {
  std::string clean = CleanPath(dir);
  if (FindWorktreeContextPath(clean) || FindWorktreeWorkspacePath(clean)) return clean;
  std::string current = clean;
  if (!current.starts_with('/')) {
    if (auto cwd = CurrentDir()) current = JoinPath({*cwd, clean});
  }
  for (;;) {
    if (hasEntry(JoinPath({current, ".git"}))) return current;
    std::string parent = base::DirName(current);
    // The filesystem root is its own parent, which ends the climb; the starting directory is then
    // the answer, not "/".
    if (parent == current) return clean;
    current = parent;
  }
}

}  // namespace

const base::Error& ErrReadersBusy() {
  static const base::Error err = base::Error::New("the worktree's reader lock is held");
  return err;
}

std::string ReaderLockPath(std::string_view dir) {
  return WorktreeStatePath(worktreeRoot(dir), "reader.lock");
}

base::Result<base::FileLock> LockReaders(const base::Context& ctx, std::string_view dir,
                                         std::chrono::milliseconds wait) {
  std::string where(dir);
  if (where.empty()) where = TRY(CurrentDir());
  const std::string path = ReaderLockPath(where);
  const auto until = base::Context::Clock::now() + wait;
  for (;;) {
    base::FileLock lock = TRY(base::TryLockExclusive(path));
    if (lock.held()) return lock;
    // Checked after the attempt, so even a wait of zero tries the lock once.
    if (base::Context::Clock::now() >= until) {
      return base::Fail(base::Error::Wrap(
          fmt::format(
              "another vrel command is reading messages in this worktree ({} is held); try again",
              path),
          ErrReadersBusy()));
    }
    // If the context ends during the sleep, its error is returned instead of ErrReadersBusy.
    TRY(ctx.SleepFor(kPollInterval));
  }
}

}  // namespace vrelconfig
