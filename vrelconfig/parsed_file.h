// State files read once per process. A command asks for the same file from several places
// (selection, the identity check, the client's certificate); each asks this cache, which
// parses the file the first time and afterwards hands out a copy of the record for as long as
// the file is unchanged: same device, inode, size, and modification and change times. Writes
// go through a temporary file and a rename, so a rewritten file always looks changed; the
// writers of this package forget their path all the same. Errors are never kept.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fs.h"

namespace vrelconfig {

// What identifies one version of a file.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileVersion& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The version of a regular file, or false when it cannot be read.
bool StatFileVersion(const std::string& path, FileVersion* out);
// Whether the file changed within the last two seconds by the system clock (or after now).
bool ChangedRecently(const FileVersion& version);
// The window of ChangedRecently; tests shorten it to nothing.
void SetRecentChangeWindowForTest(std::chrono::nanoseconds window);

template <class T>
class ParsedFileCache {
 public:
  // The record of `path` decoded by `decode` (text -> base::Result<T>), read and decoded only
  // when the file changed since the last call; read errors are those of base::ReadFile.
  template <class Decode>
  base::Result<T> Load(const std::string& path, Decode&& decode) {
    FileVersion before;
    bool known = StatFileVersion(path, &before);
    if (known) {
      std::lock_guard lock(mu_);
      auto it = entries_.find(path);
      if (it != entries_.end() && it->second.first == before) return it->second.second;
    }
    std::string data = TRY(base::ReadFile(path));
    T value = TRY(decode(std::string_view(data)));
    // Kept under the version seen before the read: a change during the read shows as a newer
    // version next time and is read again. A file changed just now is not kept at all: file
    // times advance in coarse steps, so a second change within the same step, to the same
    // size (and, after a rename, to a recycled inode), could look unchanged.
    if (known && !ChangedRecently(before)) {
      std::lock_guard lock(mu_);
      entries_[path] = {before, value};
    }
    return value;
  }

  void Forget(const std::string& path) {
    std::lock_guard lock(mu_);
    entries_.erase(path);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<FileVersion, T>> entries_;
};

}  // namespace vrelconfig
