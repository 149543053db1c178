#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include "base/fs.h"
#include "base/kill_point.h"
#include "base/state_dirs.h"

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

// Every temporary entry this program makes is named ".vrel-tmp.<pid>.<random>": the prefix is
// this program's own, the writer's process id says whether the entry is still live, and the
// random part has an exact length and alphabet, so no file of the user's takes this form by
// accident and a sweep never removes one.
constexpr std::string_view kTempPrefix = ".vrel-tmp.";
constexpr size_t kTempRandomLen = 12;
constexpr char kTempAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The form earlier versions made: ".tmp.<pid>.<six>" and, before that, ".tmp.<six>". A user's
// file may carry it too, so it is swept only inside this program's own state folders.
constexpr std::string_view kLegacyTempPrefix = ".tmp.";
constexpr size_t kLegacyRandomLen = 6;
// A temporary file whose writer is gone is removed once it is this old: the writer's process
// id could belong to another process namespace, where "gone" cannot be told.
constexpr time_t kDeadWriterAge = 10;
// Any temporary file this old is left over, whoever wrote it: a write takes far less.
constexpr time_t kAbandonedAge = 15 * 60;

bool alnumOfLength(std::string_view s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// A process id as written in a temporary name: decimal, no sign, no leading zero, positive.
bool parsePid(std::string_view s, pid_t* pid) {
  if (s.empty() || s.size() > 10 || s[0] == '0') return false;
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value <= 0 || value > INT_MAX) {
    return false;
  }
  *pid = static_cast<pid_t>(value);
  return true;
}

// "<pid>.<random of `len`>" after a prefix.
bool pidAndRandom(std::string_view rest, size_t len, pid_t* pid) {
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  return alnumOfLength(rest.substr(dot + 1), len) && parsePid(rest.substr(0, dot), pid);
}

// Whether `name` is a temporary of an earlier version: ".tmp.<pid>.<six>" or ".tmp.<six>"
// (`*pid` 0 for the latter).
bool legacyTempName(std::string_view name, pid_t* pid) {
  if (!name.starts_with(kLegacyTempPrefix)) return false;
  name.remove_prefix(kLegacyTempPrefix.size());
  *pid = 0;
  if (alnumOfLength(name, kLegacyRandomLen)) return true;
  return pidAndRandom(name, kLegacyRandomLen, pid);
}

// Whether `name` in `dir` is a temporary this program made: its own form anywhere, the earlier
// form only inside its state folders (an empty `dir`: nowhere).
bool tempName(std::string_view dir, std::string_view name, pid_t* pid) {
  if (IsTempName(name, pid)) return true;
  return !dir.empty() && PathInStateDir(dir) && legacyTempName(name, pid);
}

// Whether the entry is one a writer makes as its temporary: a file, or a link (the replacement
// of a link is made as a link and renamed over it).
bool tempKind(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode); }

// Removes the temporary entries that writers killed part-way left in the directory `d`: those
// of a process that no longer runs, after a short while, and any left for many minutes. A live
// writer's entry (this process's own included) is never touched. Best effort: failures are
// ignored. `d` is closed. `dir` names the directory when known: the earlier versions' form is
// swept only inside state folders.
void removeStaleTempsIn(DIR* d, std::string_view dir) {
  if (d == nullptr) return;
  const time_t now = ::time(nullptr);
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    if (!tempName(dir, e->d_name, &pid)) continue;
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
  removeStaleTempsIn(::opendir(dir.c_str()), dir);
}

}  // namespace

void RemoveStaleTempsAt(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Formatted, not `"@" + std::to_string(...)`: GCC 12 at -O3 warns falsely (-Wrestrict) on it.
  if (!firstSweepOf(fmt::format("@{}:{}", st.st_dev, st.st_ino))) return;
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  // A directory inside a repository: only this program's own form is swept there.
  removeStaleTempsIn(d, {});
}

std::string TempName() {
  static std::atomic<unsigned> counter{0};
  unsigned char raw[kTempRandomLen] = {};
  if (::getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
    // No randomness at hand: a counter still gives each attempt its own name, and the writer's
    // exclusive create refuses a name that exists.
    unsigned v = counter++ ^ static_cast<unsigned>(::time(nullptr));
    for (auto& b : raw) {
      b = static_cast<unsigned char>(v >> 24);
      v = v * 2654435761u + 1;
    }
  }
  std::string out = std::string(kTempPrefix) + std::to_string(::getpid()) + ".";
  for (unsigned char b : raw) out += kTempAlphabet[b % (sizeof kTempAlphabet - 1)];
  return out;
}

bool IsTempName(std::string_view name, pid_t* pid) {
  if (!name.starts_with(kTempPrefix)) return false;
  return pidAndRandom(name.substr(kTempPrefix.size()), kTempRandomLen, pid);
}

bool IsTempOfEndedWriter(const std::string& dir, std::string_view name) {
  pid_t pid = 0;
  if (!tempName(dir, name, &pid) || pid <= 0 || pid == ::getpid()) return false;
  struct stat st {};
  const std::string path = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
  if (::lstat(path.c_str(), &st) != 0 || !tempKind(st)) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void RemoveTempsOfEndedWriters(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (IsTempOfEndedWriter(dir, e->d_name)) (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

base::Result<void> atomicWriteFileMode(const std::string& path, std::string_view data, mode_t mode,
                                       FileSync sync) {
  std::string dir = DirName(path);
  TRY(MkdirAll(dir, 0700));

  removeStaleTemps(dir);
  const std::string prefix = dir == "/" ? std::string() : dir;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = prefix + "/" + TempName();
    // Created 0600, like mkstemp's files; the requested mode is set below.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) {
      return base::Fail(PathErrorOf("open", prefix + "/" + std::string(kTempPrefix) + "*", errno));
    }
  }

  auto fail = [&](base::Error err) -> base::Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(err));
  };

  // Set the requested mode explicitly so the result does not depend on the umask.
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
