// The `vrel agents` subcommands and what they share: the provisioning plan of an existing layout,
// its output record, and the text of one agent line.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/vrel/agents/layout.h"
#include "cmd/vrel/agents/naming.h"
#include "cmd/vrel/agents/source.h"
#include "cmd/vrel/agents/team_template.h"

namespace vrelcli {

class App;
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
    App& app, const AgentsFlags& f, const TeamBootstrapLayout& layout,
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
base::Result<AgentsProvisionBuild> BuildAgentsProvisionOutput(App& app, const AgentsFlags& f);

base::Result<void> RunTeamBootstrap(App& app, const AgentsFlags& f, Invocation& inv);
base::Result<void> RunAgentsPlan(App& app, const AgentsFlags& f);
base::Result<void> RunAgentsProvision(App& app, const AgentsFlags& f);

}  // namespace vrelcli
