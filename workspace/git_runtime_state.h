// Keeping the per-worktree runtime folder `.vrel/` out of version control: the git exclude
// entry written once, and the refusal to create a new worktree while `.vrel` is tracked. All git
// work runs the `git` program; nothing here reads git's own files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace workspace {

// The top level of the git checkout holding `dir`, as git confirms it (base/git.h).
base::Result<std::string> CurrentGitWorktreeRootFromDir(std::string_view dir);
// The directory a command run in `dir` works for: `dir` itself when its `.vrel/` holds a binding
// or identity, else the nearest such directory above it up to the root of its git worktree; `dir`
// when there is none (outside git, or nothing bound).
std::string BoundDirFrom(std::string_view dir);
// `git rev-parse --git-path <rel>` in the checkout at `root`, joined to the root when relative.
base::Result<std::string> GitPath(std::string_view root, std::string_view rel);
// Appends `block` to the exclude file of the checkout at `root` unless `covered` finds its entry
// in the file's text already. The file is read and written from git's own directory without
// following a link out of it (base/repo_write.h): a linked `info` or `info/exclude` is refused
// naming the file, and nothing outside is read or written.
base::Result<void> EnsureGitExcludeEntry(std::string_view root,
                                         const std::function<bool(std::string_view)>& covered,
                                         std::string_view block);
// Whether an exclude file's text already covers `.vrel/`.
bool HasTelvoRuntimeExclude(std::string_view content);
// Adds the `.vrel/` entry to the worktree's exclude file once; silent outside git.
base::Result<void> EnsureTelvoRuntimeGitIgnored(std::string_view dir);
// Tracked paths equal to ".vrel" or under ".vrel/", sorted.
base::Result<std::vector<std::string>> TrackedTelvoRuntimePaths(std::string_view dir);
// Exit-2 refusal with the fix text when anything under `.vrel` is tracked.
base::Result<void> EnsureTelvoRuntimeUntrackedForAddWorktree(std::string_view dir);
// Before init or connect writes keys into `<dir>/.vrel`: exit-2 refusals when `.vrel` is a
// symbolic link (keys would land wherever it points), when git tracks anything under it (a
// cloned repository's keys and certificates would be taken for this worktree's own), or when
// `<dir>` sits in a git checkout and git cannot say what it tracks.
base::Result<void> EnsureRuntimeDirOwnedForInit(std::string_view dir);

}  // namespace workspace
