// The flags of the `agents` commands, the team source of a layout and the initialisation of its
// agents: the primary agent joins or founds the team, every other agent joins by an invite from
// the primary's workspace, and the template's roles and team instructions are installed.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmd/vrel/agents/team_template.h"

namespace vrelcli {

class App;

// Flags of one name share one value across the subcommands.
struct AgentsFlags {
  std::string agents_dir = "agents";
  std::string identity_prefix;
  std::string username;
  std::string ns;
  std::string team;
  std::string team_display_name;
  std::string invite_token;
  std::string registry;
  std::string telvo_url;
  bool dry_run = false;
  bool skip_roles = false;
  bool skip_instructions = false;
  // bootstrap
  std::string home_root;
  std::string work_directory;
  std::string work_repo_url;
  std::string work_repo;
  std::string template_cache_dir;
  bool refresh_template = false;
  bool fork = false;
  bool bootstrap_layout_only = false;
  bool yes = false;
  bool ask_for_agent_names = false;
  // add
  bool local = false;
  bool global = false;
  std::string role;
  bool add_layout_only = false;
  // add-worktree
  std::string alias;
  // remove
  bool deprovision_local = false;
  bool remove_layout = false;
  bool delete_global_address = false;
};

// "api-key", "invite", "byot", "hosted-new" or "current-workspace", and the invite token.
struct TeamSource {
  std::string kind;
  std::string value;
};

// The source of a new bootstrap (a terminal may choose hosted onboarding).
base::Result<TeamSource> ResolveTeamBootstrapSource(App& app, const AgentsFlags& f);
// The source of an existing layout (never hosted onboarding).
base::Result<TeamSource> ResolveAgentsProvisionSource(App& app, const AgentsFlags& f);
bool HasAgentsProvisionExplicitSource(const AgentsFlags& f);
// "name:domain" from --namespace and --team, or "" when neither is given.
base::Result<std::string> ExpectedAgentsProvisionTeamID(const AgentsFlags& f);
// The prefix from --identity-prefix, else TELVO_IDENTITY_PREFIX, TELVO_HUMAN or USER as a slug.
base::Result<std::string> ResolveAgentsIdentityPrefix(const AgentsFlags& f);
// Team aliases and global names already taken in the team at the registry.
base::Result<std::pair<std::set<std::string>, std::set<std::string>>>
ExistingBYOTNamesForAgentsProvision(App& app, const AgentsFlags& f);

base::Result<void> InitTeamBootstrapPrimaryAgent(App& app, const AgentsFlags& f,
                                                 const TeamSource& source,
                                                 const TeamBootstrapAgentPlan& plan);
base::Result<void> InitTeamBootstrapAdditionalAgent(App& app, const AgentsFlags& f,
                                                    std::string_view primary_dir,
                                                    const TeamBootstrapAgentPlan& plan);

struct InstallResult {
  bool roles = false;
  bool instructions = false;
};
// Initialises every agent (primary first) and installs roles and instructions.
base::Result<InstallResult> BootstrapTeamAndInitAgentDirs(
    App& app, const AgentsFlags& f, const TeamSource& source, const TeamBootstrapSpec& spec,
    std::string_view template_dir, const std::vector<TeamBootstrapAgentPlan>& plans);

}  // namespace vrelcli
