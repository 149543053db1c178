// Path forms and the "missing file" test shared by the state files of this package.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelconfig {

// The shortest lexical form of a path: repeated separators, "." elements and "x/.." pairs
// removed; "" becomes ".". No file-system access.
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// The directory part of a cleaned path ("a/b" -> "a", "b" -> ".", "/b" -> "/").
std::string DirPath(std::string_view path);

// A missing file reported without its path ("file does not exist"), as the lookups of state
// files return it.
const base::Error& ErrNotExist();

// True for ErrNotExist and for any file-system error that reports a missing file.
bool IsNotExist(const base::Error& err);

// True when the status of `path` can be read (it exists and is reachable).
bool StatOK(const std::string& path);

// The process's current working directory.
base::Result<std::string> CurrentDir();

}  // namespace vrelconfig
