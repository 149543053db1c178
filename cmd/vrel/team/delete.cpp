// `vrel id team delete`: a team deleted with the namespace's controller key.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/team/commands.h"
#include "workspace/team_create.h"

namespace vrelcli {

// Sets up the delete verb: flags fill a TeamDeleteOptions record, and the closure passes it to
// workspace::DeleteTeam and prints the outcome. There is no prompt or dry run in this path, so
// running the command goes straight to the deletion call. The printed values come from the result
// and not from the flags.
void AddIDTeamDeleteCommand(Command& team, App& app) {
  auto* o = team.Make<workspace::TeamDeleteOptions>();
  auto& del = team.AddCommand(
      "delete", "Protocol/admin: delete an VRELID team using the namespace controller key");
  del.long_help =
      "Protocol/admin: delete an VRELID team using the local namespace controller key.\n\n"
      "Delete-team requires the team's active certificates to be revoked first. It\ndoes not "
      "delete the namespace or any unrelated address claims.";
  del.Flags().String("team", &o->team, "Team name");
  del.Flags().String("namespace", &o->ns, "Namespace domain");
  del.Flags().String("registry", &o->registry, "Registry origin override");
  del.Flags().String("reason", &o->reason, "Optional deletion reason recorded by the registry");
  // The return type has to be spelled out, since the final `return {}` gives the compiler nothing
  // to deduce it from.
  del.run = [&app, o](Invocation&) -> base::Result<void> {
    workspace::TeamDeleteResult r = TRY(workspace::DeleteTeam(app.Ctx(), *o));
    // Reached only when DeleteTeam succeeded, as TRY has already returned any error; that is why
    // the status can be a constant.
    nlohmann::ordered_json out{{"status", "deleted"},
                               {"team_id", r.team_id},
                               {"domain", r.domain},
                               {"team", r.team},
                               {"controller_did", r.controller_did},
                               {"registry_url", r.registry_url}};
    PrintOutput(app, out, [&] {
      return fmt::format("Deleted team {}\n  controller:    {}\n  registry:      {}\n", r.team_id,
                         r.controller_did, r.registry_url);
    });
    return {};
  };
}

}  // namespace vrelcli
