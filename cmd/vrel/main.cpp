// The `vrel` program: runs the command tree over the process arguments.
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/prefault.h"
#include "base/std_fds.h"
#include "cmd/vrel/families.h"
#include "cmd/vrel/frame/app.h"

namespace {

// Before every other static initialiser: most commands run for a few milliseconds, and mapping
// their pages in bulk saves a fault per page where faults are dear. A quarter MiB of heap covers
// a typical command's first allocations (zeroing more costs more than it saves); a larger heap
// faults in the rest as usual. `vrel version` prints one line and touches too few pages to win
// back the mapping, so it skips it. (The C library hands the program's arguments to start-up
// functions too.)
__attribute__((constructor(101))) void prefaultProgram(int argc, char** argv, char** /*envp*/) {
  // Before anything can open a file or a socket on a closed standard descriptor.
  base::HoldStandardDescriptors();
  if (argc == 2 && argv != nullptr && argv[1] != nullptr &&
      std::string_view(argv[1]) == "version") {
    return;
  }
  base::PrefaultProgram(256 << 10);
}

}  // namespace

int main(int argc, char** argv) {
  base::HoldStandardDescriptors();
  // A write past the file-size limit then fails with an error that the writer handles (an
  // append is cut back to its last whole record) instead of ending the program mid-write.
  // Children start with default handling again (base/process.cpp).
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  vrelcli::App app;
  std::exit(vrelcli::Execute(app, args, vrelcli::CommandFamilies()));
}
