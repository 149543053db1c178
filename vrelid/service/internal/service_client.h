// The service client's own note on timed-out writes. Include from vrelid/service/*.cpp only.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vrelid {

// Adds the note that a state-changing request may have applied when `err` is a time-out and
// `method` is not GET, HEAD or OPTIONS; other errors pass unchanged.
base::Error decorateTimeoutError(std::string_view method, const base::Error& err);

}  // namespace vrelid
