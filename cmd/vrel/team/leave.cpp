// `vrel team leave`, `vrel id team leave`: a team membership removed from this worktree.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/fs_util.h"
#include "workspace/team_membership_verbs.h"

namespace vrelcli {

// LeaveTeam does the removal and its result drives the output, so the printed team id is the one
// it returned, not the text the user typed. An error from it ends the command before anything is
// printed.
base::Result<void> RunTeamLeave(App& app, std::string_view team_id) {
  std::string dir = TRY(vrelconfig::CurrentDir());
  workspace::TeamLeaveResult r = TRY(workspace::LeaveTeam(dir, team_id));
  PrintOutput(app,
              nlohmann::ordered_json{
                  {"status", "left"}, {"team_id", r.team_id}, {"active_team", r.active_team}},
              [&] {
                std::string text = fmt::format("Left team {}\n", SafeTerminalLine(r.team_id));
                if (!r.active_team.empty()) {
                  text += fmt::format("Active team: {}\n", SafeTerminalLine(r.active_team));
                }
                return text;
              });
  // A warning does not fail the command: the result has already been reported as left, so the text
  // goes to the error writer, apart from the result, and the command still succeeds.
  if (!r.warning.empty()) app.Err().Write("Warning: " + SafeTerminalLine(r.warning) + "\n");
  return {};
}

}  // namespace vrelcli
