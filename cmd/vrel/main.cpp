// The `vrel` program: runs the command tree over the process arguments.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/prefault.h"
#include "cmd/vrel/families.h"
#include "cmd/vrel/frame/app.h"

namespace {

// Before every other static initialiser: most commands run for a few milliseconds, and mapping
// their pages in bulk saves a fault per page where faults are dear. One MiB of heap covers a
// typical command; a larger one faults in the rest as usual.
__attribute__((constructor(101))) void prefaultProgram() { base::PrefaultProgram(1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vrelcli::App app;
  std::exit(vrelcli::Execute(app, args, vrelcli::CommandFamilies()));
}
