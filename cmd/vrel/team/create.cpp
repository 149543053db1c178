// `vrel id team create` (and `vrel team create --byot`): a customer-controlled team registered
// with the namespace's controller key.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/team/commands.h"
#include "workspace/team_create.h"

namespace vrelcli {

// Creates a team through workspace::CreateTeam and prints its id, its did:key and the path of its
// controller key. The handler takes a finished options record and knows nothing of flags, so a
// command tree with other flags can call it too. The command set up below keeps its own record and
// passes it in at run time.
base::Result<void> RunTeamCreate(App& app, const workspace::TeamCreateOptions& o) {
  workspace::TeamCreateResult reg = TRY(workspace::CreateTeam(app.Ctx(), o));
  nlohmann::ordered_json out{{"status", "created"},
                             {"team_id", reg.team_id},
                             {"team_did_key", reg.team_did_key},
                             {"team_key_path", reg.team_key_path}};
  // An empty registry URL is left out of both outputs, so readers of the JSON must treat the key
  // as optional.
  if (!reg.registry_url.empty()) out["registry_url"] = reg.registry_url;
  PrintOutput(app, out, [&] {
    std::string text = TeamFieldLine("Status:", "created") + TeamFieldLine("Team:", reg.team_id) +
                       TeamFieldLine("Team DID:", reg.team_did_key) +
                       TeamFieldLine("Key:", reg.team_key_path);
    if (!reg.registry_url.empty()) text += TeamFieldLine("Registry:", reg.registry_url);
    // The backup reminder is part of the text form only; a JSON reader gets just team_key_path,
    // the file it concerns.
    return text +
           "\nKeep the ~/.vrelid team controller key safe and backed up. It controls team "
           "membership.\n";
  });
  return {};
}

void AddIDTeamCreateCommand(Command& team, App& app) {
  // The flags fill this record after the function has returned, so the closure captures the
  // pointer and not a copy of the still unfilled options.
  auto* o = team.Make<workspace::TeamCreateOptions>();
  auto& create =
      team.AddCommand("create", "Protocol/admin: create a customer-controlled VRELID team");
  create.Flags().String("name", &o->name, "Team name");
  create.Flags().String("namespace", &o->ns, "Namespace domain");
  create.Flags().String("display-name", &o->display_name, "Team display name");
  create.Flags().String("registry", &o->registry, "Registry origin override");
  create.run = [&app, o](Invocation&) { return RunTeamCreate(app, *o); };
}

}  // namespace vrelcli
