// Moved to workspace/git_runtime_state; these names keep the commands that still use them building.
#pragma once

#include "workspace/git_runtime_state.h"

namespace vrelcli {

using workspace::AppendFile;
using workspace::CurrentGitWorktreeRootFromDir;
using workspace::EnsureRuntimeDirOwnedForInit;
using workspace::EnsureTelvoRuntimeGitIgnored;
using workspace::EnsureTelvoRuntimeUntrackedForAddWorktree;
using workspace::GitPath;
using workspace::HasTelvoRuntimeExclude;
using workspace::TrackedTelvoRuntimePaths;

}  // namespace vrelcli
