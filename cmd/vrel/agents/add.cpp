// `vrel agents add <responsibility>`: one more responsibility in an existing layout, with a home
// and, unless only the layout changes, its own identity in the layout's team.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/vrel/agents/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "workspace/agent_add.h"

namespace vrelcli {

using workspace::AddAgentToLayout;
using workspace::AgentsAddOutput;
using workspace::AgentsOptions;
using workspace::TeamBootstrapAgentPlanJSON;
using workspace::TeamBootstrapAgentWorkspaceDir;

namespace {

using ojson = nlohmann::ordered_json;

// A dry run and a real run differ only in the first line, so a plan can be compared with the later
// result. Optional lines are dropped when their value is blank.
std::string formatAgentsAddOutput(const AgentsAddOutput& o) {
  std::string out = o.dry_run ? "Agents add plan (dry run)\n" : "Agents add complete\n";
  out += "Agents dir: " + o.agents_dir + "\n";
  out += "Responsibility: " + o.responsibility + "\n";
  out += "Role: " + SafeTerminalLine(o.role_name) + (o.role_created ? " (new)" : "") + "\n";
  if (!base::IsBlank(o.identity_prefix)) out += "Identity prefix: " + o.identity_prefix + "\n";
  if (o.layout_only) out += "Mode: layout-only\n";
  if (!base::IsBlank(o.team_source)) out += "Team source: " + o.team_source + "\n";
  if (!o.warnings.empty()) {
    out += "\nWarnings:\n";
    for (const auto& w : o.warnings) out += "- " + w + "\n";
  }
  const auto& p = o.agent;
  // A blank scope is shown as "local". This affects the text only; the JSON form hands the agent
  // plan on unchanged.
  std::string scope = base::Trimmed(p.identity_scope);
  if (scope.empty()) scope = "local";
  std::string ws = TeamBootstrapAgentWorkspaceDir(p);
  // The whole line is escaped after formatting, which covers names and paths at once; the newline
  // is added outside so that it is not escaped too. The workspace is shown only if it differs from
  // the home: home /a/h with workspace /a/h prints just " home=/a/h".
  out += "\nAgent:\n" +
         SafeTerminalLine(fmt::format(
             "- {}: scope={} alias={}{} home={}{} work={}", p.responsibility, scope, p.alias,
             base::IsBlank(p.global_address) ? "" : " address=" + p.global_address, p.home_dir,
             (!ws.empty() && ws != p.home_dir) ? " workspace=" + ws : "", p.work_dir)) +
         "\n";
  // Each check is indented below the agent it belongs to and takes the form "field: status
  // (source: value)".
  for (const auto& c : o.availability) {
    out += "    " +
           SafeTerminalLine(fmt::format("{}: {} ({}: {})", c.field, c.status, c.source, c.value)) +
           "\n";
  }
  return out;
}

ojson agentsAddOutputJSON(const AgentsAddOutput& o) {
  // Optional keys are left out when empty, so readers must not expect them. The test here is for
  // empty, not blank: an identity prefix of two spaces is kept in the JSON but dropped from the
  // text.
  ojson j;
  j["dry_run"] = o.dry_run;
  j["layout_only"] = o.layout_only;
  j["agents_dir"] = o.agents_dir;
  j["responsibility"] = o.responsibility;
  j["role_name"] = o.role_name;
  j["role_created"] = o.role_created;
  if (!o.identity_prefix.empty()) j["identity_prefix"] = o.identity_prefix;
  j["agent"] = TeamBootstrapAgentPlanJSON(o.agent);
  if (!o.availability.empty()) j["availability"] = AgentsProvisionChecksJSON(o.availability);
  if (!o.team_source.empty()) j["team_source"] = o.team_source;
  if (!o.warnings.empty()) j["warnings"] = o.warnings;
  return j;
}

base::Result<void> runAgentsAdd(App& app, const AgentsOptions& flags, Invocation& inv) {
  // The runtime options are worked out when the command runs, after parsing, and go into a new
  // value; the parsed flags are taken as const and stay as they were.
  const AgentsOptions f = AgentsRuntimeOptions(app, flags);
  // If adding fails, TRY returns the error and no summary is printed. The argument exists because
  // the command accepts exactly one.
  AgentsAddOutput o = TRY(AddAgentToLayout(app.Ctx(), f, app.Report(), inv.args[0]));
  PrintOutput(app, agentsAddOutputJSON(o), [&] { return formatAgentsAddOutput(o); });
  return {};
}

}  // namespace

// The caller owns `f`. The flags write into it and the run lambda reads it later, so it must live
// as long as the command.
void AddAgentsAddCommand(Command& agents, App& app, AgentsOptions* f) {
  auto& add = agents.AddCommand(
      "add <responsibility>", "Obsolete compatibility: add a responsibility to the agents layout");
  add.args = ExactArgs(1);
  BindAgentsProvisionFlags(add, f);
  // Local and global are two separate flags, and both values are passed on; this function does not
  // settle which one applies.
  add.Flags().Bool("local", &f->local, "Add a local team-scoped agent identity (default)");
  add.Flags().Bool("global", &f->global, "Add a global VRELID identity/address-backed agent");
  add.Flags().String("role", &f->role,
                     "Role name to bind this responsibility to (default: responsibility)");
  add.Flags().String("alias", &f->alias,
                     "Team alias of the new agent (default: the layout's naming pattern picks "
                     "one free in the layout and the team)");
  // The flag is stored as add_layout_only, while the result reports the mode as layout_only.
  add.Flags().Bool("layout-only", &f->add_layout_only,
                   "Only update the shared agents layout; do not create local identity state");
  // The pointer is captured and dereferenced only at run time; copying the options here would
  // freeze them before the flags are parsed.
  add.run = [&app, f](Invocation& inv) { return runAgentsAdd(app, *f, inv); };
}

}  // namespace vrelcli
