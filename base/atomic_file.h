// Atomic replacement of a file: readers see either the old content or the whole new one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Creates the parent directory (and missing ancestors) with mode 0700, writes `data` to a
// temporary ".tmp.*" file beside `path`, sets `mode` on it (independent of the umask), syncs it
// and renames it over `path`. The temporary file is removed on failure. Errors are the file
// system's own (a PathError detail), not wrapped.
base::Result<void> atomicWriteFileMode(const std::string& path, std::string_view data, mode_t mode);

}  // namespace base
