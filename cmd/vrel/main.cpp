// The `vrel` program: runs the command tree over the process arguments.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/prefault.h"
#include "cmd/vrel/families.h"
#include "cmd/vrel/frame/app.h"

namespace {

// Before every other static initialiser: most commands run for a few milliseconds, and mapping
// their pages in bulk saves a fault per page where faults are dear. A quarter MiB of heap covers
// a typical command's first allocations (zeroing more costs `vrel version` more than it saves);
// a larger heap faults in the rest as usual.
__attribute__((constructor(101))) void prefaultProgram() { base::PrefaultProgram(256 << 10); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vrelcli::App app;
  std::exit(vrelcli::Execute(app, args, vrelcli::CommandFamilies()));
}
