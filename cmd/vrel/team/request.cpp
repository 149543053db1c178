// `vrel id team request`: the add-member command the team owner runs to admit this identity.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/shell_quote.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/fs_util.h"
#include "workspace/team_request.h"

namespace vrelcli {

// Builds a membership request from the current directory and prints the shell command that would
// admit this identity, without running it. Flags fill the options struct, and the callback adds
// the directory before BuildTeamRequest reads it.
void AddIDTeamRequestCommand(Command& team, App& app) {
  auto* o = team.Make<workspace::TeamRequestOptions>();
  auto& request = team.AddCommand(
      "request", "Protocol/admin bridge: print the add-member command the team owner should run");
  request.Flags().String("team", &o->team, "Canonical team ID (<name>:<domain>)");
  request.Flags().String("alias", &o->alias, "Suggested alias for the new team membership");
  request.run = [&app, o](Invocation&) -> base::Result<void> {
    // Unlike the flags, dir is settled at run time, and a failure here ends the command.
    o->dir = TRY(vrelconfig::CurrentDir());
    workspace::TeamRequest r = TRY(workspace::BuildTeamRequest(*o));
    std::string command = base::FormatShellCommand(r.command);
    nlohmann::ordered_json out{{"command", command}, {"team_id", r.team_id}, {"team", r.team},
                               {"domain", r.domain}, {"did_key", r.did_key}, {"alias", r.alias}};
    // Optional identity fields are left out when empty, so JSON readers must test for the key.
    if (!r.did_vrel.empty()) out["did_vrel"] = r.did_vrel;
    if (!r.address.empty()) out["address"] = r.address;
    // Trimming first makes the text end in exactly one newline.
    PrintOutput(app, out, [&] { return base::Trimmed(command) + "\n"; });
    return {};
  };
}

}  // namespace vrelcli
