// The membership request of the current identity (`vrel id team request`): the add-member
// command line the team's owner runs to admit it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace workspace {

struct TeamRequestOptions {
  std::string dir;   // the worktree whose identity asks
  std::string team;  // the canonical team id
  std::string alias;
};

struct TeamRequest {
  std::vector<std::string> command;  // the words of the command line
  std::string team_id, team, domain, did_key, alias;
  std::string did_vrel, address;  // of a global identity; blank otherwise
};

// Local only: reads the worktree's signing key and identity.
base::Result<TeamRequest> BuildTeamRequest(const TeamRequestOptions& o);

}  // namespace workspace
