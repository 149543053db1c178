// A team invite from a worktree (`vrel id team invite`, `vrel team invite`): for the named team,
// or the worktree's active team; local (the team key is on this machine, or the team has no
// service) or hosted (issued by the team's service).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/selection.h"
#include "workspace/invite_redeem.h"

namespace workspace {

struct TeamInviteOptions {
  std::string dir;
  std::string team;
  std::string ns;  // --namespace
  bool local = false;
  bool global = false;
};

// A hosted invite is issued with the client `selection` chooses.
base::Result<CreatedInvite> CreateTeamInvite(const base::Context& ctx,
                                             const clientsetup::SelectionOptions& selection,
                                             const TeamInviteOptions& o);

}  // namespace workspace
