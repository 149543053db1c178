// Atomic replacement of a file: readers see either the old content or the whole new one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Whether a replacement waits for the new content to reach the disk before it takes the old
// one's place. Without the wait the replacement is still whole for every reader and over a
// killed process; only a crash of the machine right after may leave the old content.
// kSyncWithDir also waits for the directory entry, for a file (a key) whose loss after the
// machine crashes cannot be repaired because something outside already holds its counterpart.
enum class FileSync { kSync, kNoSync, kSyncWithDir };

// Creates the parent directory (and missing ancestors) with mode 0700, writes `data` to a
// temporary file beside `path` (named by TempName), sets `mode` on it (independent of the umask),
// syncs it (unless told not to) and renames it over `path`. The temporary file is removed on
// failure. Temporary files that killed writers left in the directory are removed first: those
// of a process that no longer runs (after ten seconds) and any older than fifteen minutes.
// Errors are the file system's own (a PathError detail), not wrapped.
base::Result<void> atomicWriteFileMode(const std::string& path, std::string_view data, mode_t mode,
                                       FileSync sync = FileSync::kSync);

// A new name for a temporary entry beside a target: ".vrel-tmp.<pid>.<12 letters or digits>",
// with this process's id. Every writer of this program names its temporaries so; a sweep
// removes nothing of another name (but the form of earlier versions, ".tmp.<pid>.<six>" and
// ".tmp.<six>", inside this program's state folders ".vrel", ".vrelid" and ".config/vrel").
std::string TempName();

// Whether `name` is exactly of TempName's form; `*pid` is its writer's process id.
bool IsTempName(std::string_view name, pid_t* pid);

// Whether the entry `name` in the directory `dir` is a temporary file or link of this program
// (by the rule above) whose writer no longer runs; this process's own never is.
bool IsTempOfEndedWriter(const std::string& dir, std::string_view name);

// Removes at once the temporary files in `dir` whose writer no longer runs (those naming their
// writer only). For a caller that holds the lock of everything written in `dir` and so knows
// that no writer of another process namespace can be at work there.
void RemoveTempsOfEndedWriters(const std::string& dir);

// The same sweep as the atomic writer's, of the directory open at `dir_fd` (a file or link
// replaced inside a repository is made as such a temporary entry beside it), of this program's
// own form only: once per directory and process, best effort.
void RemoveStaleTempsAt(int dir_fd);

}  // namespace base
