// `vrel team switch`, `vrel id team switch`: the active team of this worktree.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/team/commands.h"
#include "diagnostics/fix_handlers.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "workspace/git_runtime_state.h"
#include "workspace/team_membership_verbs.h"

namespace vrelcli {

namespace {

// A worktree whose teams.yaml is gone still has its binding and certificates: the file is made
// again from them, so that choosing the team is all the switch has to do.
base::Result<void> restoreMissingTeamsFile(App& app, const std::string& dir) {
  auto state = vrelconfig::LoadTeamState(dir);
  if (state || !vrelconfig::IsNotExist(state.error())) return {};
  auto ws = vrelconfig::LoadWorktreeWorkspaceFromDir(dir);
  if (!ws) return {};
  auto rebuilt = diagnostics::RebuildTeamStateFromBinding(ws->workspace, dir, "");
  if (rebuilt.state.memberships.empty()) return {};
  rebuilt.state.active_team = rebuilt.state.memberships.front().team_id;
  TRY(vrelconfig::SaveTeamState(dir, rebuilt.state));
  app.Err().Write(SafeTerminalLine(
                      fmt::format("Wrote {} again from {} and the certificates in {}/",
                                  vrelconfig::WorktreeDisplayPath(vrelconfig::kTeamsFileName),
                                  vrelconfig::WorktreeDisplayPath(vrelconfig::kWorkspaceFileName),
                                  vrelconfig::WorktreeDisplayPath(vrelconfig::kTeamCertsDirName))) +
                  "\n");
  return {};
}

}  // namespace

base::Result<void> RunTeamSwitch(App& app, std::string_view team_id) {
  std::string dir = workspace::BoundDirFrom(TRY(vrelconfig::CurrentDir()));
  TRY(restoreMissingTeamsFile(app, dir));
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
