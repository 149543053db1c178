// The small address rules behind signing and conversation targets. Include from telvo/*.cpp
// only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrelid {
class Client;
}

namespace telvo {

// True when the trimmed text contains "/" or "~".
bool isRoutableAddressTarget(std::string_view text);

// Trims the entries, drops blank ones and the first entry equal (case-insensitively) to any
// non-blank self identifier; later matches stay.
std::vector<std::string> removeOneSelfIdentifier(const std::vector<std::string>& entries,
                                                 const std::vector<std::string>& self_ids);

// The entries trimmed, blank ones dropped, sorted bytewise and joined with ",".
std::string deterministicTargetList(const std::vector<std::string>& entries);

// The part of the own address before the first "/"; "" when there is none or it is empty.
std::string namespaceSlug(const vrelid::Client& client);

}  // namespace telvo
