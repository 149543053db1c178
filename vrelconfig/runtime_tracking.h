// A worktree's runtime folder `.vrel/` is this worktree's own: keys, certificates and the
// workspace binding. A folder that came with a clone (tracked by git) or that leads elsewhere (a
// symbolic link) holds someone else's identity or sends writes outside the worktree, so every
// reader of a directory's runtime state refuses both, with the advice that fixes the repository.
// The check fails closed: inside a git checkout, a folder that git cannot vouch for (git missing,
// a repository git refuses to read) is refused as well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vrelconfig {

// Tracked paths equal to ".vrel" or under ".vrel/", sorted: `git ls-files` asked about the
// checkout holding `dir` only (base/git.h); an error when there is none or git cannot answer.
base::Result<std::vector<std::string>> TrackedRuntimePaths(std::string_view dir);

// The exit-2 refusal for tracked runtime files: `head`, the paths, why, the commands that untrack
// them while keeping the local files, and "Then re-run `<rerun>`." ("the command" when blank).
base::Error TrackedRuntimeRefusal(const std::vector<std::string>& paths, std::string_view head,
                                  std::string_view rerun);

// Exit-2 refusal when `<root>/.vrel` is a symbolic link.
base::Result<void> RefuseLinkedRuntimeDir(std::string_view root);

// What is known about the runtime folder of a directory.
struct RuntimeStateOwnership {
  enum class Kind {
    kAbsent,   // no `.vrel` entry: nothing to adopt
    kOwned,    // a directory of its own: outside any git checkout, or untracked by git
    kLinked,   // a symbolic link
    kTracked,  // git tracks files under it
    kUnknown,  // inside a git checkout, and git could not say what it tracks
  };
  Kind kind = Kind::kAbsent;
  std::string state_dir;             // <root>/.vrel
  std::vector<std::string> tracked;  // kTracked: the tracked paths
  std::string checkout;              // kUnknown: the directory that holds `.git`
  std::string git_error;             // kUnknown: what running git gave
  // The exit-2 refusal for kLinked, kTracked and kUnknown.
  base::Error Refusal(std::string_view rerun = "") const;
  bool Usable() const { return kind == Kind::kAbsent || kind == Kind::kOwned; }
};

// Examines `<root>/.vrel`. Git runs at most once per directory in a process, and not at all when
// no `.git` sits at or above the root (nothing can be tracked there). `before_create` asks git
// afresh, even when there is no `.vrel` yet (before a command creates it).
RuntimeStateOwnership ExamineRuntimeState(std::string_view root, bool before_create = false);

// The gate every reader of a directory's runtime state passes (the identity, the workspace
// binding, the team state, the team certificates, selection): the exit-2 refusal unless
// ExamineRuntimeState finds the folder absent or owned.
base::Result<void> EnsureRuntimeStateOwned(std::string_view root);
// The same for a state file given by its path: when the file sits directly in a folder named
// `.vrel`, the gate of the directory holding that folder.
base::Result<void> EnsureRuntimeStateFileOwned(std::string_view path);

}  // namespace vrelconfig
