// The team roles bundle as a user writes it: a JSON object with a "roles" map (and optional
// "adapters"), or a list of role objects each carrying its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "telvo/team_config.h"

namespace vrelcli {

// Every refusal begins with "invalid roles bundle JSON: ".
base::Result<telvo::TeamRolesBundle> ParseRolesBundle(std::string_view document);

// One line of a version history (roles or instructions):
// "v<version>\t<active|inactive>\t<created_at>\t<id>[\t<created by>]\n".
std::string FormatVersionHistoryLine(int64_t version, bool active, std::string_view created_at,
                                     std::string_view id,
                                     const std::optional<std::string>& created_by);

}  // namespace vrelcli
