// The folders that hold this program's state: a worktree's or an agent home's `.vrel`, the
// user's `~/.vrelid` and `~/.config/vrel`. Every entry in them is this program's, and nothing
// copied from elsewhere (a template, a cloned tree) may bring one along. Every guard and sweep
// that asks whether a folder is one of them asks here.
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kWorktreeStateDir = ".vrel";
inline constexpr std::string_view kRegistryStateDir = ".vrelid";
// ~/.config/vrel: the folder "vrel" inside ".config".
inline constexpr std::string_view kUserStateParentDir = ".config";
inline constexpr std::string_view kUserStateDir = "vrel";

// The three as paths from the folder holding them.
inline constexpr std::string_view kStateDirPaths[] = {".vrel", ".vrelid", ".config/vrel"};

// Whether `name` (one path part) is one of the folders; `parent` is the part before it (for
// .config/vrel). The names kept inside them (run.json, context, signing.key) are not: elsewhere
// they are ordinary content.
inline bool IsStateDirName(std::string_view parent, std::string_view name) {
  if (name == kWorktreeStateDir || name == kRegistryStateDir) return true;
  return parent == kUserStateParentDir && name == kUserStateDir;
}

// Whether one of the parts of the "/"-separated `path` is one of the folders.
inline bool PathInStateDir(std::string_view path) {
  std::string_view prev;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (IsStateDirName(prev, part)) return true;
    if (!part.empty()) prev = part;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace base
