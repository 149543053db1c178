// A worktree's runtime folder `.vrel/` is this worktree's own: keys, certificates and the
// workspace binding. A folder that came with a clone (tracked by git) or that leads elsewhere (a
// symbolic link) holds someone else's identity or sends writes outside the worktree, so
// selection refuses both, with the advice that fixes the repository.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vrelconfig {

// Tracked paths equal to ".vrel" or under ".vrel/", sorted (`git -C <dir> ls-files`).
base::Result<std::vector<std::string>> TrackedRuntimePaths(std::string_view dir);

// The exit-2 refusal for tracked runtime files: `head`, the paths, why, the commands that untrack
// them while keeping the local files, and "Then re-run `<rerun>`." ("the command" when blank).
base::Error TrackedRuntimeRefusal(const std::vector<std::string>& paths, std::string_view head,
                                  std::string_view rerun);

// Exit-2 refusal when `<root>/.vrel` is a symbolic link.
base::Result<void> RefuseLinkedRuntimeDir(std::string_view root);

// Before a command uses the runtime folder of `root` (nothing to check when there is none):
// RefuseLinkedRuntimeDir, then the tracked
// check. The tracked check runs git at most once per root in a process, and not at all when no
// `.git` sits at or above the root (nothing can be tracked) or when git cannot answer.
base::Result<void> EnsureRuntimeStateOwned(std::string_view root);

}  // namespace vrelconfig
