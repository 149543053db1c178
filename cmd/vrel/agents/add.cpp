// `vrel agents add <responsibility>`.
#include "cmd/vrel/agents/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"

namespace vrelcli {

base::Result<void> RunAgentsAdd(App&, const AgentsFlags&, Invocation&) {
  return base::Fail("agents add: not available");
}
base::Result<void> RunAgentsAddWorktree(App&, const AgentsFlags&, Invocation&) {
  return base::Fail("agents add-worktree: not available");
}
base::Result<void> RunAgentsRemove(App&, const AgentsFlags&, Invocation&) {
  return base::Fail("agents remove: not available");
}

}  // namespace vrelcli
