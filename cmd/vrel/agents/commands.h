// The `vrel agents` subcommands and what they share: the provisioning plan of an existing layout,
// its output record, and the text of one agent line.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/vrel/agents/layout.h"
#include "cmd/vrel/agents/source.h"
#include "workspace/agent_naming.h"
#include "workspace/agent_team_template.h"

namespace vrelcli {

class App;
class Command;
struct Invocation;

struct AgentsProvisionCheck {
  std::string responsibility;
  std::string field;
  std::string value;
  std::string status;
  std::string source;
};
nlohmann::ordered_json AgentsProvisionChecksJSON(const std::vector<AgentsProvisionCheck>& checks);

struct AgentsProvisionOutput {
  bool dry_run = true;
  std::string agents_dir;
  std::string identity_prefix;
  std::string team_source;
  std::vector<TeamBootstrapAgentPlan> agents;
  std::vector<AgentsProvisionCheck> availability;
  std::vector<std::string> next_commands;
};
nlohmann::ordered_json AgentsProvisionOutputJSON(const AgentsProvisionOutput& o);
std::string FormatAgentsProvisionOutput(const AgentsProvisionOutput& o);

// "- resp: scope=... name=... role=..." and the agent's checks, as the bootstrap, plan and
// provision texts print them.
std::string FormatAgentLine(const TeamBootstrapAgentPlan& p,
                            const std::vector<AgentsProvisionCheck>& checks);

AgentsNamingPolicy AgentsNamingPolicyFromBootstrapSpec(const TeamBootstrapSpec* spec);
base::Result<AgentsNamingInput> AgentsNamingInputFromBootstrapPlans(
    App& app, const AgentsOptions& f, const TeamBootstrapLayout& layout,
    const TeamBootstrapSpec& spec, const std::vector<TeamBootstrapAgentPlan>& plans,
    std::string_view prefix);
base::Result<std::vector<AgentsProvisionCheck>> ApplyAgentsNamingPlanToBootstrapPlans(
    std::vector<TeamBootstrapAgentPlan>& plans, const std::vector<AgentsNamingAgentPlan>& naming);

struct AgentsProvisionBuild {
  AgentsProvisionOutput output;
  TeamBootstrapLayout layout;
  TeamBootstrapSpec spec;
  std::vector<TeamBootstrapAgentPlan> plans;
};
base::Result<AgentsProvisionBuild> BuildAgentsProvisionOutput(App& app, const AgentsOptions& f);

// The family entry point (agents.cpp): `vrel agents` and its verbs.
void AddAgentsCommands(Command& root, App& app);

// ---- the verbs ----
// Each adds one `vrel agents` subcommand under `agents`; every subcommand binds its flags to the
// one AgentsOptions of the family. Defined in the verb's own file.
void AddAgentsBootstrapCommand(Command& agents, App& app, AgentsOptions* f);
void AddAgentsPlanCommand(Command& agents, App& app, AgentsOptions* f);
void AddAgentsProvisionCommand(Command& agents, App& app, AgentsOptions* f);
void AddAgentsAddCommand(Command& agents, App& app, AgentsOptions* f);
void AddAgentsAddWorktreeCommand(Command& agents, App& app, AgentsOptions* f);
void AddAgentsRemoveCommand(Command& agents, App& app, AgentsOptions* f);

// ---- flags several verbs share (agents.cpp) ----
void BindAgentsIdentityPrefixFlag(Command& c, AgentsOptions* f);
// --namespace, --team, --team-display-name, --invite-token, --registry, --telvo-url; bootstrap
// says of the first two that its one-step BYOT form needs them.
void BindAgentsTeamSourceFlags(Command& c, AgentsOptions* f, bool bootstrap);
// --skip-roles, --skip-instructions.
void BindAgentsInstallFlags(Command& c, AgentsOptions* f);
// The flags of plan, provision and add: the agents dir, the identity prefix, the team source,
// --dry-run and the install flags.
void BindAgentsProvisionFlags(Command& c, AgentsOptions* f);

}  // namespace vrelcli
