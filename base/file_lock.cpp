/*
 * Takes, hands over and releases exclusive flock locks on files. The lock functions open or accept
 * a descriptor, retry when a signal interrupts the wait, and pass the descriptor to a FileLock,
 * whose fd_ of -1 means nothing is held. For lock files that get deleted, RemoveFile must come
 * before Close, and the removable variant checks after locking that the path still names its file.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs.h"

namespace base {

FileLock::~FileLock() { (void)Close(); }

// The source is left with -1, so its destructor cannot close the descriptor now owned here.
FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

base::Result<void> FileLock::Close() {
  if (fd_ < 0) return {};
  // Cleared before closing, so a repeated Close() does nothing even when the first one reported an
  // error. The explicit unlock matters if a forked child inherited the descriptor: closing this
  // copy alone would leave the lock in place.
  int fd = std::exchange(fd_, -1);
  (void)::flock(fd, LOCK_UN);
  if (::close(fd) != 0) return base::Fail(PathErrorOf("close", path_, errno));
  return {};
}

base::Result<FileLock> LockExclusive(const std::string& path) {
  TRY(MkdirAll(DirName(path), 0700));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(PathErrorOf("open", path, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first because close() may overwrite errno.
    int code = errno;
    ::close(fd);
    return base::Fail(PathErrorOf("flock", path, code));
  }
  return FileLock(fd, path);
}

base::Result<FileLock> LockExclusiveOpenFile(int fd, std::string path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int code = errno;
    ::close(fd);
    return base::Fail(PathErrorOf("flock", path, code));
  }
  return FileLock(fd, std::move(path));
}

base::Result<void> FileLock::RemoveFile() {
  if (fd_ < 0) return {};
  // A file that is already gone counts as removed.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(PathErrorOf("remove", path_, errno));
  }
  return {};
}

base::Result<FileLock> LockExclusiveRemovable(const std::string& path) {
  for (;;) {
    FileLock lock = TRY(LockExclusive(path));
    struct stat held {};
    struct stat named {};
    if (::fstat(lock.fd_, &held) != 0) {
      return base::Fail(PathErrorOf("stat", path, errno));
    }
    if (::stat(path.c_str(), &named) != 0) {
      // Leaving the iteration destroys `lock`, which releases the deleted file before the next
      // attempt creates or opens a new one.
      if (errno == ENOENT) continue;  // removed by the holder we waited for
      return base::Fail(PathErrorOf("stat", path, errno));
    }
    // Device and inode together identify a file; if they differ, the path was recreated while
    // waiting, and the loop starts over.
    if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) return lock;
  }
}

base::Result<FileLock> TryLockExclusive(const std::string& path) {
  TRY(MkdirAll(DirName(path), 0700));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(PathErrorOf("open", path, errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int code = errno;
    ::close(fd);
    // A busy lock is a successful result with an empty FileLock, so callers must check held() as
    // well as has_value().
    if (code == EWOULDBLOCK) return FileLock();
    return base::Fail(PathErrorOf("flock", path, code));
  }
  return FileLock(fd, path);
}

}  // namespace base
