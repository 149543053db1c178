// The exclusive advisory file lock that serialises changes to shared local state.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// Holds an exclusive flock on an open file until Close() or destruction. Movable, not
// copyable. The lock file stays on disk.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // The locked file's descriptor while held, else -1.
  int fd() const { return fd_; }

  // Releases the lock and closes the file; returns the close error. Nothing to do for a lock
  // that is not held.
  base::Result<void> Close();

  // Removes the lock file while the lock is still held, so that locks of short-lived things do
  // not pile up. Only for locks taken with LockExclusiveRemovable: a waiter that opened the
  // file before its removal finds out once it gets the lock, and starts over.
  base::Result<void> RemoveFile();

 private:
  friend base::Result<FileLock> LockExclusive(const std::string& path);
  friend base::Result<FileLock> TryLockExclusive(const std::string& path);
  friend base::Result<FileLock> LockExclusiveOpenFile(int fd, std::string path);
  friend base::Result<FileLock> LockExclusiveRemovable(const std::string& path);
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Creates the parent folders (0700) and the file (0600) when missing, without changing an
// existing file, and waits as long as another holder keeps the lock. The lock belongs to the
// open file: asking again for a lock this process already holds waits too.
base::Result<FileLock> LockExclusive(const std::string& path);

// LockExclusive for a lock file that its holders remove (FileLock::RemoveFile): once the lock
// is held, the path must still name the file locked, else the wait starts again on the new file.
base::Result<FileLock> LockExclusiveRemovable(const std::string& path);

// The same without waiting: when another holder has the lock, the result is a lock that is not
// held (`held()` is false).
base::Result<FileLock> TryLockExclusive(const std::string& path);

// Waits for the exclusive lock on a file the caller opened (for a file that must be opened in a
// way of its own, such as a log that follows no symbolic link); the lock then owns `fd` and
// closes it, also when locking fails. `path` only names the file in errors.
base::Result<FileLock> LockExclusiveOpenFile(int fd, std::string path);

}  // namespace base
