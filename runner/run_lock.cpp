/*
 * Takes and gives up the worktree's runner lock with a non-blocking flock on one file. A
 * successful flock puts the descriptor into a RunLock whose destructor unlocks it, so the caller
 * must keep that object alive for as long as others are to stay out. AcquireRunLock also writes
 * its pid into the file, which the losing side reads only to word its error: the flock decides,
 * not the file's existence or content.
 */
#include "runner/run_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/strings.h"
#include "vrelconfig/layout.h"

namespace runner {
namespace {

base::Error pathError(std::string_view op, const std::string& path, int code) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, std::strerror(code)));
}

// The holder's pid as the file says it; blank when it says nothing usable yet.
std::string holderPid(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return "";
  std::string_view s = base::TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  // Ten digits are enough for any positive 32-bit pid (at most 2147483647); anything longer or not
  // purely digits is kept out of the message.
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return "";
  }
  return std::string(s);
}

}  // namespace

RunLock::~RunLock() { Release(); }

RunLock::RunLock(RunLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    // Without this the lock held so far would stay taken, with no object left to release it.
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void RunLock::Release() {
  if (fd_ < 0) return;
  // The member is cleared first, so the destructor does nothing after an explicit Release and
  // cannot close a reused descriptor number.
  int fd = std::exchange(fd_, -1);
  // The pid goes first, so that a runner starting right now does not name a process that ended.
  (void)!::ftruncate(fd, 0);
  (void)::flock(fd, LOCK_UN);
  ::close(fd);
}

std::string RunLockPath(std::string_view dir) { return vrelconfig::RunLockFile(dir); }

base::Result<RunLock> AcquireRunLock(std::string_view dir) {
  std::string path = RunLockPath(dir);
  std::string parent = vrelconfig::WorktreeStateDir(dir);
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(pathError("mkdir", parent, errno));
  }
  // Never follow a link planted in a cloned repository's .vrel/.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(pathError("open", path, errno));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    // Saved at once, because the calls below may overwrite errno.
    int code = errno;
    if (code == EWOULDBLOCK) {
      std::string pid = holderPid(fd);
      ::close(fd);
      std::string who = pid.empty() ? "another `vrel run`" : "another `vrel run` (pid " + pid + ")";
      return base::Fail(fmt::format(
          "{} is already running in {}; stop it before starting another here", who, dir));
    }
    ::close(fd);
    return base::Fail(pathError("lock", path, code));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first clears a longer pid left by a crash: "12\n" written over "4567\n" would leave
  // "12\n7\n", which holderPid rejects.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    int code = errno;
    ::close(fd);
    return base::Fail(pathError("write", path, code));
  }
  return RunLock(fd);
}

base::Result<RunLock> ExcludeRunner(std::string_view dir, std::string_view doing) {
  std::string path = RunLockPath(dir);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Success without a lock: held() is false on this result.
    if (errno == ENOENT) return RunLock();
    return base::Fail(pathError("open", path, errno));
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return RunLock(fd);
    if (errno == EINTR) continue;
    int code = errno;
    std::string pid = code == EWOULDBLOCK ? holderPid(fd) : "";
    ::close(fd);
    if (code != EWOULDBLOCK) return base::Fail(pathError("lock", path, code));
    std::string who = pid.empty() ? "`vrel run`" : "`vrel run` (pid " + pid + ")";
    return base::Fail(fmt::format("{} is running in {}; stop it before {}", who, dir, doing));
  }
}

}  // namespace runner
