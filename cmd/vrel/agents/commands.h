// The `vrel agents` subcommands and what they share: the provisioning plan of an existing layout,
// its output record, and the text of one agent line.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workspace/agent_layout.h"
#include "workspace/agent_naming.h"
#include "workspace/agent_options.h"
#include "workspace/agent_plan.h"
#include "workspace/agent_source.h"
#include "workspace/agent_team_template.h"

namespace vrelcli {

class App;
class Command;
struct Invocation;

nlohmann::ordered_json AgentsProvisionChecksJSON(
    const std::vector<workspace::AgentsProvisionCheck>& checks);
nlohmann::ordered_json AgentsProvisionOutputJSON(const workspace::AgentsProvisionOutput& o);
std::string FormatAgentsProvisionOutput(const workspace::AgentsProvisionOutput& o);

// "- resp: scope=... name=... role=..." and the agent's checks, as the bootstrap, plan and
// provision texts print them.
std::string FormatAgentLine(const workspace::TeamBootstrapAgentPlan& p,
                            const std::vector<workspace::AgentsProvisionCheck>& checks);

// The family entry point (agents.cpp): `vrel agents` and its verbs.
void AddAgentsCommands(Command& root, App& app);

// ---- the verbs ----
// Each adds one `vrel agents` subcommand under `agents`; every subcommand binds its flags to the
// one workspace::AgentsOptions of the family. Defined in the verb's own file.
void AddAgentsBootstrapCommand(Command& agents, App& app, workspace::AgentsOptions* f);
void AddAgentsPlanCommand(Command& agents, App& app, workspace::AgentsOptions* f);
void AddAgentsProvisionCommand(Command& agents, App& app, workspace::AgentsOptions* f);
void AddAgentsAddCommand(Command& agents, App& app, workspace::AgentsOptions* f);
void AddAgentsAddWorktreeCommand(Command& agents, App& app, workspace::AgentsOptions* f);
void AddAgentsRemoveCommand(Command& agents, App& app, workspace::AgentsOptions* f);

// ---- the worktree agents of a legacy layout (legacy_worktrees.cpp) ----
// The worktrees team.yaml declares, made beside the template and joined to the primary agent's
// team, after the agents themselves (bootstrap in the legacy mode).
base::Result<void> BootstrapTeamBootstrapWorktreeAgents(
    App& app, std::string_view template_dir, std::string_view work_directory,
    const workspace::TeamBootstrapSpec& spec,
    const std::vector<workspace::TeamBootstrapAgentPlan>& plans);

// ---- what every verb adds to its flags (agents.cpp) ----
// The flags with the app's client selection, terminal, quietness and standard error, and the
// steps that still run in the command program (the guided hosted onboarding, a global join).
workspace::AgentsOptions AgentsRuntimeOptions(App& app, const workspace::AgentsOptions& flags);
// Git's output and progress lines as they are, on standard error.
workspace::GitOutput AgentsErrOutput(App& app);

// ---- flags several verbs share (agents.cpp) ----
void BindAgentsIdentityPrefixFlag(Command& c, workspace::AgentsOptions* f);
// --namespace, --team, --team-display-name, --invite-token, --registry, --telvo-url; bootstrap
// says of the first two that its one-step BYOT form needs them.
void BindAgentsTeamSourceFlags(Command& c, workspace::AgentsOptions* f, bool bootstrap);
// --skip-roles, --skip-instructions.
void BindAgentsInstallFlags(Command& c, workspace::AgentsOptions* f);
// The flags of plan, provision and add: the agents dir, the identity prefix, the team source,
// --dry-run and the install flags.
void BindAgentsProvisionFlags(Command& c, workspace::AgentsOptions* f);

}  // namespace vrelcli
