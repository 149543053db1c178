#include "base/std_fds.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace base {
namespace {

// Runs `child` in a forked process whose descriptors in `closed` are closed first; its exit
// code (0: every check held).
int inChildWithClosed(const std::vector<int>& closed, int (*child)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : closed) ::close(fd);
    ::_exit(child());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

bool isDevNull(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
         minor(st.st_rdev) == 3;
}

// Every combination of closed standard descriptors: afterwards each of 0-2 is open, the closed
// ones on /dev/null, and the next socket gets a number above them. Only a closed descriptor 1 is
// remembered as a closed standard output.
TEST(StdFdsTest, ClosedStandardDescriptorsAreHeldBeforeASocketCanTakeThem) {
  for (int mask = 0; mask < 8; ++mask) {
    SCOPED_TRACE(mask);
    std::vector<int> closed;
    for (int fd = 0; fd <= 2; ++fd) {
      if (mask & (1 << fd)) closed.push_back(fd);
    }
    static int current_mask;
    current_mask = mask;
    int code = inChildWithClosed(closed, [] {
      HoldStandardDescriptors();
      HoldStandardDescriptors();  // a second call changes nothing
      for (int fd = 0; fd <= 2; ++fd) {
        if ((current_mask & (1 << fd)) && !isDevNull(fd)) return 10 + fd;
      }
      int sock = ::socket(AF_INET, SOCK_STREAM, 0);
      if (sock <= 2) return 20;
      if (StdoutClosedAtStart() != ((current_mask & 2) != 0)) return 30;
      return 0;
    });
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
}  // namespace base
