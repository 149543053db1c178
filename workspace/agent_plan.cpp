/*
 * Works out what provisioning an existing layout would give each agent. BuildAgentsProvisionOutput
 * is the entry: it loads and validates the spec, builds one plan per agent, turns the plans into
 * naming input, and copies the chosen names back onto them. Plans and names are joined by
 * responsibility, so both must come from the same spec. The work bindings are applied only once
 * the names are on the plans.
 */
#include "workspace/agent_plan.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "base/cli_error.h"
#include "base/strings.h"
#include "clientsetup/selection.h"
#include "vrelconfig/layout.h"
#include "workspace/agent_layout.h"
#include "workspace/agent_source.h"

namespace workspace {

namespace {

AgentsNamingRule rule(const TeamBootstrapNamingRuleSpec& r) {
  return {base::Trimmed(r.pattern), base::Trimmed(r.sequence)};
}

// The names an agent of the layout already has: its worktree (named by its home's work link),
// and the alias and address of the identity in its workspace. Planning keeps them, so that a
// provisioned layout plans exactly what it is.
void existingAgentNames(const clientsetup::SelectionOptions& selection,
                        const TeamBootstrapLayout& layout, const std::string& home,
                        AgentsNamingAgentInput& agent) {
  namespace fs = std::filesystem;
  // State is looked for in the home, except for a worktree-bound agent, whose state is looked for
  // in its worktree.
  std::string ws = home;
  if (agent.work_binding == "git_worktree") {
    std::error_code ec;
    fs::path target = fs::read_symlink(home + "/work", ec);
    // Without a readable work link there is no worktree to keep, so all of the agent's names stay
    // open for planning.
    if (ec) return;
    if (target.is_relative()) target = fs::path(home) / target;
    // A relative link counts from the home: /r/agents/home/dev with ../../worktrees/dev/ gives
    // /r/agents/worktrees/dev/. The trailing slash must go, or filename() would be empty and
    // parent_path() would be the worktree itself.
    std::string w = target.lexically_normal().string();
    while (w.size() > 1 && w.back() == '/') w.pop_back();
    std::string root = fs::path(layout.worktrees_root).lexically_normal().string();
    // Only a directory directly under the worktrees root is taken; a link to elsewhere would lend
    // the agent a foreign directory's name.
    if (fs::path(w).parent_path().string() != root || !fs::is_directory(w, ec)) return;
    agent.existing_worktree_name = fs::path(w).filename().string();
    ws = w;
  }
  std::error_code ec;
  // Without state the worktree name set above is still kept; only the alias and address stay open.
  if (!fs::exists(fs::symlink_status(vrelconfig::WorktreeStateDir(ws), ec))) return;
  auto sel = clientsetup::ResolveSelectionForDir(selection, ws);
  if (!sel) return;  // partial state: the provision assessment reports it
  agent.existing_alias = base::Trimmed(sel->alias);
  std::string address = base::Trimmed(sel->address);
  // An address such as example.com/dev yields the name dev; a local agent gets no global name even
  // if its state holds an address.
  if (size_t slash = address.find('/');
      agent.identity_scope == "global" && slash != std::string::npos) {
    agent.existing_global_name = address.substr(slash + 1);
  }
}
}  // namespace

AgentsNamingPolicy AgentsNamingPolicyFromBootstrapSpec(const TeamBootstrapSpec* spec) {
  if (spec == nullptr) return {};
  return {rule(spec->naming.local_alias), rule(spec->naming.global_alias),
          rule(spec->naming.global_name), rule(spec->naming.worktree)};
}

base::Result<AgentsNamingInput> AgentsNamingInputFromBootstrapPlans(
    const base::Context& ctx, const AgentsOptions& f, const TeamBootstrapLayout& layout,
    const TeamBootstrapSpec& spec, const std::vector<TeamBootstrapAgentPlan>& plans,
    std::string_view prefix, std::string_view anchor) {
  AgentsNamingInput in;
  in.agents_dir = layout.agents_dir_name;
  in.ns = f.ns;
  in.identity_prefix = std::string(prefix);
  in.policy = AgentsNamingPolicyFromBootstrapSpec(&spec);
  auto taken = TRY(ExistingTeamNamesForAgents(ctx, f, anchor));
  in.existing_team_aliases = taken.first;
  in.existing_global_names = taken.second;
  for (const auto& p : plans) {
    // at() throws for an unknown responsibility, so the plans must have been built from this spec.
    const auto& a = spec.agents.at(p.responsibility);
    std::string scope = base::Trimmed(a.identity_scope);
    if (scope.empty()) scope = "local";
    AgentsNamingAgentInput agent;
    agent.responsibility = p.responsibility;
    agent.identity_scope = scope;
    agent.work_binding = base::Trimmed(a.work);
    // Called after scope and work binding are set, because it reads both.
    existingAgentNames(f.selection, layout, p.home_dir, agent);
    in.agents.push_back(std::move(agent));
  }
  return in;
}

base::Result<std::vector<AgentsProvisionCheck>> ApplyAgentsNamingPlanToBootstrapPlans(
    std::vector<TeamBootstrapAgentPlan>& plans, const std::vector<AgentsNamingAgentPlan>& naming) {
  std::map<std::string, const AgentsNamingAgentPlan*> by;
  // The map points into naming and must not outlive it; of two entries for one responsibility the
  // later wins.
  for (const auto& n : naming) by[n.responsibility] = &n;
  std::vector<AgentsProvisionCheck> checks;
  for (auto& p : plans) {
    auto it = by.find(p.responsibility);
    // Plans before the failing one are already changed by then, so a caller must drop them all on
    // error.
    if (it == by.end())
      return base::Fail(fmt::format("missing naming plan for {}", p.responsibility));
    const auto& n = *it->second;
    p.name = p.alias = n.team_alias;
    p.identity_scope = n.identity_scope;
    p.global_address = n.global_address;
    p.worktree_name = n.worktree_name;
    for (const auto& c : n.availability) {
      checks.push_back({p.responsibility, c.field, c.value, c.status, c.source});
    }
  }
  return checks;
}

base::Result<AgentsProvisionBuild> BuildAgentsProvisionOutput(const base::Context& ctx,
                                                              const AgentsOptions& f) {
  AgentsProvisionBuild b;
  b.layout = TRY(ResolveAgentsExistingLayoutPreflight(f.agents_dir));
  b.spec = TRY(LoadTeamBootstrapSpec(b.layout.agents_root));
  std::vector<std::string> missing;
  TRY(ValidateTeamBootstrapSpec(b.layout.agents_root, b.spec, &missing));
  if (!missing.empty()) {
    // Every agent is provisioned from its home: say which ones cannot be.
    return base::Fail(base::UsageErrorf("agents layout {} is unfinished: {}", b.layout.agents_root,
                                        UnfinishedLayoutNote(missing[0])));
  }
  b.plans = TRY(BuildTeamBootstrapPlans({}, b.layout.agents_root, b.layout.home_root, b.spec));
  std::string prefix = TRY(ResolveAgentsIdentityPrefix(f));
  auto input = TRY(AgentsNamingInputFromBootstrapPlans(ctx, f, b.layout, b.spec, b.plans, prefix));
  auto naming = TRY(BuildAgentsNamingPlan(input));
  b.output.availability = TRY(ApplyAgentsNamingPlanToBootstrapPlans(b.plans, naming));
  TRY(ApplyInRepoBootstrapWorkBindings(b.layout, b.plans));
  b.output.next_commands = PlannedInitCommands(b.plans);
  b.output.dry_run = true;
  b.output.agents_dir = b.layout.agents_root;
  b.output.identity_prefix = prefix;
  // This is a copy: whoever changes b.plans later has to assign it again, as ProvisionAgents does.
  b.output.agents = b.plans;
  // An unresolved source is an error only when the flags named one; otherwise the plan is returned
  // with an empty team_source.
  auto source = ResolveAgentsProvisionSource(f);
  if (source) {
    b.output.team_source = source->kind;
  } else if (HasAgentsProvisionExplicitSource(f)) {
    return base::Fail(source.error());
  }
  return b;
}

}  // namespace workspace
