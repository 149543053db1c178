#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include "base/fs.h"
#include "base/kill_point.h"

namespace base {
namespace {

base::Result<void> writeAll(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathErrorOf("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

constexpr std::string_view kTempPrefix = ".tmp.";
// A temporary file whose writer is gone is removed once it is this old: the writer's process
// id could belong to another process namespace, where "gone" cannot be told.
constexpr time_t kDeadWriterAge = 10;
// Any temporary file this old is left over, whoever wrote it: a write takes far less.
constexpr time_t kAbandonedAge = 15 * 60;

bool mkstempSuffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// Whether `name` is a temporary file of this writer: ".tmp.<pid>.<random>", or an older
// writer's ".tmp.<random>" (six letters or digits each); `*pid` is 0 for the older form.
bool tempName(std::string_view name, pid_t* pid) {
  if (!name.starts_with(kTempPrefix)) return false;
  name.remove_prefix(kTempPrefix.size());
  *pid = 0;
  if (mkstempSuffix(name)) return true;
  size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || !mkstempSuffix(name.substr(dot + 1))) {
    return false;
  }
  long value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dot, value);
  if (ec != std::errc() || end != name.data() + dot || value <= 0) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

// Whether the entry is one a writer makes as its temporary: a file, or a link (the replacement
// of a link is made as a link and renamed over it).
bool tempKind(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode); }

// Removes the temporary entries that writers killed part-way left in the directory `d`: those
// of a process that no longer runs, after a short while, and any left for many minutes. A live
// writer's entry (this process's own included) is never touched. Best effort: failures are
// ignored. `d` is closed.
void removeStaleTempsIn(DIR* d) {
  if (d == nullptr) return;
  const time_t now = ::time(nullptr);
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    if (!tempName(e->d_name, &pid)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!tempKind(st)) continue;
    const time_t age = now - st.st_mtime;
    bool stale = age >= kAbandonedAge;
    if (!stale) {
      stale =
          pid > 0 && pid != self && age >= kDeadWriterAge && ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    if (stale) (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Once per directory and process: a long-running process writes the same state files again and
// again, and what a killed writer left does not come back.
bool firstSweepOf(const std::string& key) {
  static std::mutex swept_mu;
  static std::set<std::string> swept;
  std::lock_guard lock(swept_mu);
  return swept.insert(key).second;
}

void removeStaleTemps(const std::string& dir) {
  if (!firstSweepOf(dir)) return;
  removeStaleTempsIn(::opendir(dir.c_str()));
}

}  // namespace

void RemoveStaleTempsAt(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (!firstSweepOf("@" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino))) return;
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  removeStaleTempsIn(d);
}

void RemoveTempsOfEndedWriters(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    if (!tempName(e->d_name, &pid) || pid <= 0 || pid == self) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!tempKind(st)) continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

base::Result<void> atomicWriteFileMode(const std::string& path, std::string_view data, mode_t mode,
                                       FileSync sync) {
  std::string dir = DirName(path);
  TRY(MkdirAll(dir, 0700));

  removeStaleTemps(dir);
  // The writer's process id in the name tells a later writer whether this file is still live.
  std::string tmp =
      (dir == "/" ? std::string() : dir) + "/.tmp." + std::to_string(::getpid()) + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(PathErrorOf("open", (dir == "/" ? std::string() : dir) + "/.tmp.*", errno));
  }

  auto fail = [&](base::Error err) -> base::Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(err));
  };

  // mkstemp creates the file 0600; set the requested mode explicitly so the result does not
  // depend on the umask.
  if (::fchmod(fd, mode) != 0) return fail(PathErrorOf("chmod", tmp, errno));
  if (auto w = writeAll(fd, tmp, data); !w) return fail(w.error());
  if (sync != FileSync::kNoSync && ::fsync(fd) != 0) return fail(PathErrorOf("sync", tmp, errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(PathErrorOf("close", tmp, errno));
  KillPoint("replace " + path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(PathErrorOf("rename", tmp, errno, path));
  }
  if (sync == FileSync::kSyncWithDir) {
    std::string d = dir.empty() ? std::string(".") : dir;
    int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return base::Fail(PathErrorOf("open", d, errno));
    int synced = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    if (synced != 0) return base::Fail(PathErrorOf("sync", d, err));
  }
  return {};
}

}  // namespace base
