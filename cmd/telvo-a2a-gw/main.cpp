#include <unistd.h>

#include <cstdio>

#include "base/std_fds.h"
#include "cmd/telvo-a2a-gw/program.h"
#include "gateway/memory.h"

int main(int argc, char** argv) {
  // No socket or file may take a closed descriptor 0-2 and receive what is printed.
  base::HoldStandardDescriptors();
  // Every request allocates on whichever server thread takes it, and frees again at once: a
  // thread's heap keeps that room for the next request rather than handing it back and faulting
  // it in again, however large the request. What the heaps keep free goes back to the system in
  // the background once the process's resident size has grown, so that what large requests
  // copied does not stay resident.
  gateway::TuneAllocator();
  int code = gwprog::Main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection threads that outlived the stop must not meet static destructors.
  _exit(code);
}
