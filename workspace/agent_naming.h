// The naming policy of repo-local agent layouts: a pure planner that hands out team aliases,
// home names, global names and worktree names from the layout's rules. Callers collect the names
// that already exist and pass them in; nothing here reads files, runs programs or calls out.
//
// Every error is a usage error (exit status 2).
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace workspace {

struct AgentsNamingRule {
  std::string pattern;
  std::string sequence;
};

struct AgentsNamingPolicy {
  AgentsNamingRule local_alias;
  AgentsNamingRule global_alias;
  AgentsNamingRule global_name;
  AgentsNamingRule worktree;
};

struct AgentsNamingAgentInput {
  std::string responsibility;
  std::string identity_scope;  // "local" (blank) or "global"
  std::string work_binding;    // "repo_root" (blank) or "git_worktree"
  // Names the agent already has (its workspace holds an identity, its worktree exists): kept as
  // they are instead of planned, and kept out of every other agent's plan.
  std::string existing_alias;
  std::string existing_global_name;
  std::string existing_worktree_name;
};

// Only names in the set count; an absent set is empty.
using AgentsNameSet = std::set<std::string>;

struct AgentsNamingInput {
  std::string agents_dir;  // "" means "agents"
  std::string ns;          // namespace domain, as given
  std::string identity_prefix;
  std::vector<AgentsNamingAgentInput> agents;
  AgentsNamingPolicy policy;
  AgentsNameSet existing_team_aliases;
  AgentsNameSet existing_global_names;
  AgentsNameSet existing_home_names;
  AgentsNameSet existing_worktree_names;
  AgentsNameSet existing_branch_names;
};

struct AgentsNamingAvailabilityCheck {
  std::string field;
  std::string value;
  std::string status;
  std::string source;
};

struct AgentsNamingAgentPlan {
  std::string responsibility;
  std::string identity_scope;
  std::string team_alias;
  std::string global_name;
  std::string global_address;
  std::string home_name;
  std::string home_path;
  std::string work_binding;
  std::string work_path;
  std::string worktree_name;
  std::string worktree_path;
  std::string branch_name;
  std::vector<AgentsNamingAvailabilityCheck> availability;
};
nlohmann::ordered_json AgentsNamingAgentPlanJSON(const AgentsNamingAgentPlan& p);

// Label "|" sequence to the index of the next candidate; shared by all agents of one run.
using AgentsNamingCounters = std::map<std::string, int>;
// Placeholder name to value.
using AgentsNamingFields = std::map<std::string, std::string>;

inline constexpr int kAgentsSequenceCandidates = 2600;

base::Result<std::vector<AgentsNamingAgentPlan>> BuildAgentsNamingPlan(const AgentsNamingInput& in);
AgentsNamingPolicy MergeAgentsNamingPolicy(const AgentsNamingPolicy& p);
bool AgentsNamingInputNeedsUser(const AgentsNamingPolicy& merged,
                                const std::vector<AgentsNamingAgentInput>& agents);
base::Result<std::string> NextAvailableAgentsName(std::string_view label, std::string_view pattern,
                                                  std::string_view sequence,
                                                  const AgentsNamingFields& fields,
                                                  const AgentsNameSet& existing,
                                                  const AgentsNameSet& planned,
                                                  AgentsNamingCounters& counters);
base::Result<std::string> NextAvailableAgentsWorktreeName(
    std::string_view label, std::string_view pattern, std::string_view sequence,
    const AgentsNamingFields& fields, const AgentsNameSet& existing, const AgentsNameSet& planned,
    AgentsNamingCounters& counters);
base::Result<std::string> ExpandAgentsNamingPattern(std::string_view label,
                                                    std::string_view pattern,
                                                    const AgentsNamingFields& fields);
base::Result<void> ValidateAgentsPattern(std::string_view label, std::string_view pattern);
bool AgentsPatternNeedsSequence(std::string_view pattern);
base::Result<void> ValidateAgentsSequence(std::string_view sequence);
// The candidate at `index` (0 to 2599) of "classic-name" or "star-name".
std::string AgentsSequenceCandidate(std::string_view sequence, int index);

// The trimmed value when it is a slug (^[a-z0-9][a-z0-9-]{0,63}$); an error naming the label.
base::Result<std::string> NormalizeAgentsNamingField(std::string_view label,
                                                     std::string_view value);
// The normalised namespace domain; "" for a blank value.
base::Result<std::string> NormalizeAgentsNamespace(std::string_view value);
base::Result<AgentsNameSet> NormalizeAgentsNameSet(std::string_view label,
                                                   const AgentsNameSet& set);
bool IsAgentsSlug(std::string_view s);
// Lower-cased and trimmed, each run of characters other than [a-z0-9] one "-", no "-" at either
// end; "" for a blank value, "demo" when nothing of it is left.
std::string SanitizeSlug(std::string_view s);

}  // namespace workspace
