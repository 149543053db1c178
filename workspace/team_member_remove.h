// Removing a member from a customer-controlled team (`vrel id team remove-member`): every valid
// certificate the member holds under its alias is revoked with the team key.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace workspace {

struct TeamRemoveMemberOptions {
  std::string team;
  std::string ns;
  std::string member;    // the member's address, or its alias in this team
  std::string registry;  // blank: the registry the directory is bound with, else the configured one
  std::string dir;       // the directory whose binding names the registry; blank: none
};

struct TeamRemoveMemberResult {
  std::string team_id;
  std::string member_address;  // as given; for an alias, the member's address when it has one
  // Every certificate of the member was revoked before this run: nothing was left to do.
  bool already_removed = false;
};

// Revokes the member's certificates (30 s) until the registry lists none valid for its alias.
base::Result<TeamRemoveMemberResult> RemoveTeamMember(const base::Context& ctx,
                                                      const TeamRemoveMemberOptions& o);

}  // namespace workspace
