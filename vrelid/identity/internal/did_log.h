// The identity log's own helpers. Include from vrelid/identity/*.cpp only.
#pragma once

#include <string>
#include <string_view>

namespace vrelid {

// {"current_did_key":...,"did_vrel":...}, the text stableIdentityStateHash hashes.
std::string canonicalStateJSON(std::string_view did_vrel, std::string_view did_key);

// True when the trimmed text is non-empty and holds only 0-9 and a-f.
bool isLowerHex(std::string_view s);

}  // namespace vrelid
