// Adding a member to a customer-controlled team (`vrel id team add-member`): the team key signs a
// certificate for the member (a registered address, or a did:key given by hand) and the registry
// records it.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workspace/identity_rotate_certs.h"

namespace workspace {

struct TeamAddMemberOptions {
  std::string team;
  std::string ns;
  std::string member;  // a registered address; or:
  std::string did;     // a did:key with its alias, and optionally its did:vrel and address
  std::string alias;
  std::string did_vrel;
  std::string address;
  // "ephemeral" or "persistent", as the flags chose it (a member address is always persistent).
  std::string lifetime = "ephemeral";
};

struct TeamAddMemberResult {
  std::string team_id, domain, team;
  std::string member_did_key, member_address;  // the address may be blank
  std::string certificate_id;
  // Earlier certificates of the same identity naming a key it no longer holds (one it rotated
  // away from), revoked once the new one is registered; and why that could not be done. Those
  // naming its current key stay valid.
  std::vector<RevokedCertificate> revoked;
  std::string revoke_warning;
};

// Signs and registers the member's certificate (30 s). An alias another member of the team
// holds is refused. For a member with a did:vrel whose current key the certificate names, the
// team's certificates of that identity naming other keys are revoked.
base::Result<TeamAddMemberResult> AddTeamMember(const base::Context& ctx,
                                                const TeamAddMemberOptions& o);

}  // namespace workspace
