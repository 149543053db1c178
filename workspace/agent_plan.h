// The provisioning plan of an existing agents layout: every agent's names from the layout's
// naming policy, kept where an agent already has them, checked against the names its team holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workspace/agent_layout.h"
#include "workspace/agent_naming.h"
#include "workspace/agent_options.h"
#include "workspace/agent_team_template.h"

namespace workspace {

// One name of one agent and whether it is free.
struct AgentsProvisionCheck {
  std::string responsibility;
  std::string field;
  std::string value;
  std::string status;
  std::string source;
};

struct AgentsProvisionOutput {
  bool dry_run = true;
  std::string agents_dir;
  std::string identity_prefix;
  std::string team_source;
  std::vector<TeamBootstrapAgentPlan> agents;
  std::vector<AgentsProvisionCheck> availability;
  std::vector<std::string> next_commands;
};

AgentsNamingPolicy AgentsNamingPolicyFromBootstrapSpec(const TeamBootstrapSpec* spec);
base::Result<AgentsNamingInput> AgentsNamingInputFromBootstrapPlans(
    const base::Context& ctx, const AgentsOptions& f, const TeamBootstrapLayout& layout,
    const TeamBootstrapSpec& spec, const std::vector<TeamBootstrapAgentPlan>& plans,
    std::string_view prefix, std::string_view anchor = "");
base::Result<std::vector<AgentsProvisionCheck>> ApplyAgentsNamingPlanToBootstrapPlans(
    std::vector<TeamBootstrapAgentPlan>& plans, const std::vector<AgentsNamingAgentPlan>& naming);

struct AgentsProvisionBuild {
  AgentsProvisionOutput output;
  TeamBootstrapLayout layout;
  TeamBootstrapSpec spec;
  std::vector<TeamBootstrapAgentPlan> plans;
};
// The plan of the layout at --agents-dir; nothing is written.
base::Result<AgentsProvisionBuild> BuildAgentsProvisionOutput(const base::Context& ctx,
                                                              const AgentsOptions& f);

}  // namespace workspace
