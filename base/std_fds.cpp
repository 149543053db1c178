#include "base/std_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace base {

namespace {

std::atomic<bool> held{false};
std::atomic<bool> stdout_closed{false};

}  // namespace

void HoldStandardDescriptors() {
  if (held.exchange(true)) return;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) stdout_closed = true;
    // The lowest free number is taken, and every lower one is open already: this is `fd`.
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      // Not expected; a descriptor that cannot be placed leaves the number to the kernel.
      (void)::dup2(opened, fd);
      (void)::close(opened);
    }
  }
}

bool StdoutClosedAtStart() { return stdout_closed; }

}  // namespace base
