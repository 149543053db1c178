/*
 * Joins paths, finds the working directory, and records a regular file's device, inode, size and
 * times so that a caller can tell whether and how recently it changed.
 */
#include "vrelconfig/fs_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "base/fs.h"
#include "vrelconfig/parsed_file.h"

namespace vrelconfig {

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(p);
  }
  if (joined.empty()) return {};
  return base::CleanPath(joined);
}

bool StatOK(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::string> CurrentDir() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return base::Fail(base::PathErrorOf("getwd", ".", errno));
    // ERANGE means the path did not fit, so the buffer doubles, from 4096 to 8192 and on, until it
    // does.
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace vrelconfig

namespace vrelconfig {

bool StatFileVersion(const std::string& path, FileVersion* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->size = st.st_size;
  out->mtime = st.st_mtim;
  out->ctime = st.st_ctim;
  return true;
}

namespace {
std::atomic<long long> g_recent_window_ns{2'000'000'000};
long long nanoseconds(const timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
}  // namespace

bool ChangedRecently(const FileVersion& v) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The later time counts, as a program can set mtime back while ctime then moves forward. With
  // the two-second window, a change at 10.0 s is recent at 11.5 s but not at 12.0 s; a time in the
  // future is recent too.
  long long latest = std::max(nanoseconds(v.mtime), nanoseconds(v.ctime));
  return latest + g_recent_window_ns.load() > nanoseconds(now);
}

void SetRecentChangeWindowForTest(std::chrono::nanoseconds window) {
  g_recent_window_ns.store(window.count());
}

}  // namespace vrelconfig
