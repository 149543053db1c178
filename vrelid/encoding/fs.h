// The file helpers of base/fs.h under the names the identity layer has always used.
#pragma once

#include "base/fs.h"

namespace vrelid {

using base::CleanPath;
using base::DirName;
using base::ErrNotExist;
using base::ErrnoText;
using base::IsNotExist;
using base::MkdirAll;
using base::PathError;
using base::PathErrorOf;
using base::ReadFile;

}  // namespace vrelid
