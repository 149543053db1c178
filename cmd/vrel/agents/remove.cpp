// `vrel agents remove <responsibility>`: the flags, the remove and its report.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/vrel/agents/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "workspace/agent_remove.h"

namespace vrelcli {

using workspace::AgentsOptions;
using workspace::AgentsRemovePlan;

namespace {

using ojson = nlohmann::ordered_json;

// Implements `remove`: the handler resolves the options, calls RemoveAgent for one responsibility
// and prints the plan it returns as JSON or text. Dry and real runs share the same plan type, with
// dry_run choosing the heading and each action carrying its own status. The flags are bound
// straight to the options object that the handler reads later.
ojson toJSON(const AgentsRemovePlan& p) {
  ojson j;
  j["dry_run"] = p.dry_run;
  j["agents_dir"] = p.layout.agents_root;
  j["responsibility"] = p.responsibility;
  j["home_dir"] = p.home;
  // From here on a key is written only when it has a value, so readers of the JSON must test for
  // its presence.
  if (!p.workspace_dir.empty()) j["workspace_dir"] = p.workspace_dir;
  if (!p.work_binding.empty()) j["work_binding"] = p.work_binding;
  if (!p.work_dir.empty()) j["work_dir"] = p.work_dir;
  if (!p.team_id.empty()) j["team_id"] = p.team_id;
  if (!p.member_address.empty()) j["member_address"] = p.member_address;
  // Appears only as true; a missing key means the address was not deleted.
  if (p.global_address_deleted) j["global_address_deleted"] = true;
  if (!p.local_backup_dir.empty()) j["local_backup_dir"] = p.local_backup_dir;
  // Created before the loop so that a plan without actions still gives [] instead of no key.
  j["actions"] = ojson::array();
  for (const auto& a : p.actions) {
    // The library reads this list as an object because every element is a pair that starts with a
    // string.
    ojson x{{"name", a.name}, {"status", a.status}};
    if (!a.detail.empty()) x["detail"] = a.detail;
    j["actions"].push_back(x);
  }
  if (!p.warnings.empty()) j["warnings"] = p.warnings;
  return j;
}

// Tests optional values with IsBlank where toJSON tests for empty, so a value of spaces alone
// shows up in the JSON but not here.
std::string format(const AgentsRemovePlan& p) {
  std::string out = p.dry_run ? "Agents remove plan (dry run)\n" : "Agents remove complete\n";
  out += "Agents dir: " + p.layout.agents_root + "\nResponsibility: " + p.responsibility +
         "\nHome: " + p.home + "\n";
  // The binding is shown only along with a directory: "/w" with binding "x" gives "Work: /w (x)",
  // and without one "Work: /w".
  if (!base::IsBlank(p.work_dir)) {
    out += "Work: " + p.work_dir +
           (base::IsBlank(p.work_binding) ? "" : " (" + p.work_binding + ")") + "\n";
  }
  if (!base::IsBlank(p.team_id)) out += "Team: " + p.team_id + "\n";
  if (!base::IsBlank(p.member_address)) out += "Member address: " + p.member_address + "\n";
  if (!base::IsBlank(p.local_backup_dir)) out += "Local backup: " + p.local_backup_dir + "\n";
  if (!p.warnings.empty()) {
    out += "\nWarnings:\n";
    for (const auto& w : p.warnings) out += "- " + w + "\n";
  }
  out += "\nActions:\n";
  for (const auto& a : p.actions) {
    out += "- " + a.name + ": " + a.status +
           (base::IsBlank(a.detail) ? "" : " (" + a.detail + ")") + "\n";
  }
  return out;
}

base::Result<void> runAgentsRemove(App& app, const AgentsOptions& flags, Invocation& inv) {
  const AgentsOptions f = AgentsRuntimeOptions(app, flags);
  // Indexing the first argument relies on the ExactArgs(1) rule set when the command is
  // registered.
  AgentsRemovePlan p = TRY(workspace::RemoveAgent(app.Ctx(), f, inv.args[0]));
  PrintOutput(app, toJSON(p), [&] { return format(p); });
  return {};
}

}  // namespace

void AddAgentsRemoveCommand(Command& agents, App& app, AgentsOptions* f) {
  auto& rm = agents.AddCommand(
      "remove <responsibility>",
      "Compatibility: remove or deprovision a bootstrap-era agent responsibility");
  // Must stay at one argument or more, since the handler reads args[0] without checking the count.
  rm.args = ExactArgs(1);
  rm.Flags().Bool(
      "dry-run", &f->dry_run,
      "Show the remove/deprovision plan without mutating local, git, or registry state");
  rm.Flags().Bool("deprovision-local", &f->deprovision_local,
                  "Revoke this local agent membership where authority is available, move aside "
                  "local .vrel state, and remove generated worktree checkout");
  rm.Flags().Bool("remove-layout", &f->remove_layout,
                  "Remove the shared responsibility from agents/team.yaml and move aside generated "
                  "home source files");
  rm.Flags().Bool("delete-global-address", &f->delete_global_address,
                  "Also delete the global namespace address after membership revocation; "
                  "preserves global addresses by default");
  // Passes the invocation on, as the responsibility comes from its arguments and not from the
  // flags in f.
  rm.run = [&app, f](Invocation& inv) { return runAgentsRemove(app, *f, inv); };
}

}  // namespace vrelcli
