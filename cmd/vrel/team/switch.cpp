// `vrel team switch`, `vrel id team switch`: the active team of this worktree.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/fs_util.h"
#include "workspace/team_membership_verbs.h"

namespace vrelcli {

base::Result<void> RunTeamSwitch(App& app, std::string_view team_id) {
  std::string dir = TRY(vrelconfig::CurrentDir());
  workspace::TeamSwitchResult r = TRY(workspace::SwitchActiveTeam(dir, team_id));
  PrintOutput(
      app, nlohmann::ordered_json{{"status", r.status}, {"active_team", r.active_team}}, [&] {
        return r.status == "already_active"
                   ? fmt::format("Team {} is already active\n", SafeTerminalLine(r.active_team))
                   : fmt::format("Active team switched to {}\n", SafeTerminalLine(r.active_team));
      });
  if (!r.warning.empty()) app.Err().Write("Warning: " + SafeTerminalLine(r.warning) + "\n");
  return {};
}

}  // namespace vrelcli
