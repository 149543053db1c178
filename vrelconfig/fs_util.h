// Path forms and the "missing file" test shared by the state files of this package.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace vrelconfig {

// The path forms and the missing-file test are the tree's one set, in base/fs.h.
using base::CleanPath;
using base::DirName;
using base::ErrNotExist;
using base::IsNotExist;

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// True when the status of `path` can be read (it exists and is reachable).
bool StatOK(const std::string& path);

// The process's current working directory.
base::Result<std::string> CurrentDir();

}  // namespace vrelconfig
