#include <unistd.h>

#include <cstdio>

#include "base/std_fds.h"
#include "cmd/telvo-a2a-gw/program.h"
#include "gateway/memory.h"

int main(int argc, char** argv) {
  // No socket or file may take a closed descriptor 0-2 and receive what is printed.
  base::HoldStandardDescriptors();
  // Every request allocates a few kilobytes on whichever server thread takes it, and frees them
  // again at once: a thread's heap keeps that much rather than handing it back and faulting it
  // in again on the next request. Large blocks go back to the system when freed, so that what
  // a large request copied does not stay resident.
  gateway::TuneAllocator();
  int code = gwprog::Main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection threads that outlived the stop must not meet static destructors.
  _exit(code);
}
