// File helpers over the errors-as-values of base/files.h: missing-file tests, bounded reads,
// directories and lexical paths.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace base {

// A missing file reported without its path ("file does not exist"), as lookups of state files
// return it.
const base::Error& ErrNotExist();

// True when the error, or a cause of it, is ErrNotExist() or a PathError for a missing file or
// directory.
bool IsNotExist(const base::Error& err);

// The whole content of a regular file of at most `max_bytes` (see ReadRegularFile): a link to a
// device or a FIFO, or a huge file, is an error naming the path.
base::Result<std::string> ReadFile(const std::string& path, size_t max_bytes = kMaxStateFileBytes);

// Creates `dir` and any missing ancestors with `mode` (existing directories are left as they
// are); fails with "mkdir <path>: not a directory" when a component is a file.
base::Result<void> MkdirAll(const std::string& dir, mode_t mode);

// The shortest lexical form of a path: repeated separators, "." elements and "x/.." pairs
// removed; "" becomes ".". No file-system access.
std::string CleanPath(std::string_view path);

// The cleaned absolute form of directory `dir` (the current directory when blank), without a
// trailing separator; `dir` itself when it cannot be made absolute. No links are resolved.
std::string AbsoluteDir(std::string_view dir);

// All but the last element of a path, cleaned: "a/b" -> "a", "b" -> ".", "/b" -> "/",
// "a/./b/c" -> "a/b".
std::string DirName(std::string_view path);

}  // namespace base
