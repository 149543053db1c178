// Writing files inside a directory tree that someone else shaped: a cloned repository, an agents
// layout, an agent's home. Such a tree can carry a symbolic link where this program writes
// (`.gitignore` -> ~/.ssh/config, `agents` -> /etc, CLAUDE.md -> ~/.profile): every function
// here takes a trusted root directory and a path relative to it, and walks that path one
// component at a time from the root's descriptor (openat with O_NOFOLLOW), so no component is
// ever resolved by the kernel on its own.
//
// A link is followed only to a regular file that exists inside the root, outside every `.git`
// and every runtime folder `.vrel` (the root's own or an agent home's), or where it is the link
// CLAUDE.md -> AGENTS.md made here, whose target may not exist yet. A link in place of a folder
// on the way, a link out of the root (absolute, or through ".."), into runtime state or git, to
// a missing file or to anything but a regular file is refused with an error naming the file
// and the link, and nothing is read, written or created. A relative path that leaves the root
// by itself ("../x") is refused as well; a caller may name `.git` or `.vrel` itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/files.h"

namespace base {

// The refusal of a link that is not followed (out of the root, into runtime state or git, a
// folder, a missing or special file); every such error wraps it, so callers can test for it
// with Is().
const Error& ErrLinkLeavesRoot();

struct RootWriteOptions {
  // The mode of a file this call creates; an existing file keeps its own.
  mode_t mode = 0644;
  // Missing directories on the way are created (with mode 0777 less the umask, as other tools
  // create a project's folders); else a missing one is an error.
  bool make_dirs = false;
  FileSync sync = FileSync::kSync;
};

// Replaces the file `rel` under `root` atomically with `data`: a temporary file in the same
// directory, renamed over the target. An existing target keeps its mode; a link to a file inside
// the root has that file replaced and stays a link.
Result<void> WriteFileInRoot(const std::string& root, std::string_view rel, std::string_view data,
                             const RootWriteOptions& opts = {});

// Appends `data` to the regular file `rel` under `root` in one write, creating it when missing.
Result<void> AppendFileInRoot(const std::string& root, std::string_view rel, std::string_view data,
                              const RootWriteOptions& opts = {});

// The content of the regular file `rel` under `root`, at most `max_bytes`; a missing file (or a
// link inside the root to a missing file) is an error for which IsNotExist() holds.
Result<std::string> ReadFileInRoot(const std::string& root, std::string_view rel,
                                   size_t max_bytes = kMaxStateFileBytes);

// Removes the entry `rel` under `root` (a file or a link, never what a link points at); a
// missing entry is not an error. The folders on the way are walked as for a write.
Result<void> RemoveFileInRoot(const std::string& root, std::string_view rel);

// Creates (or replaces) the symbolic link `rel` under `root` pointing at `target`. An existing
// file or link of that name is replaced; a directory is an error.
Result<void> SymlinkInRoot(const std::string& root, std::string_view rel, std::string_view target,
                           const RootWriteOptions& opts = {});

// Creates the directory `rel` under `root` and any missing parents, with `mode` for those it
// creates.
Result<void> MkdirAllInRoot(const std::string& root, std::string_view rel, mode_t mode = 0777);

// `path` (absolute, or relative to the working directory) as a path relative to `root`, by
// their text alone; an error when it does not lie under `root`. For callers holding full paths.
Result<std::string> PathInRoot(const std::string& root, const std::string& path);

// Where `rel` under `root` leads with every link that stays inside followed: a relative path
// without links (as of now) or the refusal a write would give. The last element need not exist.
Result<std::string> ResolveInRoot(const std::string& root, std::string_view rel);

}  // namespace base
