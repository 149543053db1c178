// The names a message's sender and recipient go by wherever this program records or shows them:
// the most exact identity known (address, then stable id, then DID, then alias).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace workspace {

// First non-blank (trimmed) of address, stable id, DID, alias, fallback; "" when all are blank.
std::string PreferredIdentityDisplayLabel(std::string_view alias, std::string_view address,
                                          std::string_view stable_id, std::string_view did,
                                          std::string_view fallback);

// Trimmed, non-blank values without repeats (ignoring case), in first-seen order.
std::vector<std::string> UniqueIdentityDIDs(const std::vector<std::string>& values);

}  // namespace workspace
