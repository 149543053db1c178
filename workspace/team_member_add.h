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
  // The consent a member printed when it rotated its key away from a certificate of this team
  // (vrelid::EncodeKeyRenewalConsent): the new certificate then renews that one, keeping its
  // did:vrel, address and scope, in place of being refused for the alias the member holds.
  std::string renewal_consent;
};

struct TeamAddMemberResult {
  std::string team_id, domain, team;
  std::string member_did_key, member_address;  // the address may be blank
  std::string certificate_id;
  // Earlier certificates of the member that no longer open the team: the one its alias had
  // (one alias keeps one valid certificate, the new one) and those of keys it rotated away from;
  // and why some could not be revoked.
  std::vector<RevokedCertificate> revoked;
  std::string revoke_warning;
  bool renewed = false;  // registered as the renewal the member consented to
  // The member already held a valid certificate for this key and alias saying the same: that one
  // is `certificate_id`, and nothing was issued.
  bool kept = false;
};

// Signs and registers the member's certificate (30 s). An alias another member of the team
// holds is refused, unless the member's renewal consent names it. The certificate replaces the
// member's earlier one under the alias; for a member with a did:vrel whose current key the
// certificate names, the team's certificates of that identity naming other keys are revoked.
base::Result<TeamAddMemberResult> AddTeamMember(const base::Context& ctx,
                                                const TeamAddMemberOptions& o);

}  // namespace workspace
