// Joining a team with an invite token in a worktree: `accept-invite` (the first team, or the same
// team again) and `add` (another team beside those already joined, undone when it cannot be
// recorded).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "workspace/membership.h"
#include "workspace/report.h"

namespace workspace {

struct TeamJoinOptions {
  std::string dir;
  std::string token;
  std::string alias;
  std::string address;
};

// Redeems the invite, records the membership as the active team and makes sure the worktree has
// an encryption key.
base::Result<TeamAcceptInviteOutput> AcceptTeamInvite(const base::Context& ctx,
                                                      const TeamJoinOptions& o, Report& report);

// Redeems the invite for a team not joined yet and records it beside the others (status
// "added"). A team already joined is refused before a local invite is spent; a redemption that
// cannot be recorded is revoked and its certificate file removed.
base::Result<TeamAcceptInviteOutput> AddTeamByInvite(const base::Context& ctx,
                                                     const TeamJoinOptions& o, Report& report);

}  // namespace workspace
