// Changes to a layout's team.yaml made in its text: the user's comments, tags, quoting and order
// stay as they were, and only the entries a command adds or removes change.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "workspace/agent_team_template.h"

namespace workspace {

// `text` (a team.yaml) with the agents and roles of `want` it lacks appended at the end of their
// section and those `want` no longer has taken out, every other byte kept. A change of any other
// kind (a field of a kept agent or role, the team's name, naming or worktrees), a section written
// in flow style, or a result that would not read back as `want` is refused, naming it; nothing is
// then returned to write.
base::Result<std::string> EditTeamYAMLText(std::string_view text, const TeamBootstrapSpec& want);

}  // namespace workspace
