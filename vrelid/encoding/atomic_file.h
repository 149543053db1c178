// Atomic file replacement (base/atomic_file.h) under the name the identity layer has always used.
#pragma once

#include "base/atomic_file.h"

namespace vrelid {

using base::atomicWriteFileMode;

}  // namespace vrelid
