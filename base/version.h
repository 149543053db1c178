// Release versions as they are tagged, for the upgrade hint and `vrel upgrade`.
#pragma once

#include <string_view>

namespace base {

// A version as releases are tagged: "v" optional, a digit first, then at most 64 letters, digits,
// ".", "-" and "+". A tag from a release host that is not one is never shown or compared.
bool IsPlainVersion(std::string_view version);

}  // namespace base
