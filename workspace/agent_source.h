// The flags of the `agents` commands, the team source of a layout and the initialisation of its
// agents: the primary agent joins or founds the team, every other agent joins by an invite from
// the primary's workspace, and the template's roles and team instructions are installed.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workspace/agent_options.h"
#include "workspace/agent_setup_record.h"
#include "workspace/agent_team_template.h"
#include "workspace/report.h"

namespace workspace {

// "api-key", "invite", "byot", "hosted-new" or "current-workspace", and the invite token.
struct TeamSource {
  std::string kind;
  std::string value;
};

// The source of a new bootstrap (a terminal may choose hosted onboarding).
base::Result<TeamSource> ResolveTeamBootstrapSource(const AgentsOptions& f);
// The source of an existing layout (never hosted onboarding).
base::Result<TeamSource> ResolveAgentsProvisionSource(const AgentsOptions& f);
bool HasAgentsProvisionExplicitSource(const AgentsOptions& f);
// "name:domain" from --namespace and --team, or "" when neither is given.
base::Result<std::string> ExpectedAgentsProvisionTeamID(const AgentsOptions& f);
// The team a bootstrap with these options joins and the public key (32 bytes) it signs its
// certificates with, known before anything is written: the invite's team, the team of
// --namespace/--team, or the current workspace's team; its key is the user's own team key, else
// the registry's answer. nullopt when the source names no existing team (a new hosted team, an
// API key) or the key cannot be had.
struct BootstrapTeamKey {
  std::string team_id;  // name:domain
  std::string public_key;
};
std::optional<BootstrapTeamKey> BootstrapTeamKeyOf(const base::Context& ctx,
                                                   const AgentsOptions& f);

// Whether the agent home `home` is the team's own: its `.vrel/` (a folder, not a link) holds a
// signing key for which it keeps the team's certificate, signed by the team's key. Wherever the
// home was moved, linked or restored from, that holds; a key of anyone else's never passes.
bool AgentHomeCertifiedByTeam(std::string_view home, const BootstrapTeamKey& team);

// The prefix from --identity-prefix, else TELVO_IDENTITY_PREFIX, TELVO_HUMAN or USER as a slug.
base::Result<std::string> ResolveAgentsIdentityPrefix(const AgentsOptions& f);
// The service of the agents commands: --telvo-url, else TELVO_URL, else the public service.
std::string AgentsServiceURL(const AgentsOptions& f);
// Team aliases and global names already taken in the team at the registry.
base::Result<std::pair<std::set<std::string>, std::set<std::string>>>
ExistingBYOTNamesForAgentsProvision(const base::Context& ctx, const AgentsOptions& f);

// The team aliases and global names already taken in the team the agents will join, as soon as
// the team is known: --namespace/--team and a local invite token name it at the registry, the
// current workspace (or `workspace_dir`, an agent of the layout) at the service. Empty when the
// team is known only once joined (an API key, a hosted invite, a new hosted team).
base::Result<std::pair<std::set<std::string>, std::set<std::string>>> ExistingTeamNamesForAgents(
    const base::Context& ctx, const AgentsOptions& f, std::string_view workspace_dir = "");
// Whether ExistingTeamNamesForAgents asks a server.
bool AgentsTeamKnownBeforeJoin(const AgentsOptions& f);

base::Result<void> InitTeamBootstrapPrimaryAgent(const base::Context& ctx, const AgentsOptions& f,
                                                 Report& report, const TeamSource& source,
                                                 const TeamBootstrapAgentPlan& plan);
base::Result<void> InitTeamBootstrapAdditionalAgent(const base::Context& ctx,
                                                    const AgentsOptions& f, Report& report,
                                                    std::string_view primary_dir,
                                                    const TeamBootstrapAgentPlan& plan);

struct InstallResult {
  bool roles = false;
  bool instructions = false;
};
// Initialises every agent (primary first) and installs roles and instructions. What an earlier
// run of the same command left is taken up: an agent already joined is kept, one whose
// certificate is on disk is connected, one whose key or recorded invite is there joins with them
// (a local team's agents join through invites recorded in their workspaces first), and the roles
// and instructions `record` says were installed are not installed again. `record` (may be null)
// is updated as they are.
base::Result<InstallResult> BootstrapTeamAndInitAgentDirs(
    const base::Context& ctx, const AgentsOptions& f, Report& report, const TeamSource& source,
    const TeamBootstrapSpec& spec, std::string_view template_dir,
    const std::vector<TeamBootstrapAgentPlan>& plans, AgentsSetupRecord* record = nullptr);

}  // namespace workspace
