// File-system errors as values. The message reads like "open /x/y: permission denied"; the
// errno stays available to callers that need to tell a missing file from other failures.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct PathError {
  std::string op;  // "open", "read", "mkdir", "rename", ...
  std::string path;
  std::string new_path;  // the target of a rename, else empty
  int code = 0;          // errno

  std::string Message() const;
};

// A base::Error carrying a PathError detail.
base::Error PathErrorOf(std::string op, std::string path, int code, std::string new_path = {});

// The errno text in lower case ("no such file or directory").
std::string ErrnoText(int code);

// A missing file reported without its path ("file does not exist"), as lookups of state files
// return it.
const base::Error& ErrNotExist();

// True when the error, or a cause of it, is ErrNotExist() or a PathError for a missing file or
// directory.
bool IsNotExist(const base::Error& err);

// The whole content of a file.
base::Result<std::string> ReadFile(const std::string& path);

// Creates `dir` and any missing ancestors with `mode` (existing directories are left as they
// are); fails with "mkdir <path>: not a directory" when a component is a file.
base::Result<void> MkdirAll(const std::string& dir, mode_t mode);

// The shortest lexical form of a path: repeated separators, "." elements and "x/.." pairs
// removed; "" becomes ".". No file-system access.
std::string CleanPath(std::string_view path);

// All but the last element of a path, cleaned: "a/b" -> "a", "b" -> ".", "/b" -> "/",
// "a/./b/c" -> "a/b".
std::string DirName(std::string_view path);

}  // namespace base
