#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "base/std_fds.h"
#include "cmd/telvo-a2a-gw/program.h"

int main(int argc, char** argv) {
  // No socket or file may take a closed descriptor 0-2 and receive what is printed.
  base::HoldStandardDescriptors();
  // Every request allocates a few kilobytes on whichever server thread takes it, and frees them
  // again at once. By default the allocator hands a thread's free top of heap back to the system
  // as soon as it passes 128 KiB and takes it back (a page fault per page) on the next request;
  // a server keeps that much.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  int code = gwprog::Main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection threads that outlived the stop must not meet static destructors.
  _exit(code);
}
