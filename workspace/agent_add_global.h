// `vrel agents add --global` and the global agents of a bootstrap: a self-custodial identity with
// a global address, claimed at the registry in one request. The claim cannot be taken back, so
// every step from it on is recorded in a pending state in the new home, and a rerun of the same
// command continues from there.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/registry/registry_client.h"
#include "workspace/agent_add.h"
#include "workspace/agent_add_global_pending.h"
#include "workspace/agent_options.h"
#include "workspace/agent_team_template.h"
#include "workspace/report.h"

namespace workspace {

// The plan of a resumed global add, from its pending state.
base::Result<void> ApplyAgentsAddGlobalResume(const AgentsOptions& f, AgentsAddBuild& b,
                                              bool declared);

// The global add of the planned agent `b`: key, claim, layout, certificate, connection.
base::Result<void> AddGlobalAgent(const base::Context& ctx, const AgentsOptions& f, Report& report,
                                  AgentsAddBuild& b);

// A template agent with a global identity joins the team of `team_id` as `agents add --global`
// would: key first, then the atomic address claim with the namespace controller key, then the
// certificate signed with the local team key. Resumable with `agents add --global`.
base::Result<void> JoinAgentsGlobalIdentity(const base::Context& ctx, const AgentsOptions& f,
                                            Report& report, const TeamBootstrapAgentPlan& plan,
                                            std::string_view team_id);

// ---- the steps the add reaches through AgentsAddSteps ----
base::Result<vrelid::AtomicAddressClaimResult> DefaultClaimAgentsAddGlobalAddress(
    const base::Context& ctx, vrelid::RegistryClient& client, std::string_view registry_url,
    const vrelid::AtomicAddressClaimParams& params);
base::Result<LocalTeamBootstrapResult> EnsureAgentsAddGlobalCertificate(
    const base::Context& ctx, vrelid::RegistryClient& client, std::string_view registry_url,
    std::string_view controller_key, std::string_view identity_key,
    AgentsAddGlobalPendingState& state, std::string_view home);
base::Result<void> DefaultConnectAgentsAddGlobal(const base::Context& ctx, Report& report,
                                                 std::string_view dir, std::string_view service_url,
                                                 std::string_view role);

}  // namespace workspace
