// The registry client's own helper for deployment base URLs. Include from
// vrelid/registry/*.cpp only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelid {

// A deployment's base URL, trimmed, with one trailing "/" of its path and any query and
// fragment removed.
base::Result<std::string> cleanDiscoveryBaseURL(std::string_view base_url);

}  // namespace vrelid
