// One runner per worktree: `vrel run` holds an exclusive lock on `.vrel/run.lock` for as long as
// it runs, so that a second runner in the same directory refuses to start instead of splitting
// the wakes with the first. The lock file names the holder's process id; the lock belongs to
// the open file, so the kernel releases it when the holder exits, also on a crash.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace runner {

class RunLock {
 public:
  RunLock() = default;
  ~RunLock();
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  bool held() const { return fd_ >= 0; }
  void Release();

 private:
  friend base::Result<RunLock> AcquireRunLock(std::string_view dir);

  // Keeps `vrel run` out of the worktree while `dir` changes under it (a reset): takes the lock
  // without waiting, and fails while a runner holds it: "`vrel run` (pid 123) is running in
  // <dir>; stop it before <doing>". Creates nothing: without a lock file no runner has started
  // here, and the result holds no lock.
  base::Result<RunLock> ExcludeRunner(std::string_view dir, std::string_view doing);
  friend base::Result<RunLock> ExcludeRunner(std::string_view dir, std::string_view doing);
  explicit RunLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The worktree's runner lock file (vrelconfig::RunLockFile).
std::string RunLockPath(std::string_view dir);

// Takes the worktree's runner lock without waiting. When another process holds it, the error
// names that process's id: "another `vrel run` (pid 123) is running in <dir>".
base::Result<RunLock> AcquireRunLock(std::string_view dir);

// Keeps `vrel run` out of the worktree while `dir` changes under it (a reset): takes the lock
// without waiting, and fails while a runner holds it: "`vrel run` (pid 123) is running in
// <dir>; stop it before <doing>". Creates nothing: without a lock file no runner has started
// here, and the result holds no lock.
base::Result<RunLock> ExcludeRunner(std::string_view dir, std::string_view doing);

}  // namespace runner
