// `vrel agents provision`: the identities of an existing agents layout. A clean layout joins or
// founds its team (the primary agent first) and installs the template's roles and instructions; a
// layout whose every agent already has matching state only gets its homes and worktrees refreshed.
// Partial or mismatched state is refused, never merged, except what an interrupted provision of
// the layout recorded (AgentsSetupRecord): its rerun takes that up and finishes.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "workspace/agent_options.h"
#include "workspace/agent_plan.h"
#include "workspace/report.h"

namespace workspace {

// With --dry-run the plan; else, under the layout lock, the provisioned layout.
base::Result<AgentsProvisionOutput> ProvisionAgents(const base::Context& ctx,
                                                    const AgentsOptions& f, Report& report);

}  // namespace workspace
