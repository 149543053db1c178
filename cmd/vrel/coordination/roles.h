// Helpers shared by `vrel roles` and `vrel instructions`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrelcli {

// One line of a version history (roles or instructions):
// "v<version>\t<active|inactive>\t<created_at>\t<id>[\t<created by>]\n".
std::string FormatVersionHistoryLine(int64_t version, bool active, std::string_view created_at,
                                     std::string_view id,
                                     const std::optional<std::string>& created_by);

}  // namespace vrelcli
