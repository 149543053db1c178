// The `vrel` program: runs the command tree over the process arguments.
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/vrel/families.h"
#include "cmd/vrel/frame/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vrelcli::App app;
  std::exit(vrelcli::Execute(app, args, vrelcli::CommandFamilies()));
}
