// The /proc stat line of a process, read for tests that watch processes come and go.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace testsupport {

// The text of /proc/<pid>/stat, or "" when the process is gone, also when it ends while the
// file is read (a read of an ended process's file fails with ESRCH, which a stream would throw).
inline std::string ProcStat(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Alive and not a zombie.
inline bool IsRunning(pid_t pid) {
  std::string text = ProcStat(pid);
  return !text.empty() && text.find(") Z ") == std::string::npos;
}

}  // namespace testsupport
