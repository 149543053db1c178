// `vrel id team remove-member` (and `vrel team remove`): a member's certificates revoked with the
// team key.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/fs_util.h"
#include "workspace/team_member_remove.h"

namespace vrelcli {

// Passes one member's removal to workspace::RemoveTeamMember and reports the team and member that
// come back. The command builder binds flags to one options struct, and its run callback hands
// RunTeamRemoveMember a copy, so the directory filled in there never reaches the struct the flags
// write to.
base::Result<void> RunTeamRemoveMember(App& app, workspace::TeamRemoveMemberOptions o) {
  // A failed directory lookup does not stop the removal: dir then keeps whatever the caller passed
  // in.
  if (auto dir = vrelconfig::CurrentDir()) o.dir = *dir;
  workspace::TeamRemoveMemberResult r = TRY(workspace::RemoveTeamMember(app.Ctx(), o));
  // Removing the same member twice succeeds and differs only in this status word.
  const char* status = r.already_removed ? "already removed" : "removed";
  PrintOutput(app,
              nlohmann::ordered_json{
                  {"status", status}, {"team_id", r.team_id}, {"member_address", r.member_address}},
              [&] {
                return TeamFieldLine("Status:", status) + TeamFieldLine("Team:", r.team_id) +
                       TeamFieldLine("Member:", r.member_address);
              });
  return {};
}

void AddIDTeamRemoveMemberCommand(Command& team, App& app) {
  auto* o = team.Make<workspace::TeamRemoveMemberOptions>();
  auto& remove = team.AddCommand("remove-member",
                                 "Protocol/admin: remove a member by revoking a team certificate");
  remove.Flags().String("team", &o->team, "Team name");
  remove.Flags().String("namespace", &o->ns, "Namespace domain");
  remove.Flags().String("member", &o->member,
                        "Member address (e.g. example.com/alice) or alias in the team");
  remove.Flags().String("registry", &o->registry, "Registry origin override");
  // The callback reads o after parsing, so the struct must live as long as the command.
  remove.run = [&app, o](Invocation&) { return RunTeamRemoveMember(app, *o); };
}

}  // namespace vrelcli
