// Reading local files that someone else may have placed: state and key files under `.vrel/`, the
// user's own stores, a cloned repository's settings. A link to /dev/zero or a FIFO there must not
// make a command read until memory runs out or wait forever, so these reads accept only a regular
// file and stop at a size bound. File-system errors are values carrying the errno, so callers can
// tell a missing file from other failures.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

struct PathError {
  std::string op;  // "open", "read", "mkdir", "rename", ...
  std::string path;
  std::string new_path;  // the target of a rename, else empty
  int code = 0;          // errno

  std::string Message() const;
};

// A base::Error carrying a PathError detail: "open /x/y: permission denied".
Error PathErrorOf(std::string op, std::string path, int code, std::string new_path = {});

// The errno text in lower case ("no such file or directory").
std::string ErrnoText(int code);

// The bound for state, key and configuration files: far above any real one (a large pin store
// or team list is a few hundred KiB), far below what would hurt.
inline constexpr size_t kMaxStateFileBytes = size_t{16} << 20;

// The whole content of the regular file at `path` (links are followed), at most `max_bytes`.
// Anything else (a device, a FIFO, a socket) fails with "read <path>: not a regular file", a
// directory with "read <path>: is a directory", a longer file with "read <path>: file is larger
// than <max_bytes> bytes"; opening never blocks.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes = kMaxStateFileBytes);
// ReadRegularFile of a file already opened as `fd` (named `path` in errors); closes `fd`.
Result<std::string> ReadOpenedRegularFile(int fd, const std::string& path, size_t max_bytes);

}  // namespace base
