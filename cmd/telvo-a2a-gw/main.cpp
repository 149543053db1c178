#include <unistd.h>

#include <cstdio>

#include "cmd/telvo-a2a-gw/program.h"

int main(int argc, char** argv) {
  int code = gwprog::Main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection threads that outlived the stop must not meet static destructors.
  _exit(code);
}
