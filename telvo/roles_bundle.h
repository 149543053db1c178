// The team roles bundle as a user writes it: a JSON object with a "roles" map (and optional
// "adapters"), or a list of role objects each carrying its name.
#pragma once

#include <string_view>

#include "base/error.h"
#include "telvo/team_config.h"

namespace telvo {

// Every refusal begins with "invalid roles bundle JSON: ".
base::Result<TeamRolesBundle> ParseRolesBundle(std::string_view document);

}  // namespace telvo
