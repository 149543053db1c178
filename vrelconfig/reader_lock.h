// The worktree's reader lock: every command that lists, shows, logs and acknowledges messages
// (mail and chat) in one worktree holds it for the whole of that sequence, so that two readers
// at once (an agent and a person, or parallel commands) never both act on one message. The
// second reader waits for the first and then finds nothing new.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/file_lock.h"

namespace vrelconfig {

// How long a reader waits for another to finish before giving up.
inline constexpr std::chrono::seconds kReaderLockWait{30};

// <root>/.vrel/reader.lock for the worktree that holds `dir`: `dir` itself when it holds
// `.vrel/` state, else the top of its git checkout, else `dir`.
std::string ReaderLockPath(std::string_view dir);

// The cause of LockReaders' error when another reader kept the lock for the whole wait.
const base::Error& ErrReadersBusy();

// Takes the reader lock of the worktree of `dir` ("" for the working directory), waiting at
// most `wait` (and no longer than the context); ErrReadersBusy when another reader kept it. A
// lock this process already holds waits too: take it once per command.
base::Result<base::FileLock> LockReaders(const base::Context& ctx, std::string_view dir = "",
                                         std::chrono::milliseconds wait = kReaderLockWait);

}  // namespace vrelconfig
