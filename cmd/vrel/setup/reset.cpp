// `vrel reset`: removes this directory's local workspace binding files.
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/setup/commands.h"
#include "vrelconfig/layout.h"

namespace vrelcli {

namespace {

namespace fs = std::filesystem;

// Removes the binding files only; keys, identity, team state and certificates stay.
base::Result<void> runReset(App& app) {
  std::string dir = TRY(WorkingDirOr(""));
  std::vector<std::string> removed;
  for (const vrelconfig::LayoutEntry& e :
       vrelconfig::WorktreeEntriesWith(vrelconfig::kRoleBinding)) {
    fs::path p = vrelconfig::WorktreeStatePath(dir, e.name);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) continue;
    if (!fs::remove(p, ec) && ec) {
      return base::Fail(fmt::format("remove {}: {}", p.string(), ec.message()));
    }
    removed.push_back(p.string());
  }
  if (removed.empty()) {
    app.Err().Write("No local .vrel binding found in current directory.\n");
    return {};
  }
  std::error_code ec;
  fs::path vrel = vrelconfig::WorktreeStateDir(dir);
  if (fs::is_empty(vrel, ec) && !ec) fs::remove(vrel, ec);
  for (const auto& p : removed) app.Err().Write(fmt::format("Removed {}\n", p));
  return {};
}

}  // namespace

void AddResetCommands(Command& root, App& app) {
  auto& reset =
      root.AddCommand("reset", "Remove the local workspace binding in the current directory");
  reset.group_id = "workspace";
  reset.long_help =
      "Removes the local .vrel/context and .vrel/workspace.yaml files in the current directory "
      "without mutating any server-side identity state.";
  reset.run = [&app](Invocation&) { return runReset(app); };
}

}  // namespace vrelcli
