// One reader of a worktree's messages at a time. Listing, showing, logging and acknowledging
// mail are one step for the worktree's identity: two readers in one worktree (an agent's
// command and a person's, or a dozen scripts) must never both take the same unread message.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/file_lock.h"

namespace workspace {

// How long a reader waits for another reader of the same worktree before it gives up.
inline constexpr std::chrono::seconds kReaderLockWait{10};

// Takes the worktree's reader lock (.vrel/reader.lock under `working_dir`), waiting up to
// `wait` while another reader holds it. nullopt: another reader kept it all that time (or the
// context ended). A lock that is not held: the directory has no worktree state to lock, and the
// reader goes on alone.
base::Result<std::optional<base::FileLock>> LockWorktreeReader(
    const base::Context& ctx, std::string_view working_dir,
    std::chrono::milliseconds wait = kReaderLockWait);

}  // namespace workspace
