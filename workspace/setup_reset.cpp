/*
 * Deletes the files that the layout gives the binding role from a directory's state folder, then
 * the folder itself if that emptied it.
 */
#include "workspace/setup_reset.h"

#include <fmt/format.h>

#include <filesystem>

#include "vrelconfig/layout.h"
#include "vrelconfig/runtime_tracking.h"

namespace workspace {

namespace fs = std::filesystem;

base::Result<std::vector<std::string>> ResetWorkspaceBinding(std::string_view dir) {
  // Through a link the files removed would be another directory's.
  TRY(vrelconfig::RefuseLinkedRuntimeDir(dir));
  std::vector<std::string> removed;
  for (const vrelconfig::LayoutEntry& e :
       vrelconfig::WorktreeEntriesWith(vrelconfig::kRoleBinding)) {
    fs::path p = vrelconfig::WorktreeStatePath(dir, e.name);
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as present and is
    // removed.
    if (!fs::exists(fs::symlink_status(p, ec))) continue;
    // remove returns false without an error when the file is already gone, so only a real error
    // stops the loop; files deleted before it stay deleted.
    if (!fs::remove(p, ec) && ec) {
      return base::Fail(fmt::format("remove {}: {}", p.string(), ec.message()));
    }
    removed.push_back(p.string());
  }
  if (removed.empty()) return removed;
  std::error_code ec;
  fs::path state = vrelconfig::WorktreeStateDir(dir);
  if (fs::is_empty(state, ec) && !ec) fs::remove(state, ec);
  return removed;
}

}  // namespace workspace
