// File-system errors as values. The message reads like "open /x/y: permission denied"; the
// errno stays available to callers that need to tell a missing file from other failures.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace vrelid {

// The error type and its helpers live in base so that its bounded file reads report the same way.
using base::ErrnoText;
using base::PathError;
using base::PathErrorOf;

// A missing file reported without its path ("file does not exist"), as lookups of state files
// return it.
const base::Error& ErrNotExist();

// True when the error, or a cause of it, is ErrNotExist() or a PathError for a missing file or
// directory.
bool IsNotExist(const base::Error& err);

// The whole content of a regular file of at most `max_bytes` (see base::ReadRegularFile): a link
// to a device or a FIFO, or a huge file, is an error naming the path.
base::Result<std::string> ReadFile(const std::string& path,
                                   size_t max_bytes = base::kMaxStateFileBytes);

// Creates `dir` and any missing ancestors with `mode` (existing directories are left as they
// are); fails with "mkdir <path>: not a directory" when a component is a file.
base::Result<void> MkdirAll(const std::string& dir, mode_t mode);

// The shortest lexical form of a path: repeated separators, "." elements and "x/.." pairs
// removed; "" becomes ".". No file-system access.
std::string CleanPath(std::string_view path);

// All but the last element of a path, cleaned: "a/b" -> "a", "b" -> ".", "/b" -> "/",
// "a/./b/c" -> "a/b".
std::string DirName(std::string_view path);

}  // namespace vrelid
