// The git directory of a linked git worktree, which the agent program must be allowed to use
// when it runs in such a worktree.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace runner {

// For a directory whose ".git" is a file ("gitdir: <path>"), the cleaned git directory it
// names (a relative path is taken from `dir`). Empty for a blank dir, a missing ".git" or an
// ordinary repository (".git" a directory).
base::Result<std::string> DetectWorktreeGitDir(std::string_view dir);

}  // namespace runner
