// `vrel agents plan`: the names and paths an existing layout would be provisioned with.
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/vrel/agents/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/run/run.h"
#include "vrelconfig/layout.h"

namespace vrelcli {

using workspace::AgentsOptions;
using workspace::AgentsProvisionCheck;
using workspace::AgentsProvisionOutput;
using workspace::BuildAgentsProvisionOutput;
using workspace::TeamBootstrapAgentPlan;
using workspace::TeamBootstrapAgentPlanJSON;
using workspace::TeamBootstrapAgentWorkspaceDir;

using ojson = nlohmann::ordered_json;

// Holds the JSON and text renderers for agent provisioning and the `plan` command that uses them.
// RunAgentsPlan resolves the options, builds the output record and passes PrintOutput the JSON
// together with a callback that makes the text. Both renderers read the same record, and its
// dry_run field selects between the plan and the completion heading, which lets `provision` share
// them.
ojson AgentsProvisionChecksJSON(const std::vector<AgentsProvisionCheck>& checks) {
  ojson a = ojson::array();
  for (const auto& c : checks) {
    a.push_back({{"responsibility", c.responsibility},
                 {"field", c.field},
                 {"value", c.value},
                 {"status", c.status},
                 {"source", c.source}});
  }
  return a;
}

// The ordered JSON type keeps keys in the order they are assigned here. Empty optional values
// leave their key out, while "agents" is always present, as [] when there are none.
ojson AgentsProvisionOutputJSON(const AgentsProvisionOutput& o) {
  ojson j;
  j["dry_run"] = o.dry_run;
  j["agents_dir"] = o.agents_dir;
  j["identity_prefix"] = o.identity_prefix;
  if (!o.team_source.empty()) j["team_source"] = o.team_source;
  j["agents"] = ojson::array();
  for (const auto& p : o.agents) j["agents"].push_back(TeamBootstrapAgentPlanJSON(p));
  if (!o.availability.empty()) j["availability"] = AgentsProvisionChecksJSON(o.availability);
  if (!o.next_commands.empty()) j["next_commands"] = o.next_commands;
  return j;
}

std::string FormatAgentLine(const TeamBootstrapAgentPlan& p,
                            const std::vector<AgentsProvisionCheck>& checks) {
  std::string scope = base::Trimmed(p.identity_scope);
  // A blank scope is shown as "local" in the text only; the JSON renderer gets the plan unchanged.
  if (scope.empty()) scope = "local";
  std::string ws = TeamBootstrapAgentWorkspaceDir(p);
  std::string work;
  if (!base::IsBlank(p.work_dir)) {
    work = " work=" + p.work_dir;
    if (!base::IsBlank(p.work_binding)) work += " (" + p.work_binding + ")";
  }
  // Names and roles come from a template's team.yaml, or from whoever wrote the layout.
  std::string out =
      fmt::format("- {}: scope={} name={} role={}{}{} home={}{}{}\n", p.responsibility, scope,
                  p.name, p.role_name, p.alias.empty() ? "" : " alias=" + p.alias,
                  base::IsBlank(p.global_address) ? "" : " address=" + p.global_address, p.home_dir,
                  (!ws.empty() && ws != p.home_dir) ? " workspace=" + ws : "", work);
  // Escaping the joined line covers all its fields at once. The final newline is cut off first and
  // added again afterwards, because the escaping would otherwise turn it into visible text.
  out = SafeTerminalLine(out.substr(0, out.size() - 1)) + "\n";
  for (const auto& c : checks) {
    // The checks of all agents arrive in one list, so each agent prints just those with its own
    // responsibility, indented below its line.
    if (c.responsibility != p.responsibility) continue;
    out += "    " +
           SafeTerminalLine(fmt::format("{}: {} ({}: {})", c.field, c.status, c.source, c.value)) +
           "\n";
  }
  return out;
}

std::string FormatAgentsProvisionOutput(const AgentsProvisionOutput& o) {
  std::string out = o.dry_run ? "Agents provision plan (dry run)\n" : "Agents provision complete\n";
  out += fmt::format("Agents dir: {}\n", o.agents_dir);
  out += fmt::format("Identity prefix: {}\n", o.identity_prefix);
  if (!base::IsBlank(o.team_source)) out += fmt::format("Team source: {}\n", o.team_source);
  out += "\nAgents:\n";
  for (const auto& p : o.agents) out += FormatAgentLine(p, o.availability);
  // next_commands only decides whether this section appears; the lines themselves are built from
  // the agents' workspace directories.
  if (!o.next_commands.empty()) {
    out += "\nAfter provisioning, start agents from:\n";
    // Quoted for the shell, so that a directory with spaces can be pasted as it stands.
    for (const auto& p : o.agents)
      out += "  cd " + ShellQuote(TeamBootstrapAgentWorkspaceDir(p)) + "\n";
  }
  return out;
}

base::Result<void> RunAgentsPlan(App& app, const AgentsOptions& flags) {
  const AgentsOptions f = AgentsRuntimeOptions(app, flags);
  auto b = TRY(BuildAgentsProvisionOutput(app.Ctx(), f));
  // Set after the build and before printing, so that JSON and text both report a dry run whatever
  // the flags held.
  b.output.dry_run = true;
  PrintOutput(app, AgentsProvisionOutputJSON(b.output),
              [&] { return FormatAgentsProvisionOutput(b.output); });
  return {};
}

void AddAgentsPlanCommand(Command& agents, App& app, AgentsOptions* f) {
  auto& plan = agents.AddCommand(
      "plan", "Compatibility: plan bootstrap-era repo-local agent names and paths");
  plan.long_help =
      "Plan repo-local agent names and paths.\n\nFor BYOT planning with --namespace/--team, vrel "
      "agents plan contacts the VRELID\nregistry to fail closed on existing team aliases and "
      "namespace addresses.";
  plan.args = NoArgs();
  BindAgentsProvisionFlags(plan, f);
  // f is captured as a pointer and read when the command runs, after the flags have been parsed
  // into it. The options and app must outlive the command.
  plan.run = [&app, f](Invocation&) { return RunAgentsPlan(app, *f); };
}

}  // namespace vrelcli
