// `vrel reset`: removes this directory's local workspace binding files.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/setup/commands.h"
#include "runner/run_lock.h"
#include "vrelconfig/layout.h"
#include "workspace/setup_reset.h"

namespace vrelcli {

namespace {

base::Result<void> runReset(App& app) {
  std::string dir = TRY(WorkingDirOr(""));
  // A runner would go on working, and acknowledging mail, in a directory no longer bound; held
  // until the files are gone so that none starts meanwhile.
  runner::RunLock no_runner = TRY(runner::ExcludeRunner(dir, "resetting this directory"));
  std::vector<std::string> removed = TRY(workspace::ResetWorkspaceBinding(dir));
  if (removed.empty()) {
    app.Err().Write(fmt::format("No local {} binding found in current directory.\n",
                                vrelconfig::kStateDirName));
    return {};
  }
  for (const auto& p : removed) app.Err().Write(fmt::format("Removed {}\n", p));
  return {};
}

}  // namespace

void AddResetCommands(Command& root, App& app) {
  auto& reset =
      root.AddCommand("reset", "Remove the local workspace binding in the current directory");
  reset.group_id = "workspace";
  reset.long_help = fmt::format(
      "Removes the local {} and {} files in the current directory without mutating any "
      "server-side identity state.",
      vrelconfig::WorktreeDisplayPath(vrelconfig::kContextFileName),
      vrelconfig::WorktreeDisplayPath(vrelconfig::kWorkspaceFileName));
  reset.run = [&app](Invocation&) { return runReset(app); };
}

}  // namespace vrelcli
