// Following a paged listing of the service: every page, or as many as a caller wants.
#pragma once

#include "vrelid/service/pages.h"

namespace telvo::internal {

using vrelid::AllPages;
using vrelid::Append;
using vrelid::kMaxPages;

}  // namespace telvo::internal
