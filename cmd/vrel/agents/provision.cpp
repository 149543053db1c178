// `vrel agents provision`: the flags, the provisioning and its report.
#include <nlohmann/json.hpp>

#include "cmd/vrel/agents/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "workspace/agent_provision.h"

namespace vrelcli {

using workspace::AgentsOptions;

namespace {

// Provisions the agents with the resolved options and reports the outcome through the renderers
// that `plan` uses; an error returns before that report is printed.
base::Result<void> runAgentsProvision(App& app, const AgentsOptions& flags) {
  const AgentsOptions f = AgentsRuntimeOptions(app, flags);
  workspace::AgentsProvisionOutput o = TRY(workspace::ProvisionAgents(app.Ctx(), f, app.Report()));
  PrintOutput(app, AgentsProvisionOutputJSON(o), [&] { return FormatAgentsProvisionOutput(o); });
  return {};
}

}  // namespace

void AddAgentsProvisionCommand(Command& agents, App& app, AgentsOptions* f) {
  auto& prov = agents.AddCommand(
      "provision", "Obsolete compatibility: provision identities for an existing agents layout");
  prov.args = NoArgs();
  BindAgentsProvisionFlags(prov, f);
  // Dereferences f at run time, not at registration, so the handler sees the parsed flags rather
  // than their defaults.
  prov.run = [&app, f](Invocation&) { return runAgentsProvision(app, *f); };
}

}  // namespace vrelcli
