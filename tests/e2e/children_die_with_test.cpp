// Compiled into every end-to-end test program: whatever its tests start (the stack, gateways,
// `vrel`, fakes) dies with the program, even one that aborts or is killed. A child left behind
// would hold the test runner's output pipe open for ever.
#include <signal.h>

#include "base/process.h"

namespace {

[[maybe_unused]] const bool kChildrenDieWithTheTest = [] {
  base::SetDefaultParentDeathSignal(SIGKILL);
  return true;
}();

}  // namespace
