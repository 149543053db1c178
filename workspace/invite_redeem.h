// Team invites and their redemption: a local invite (a record in the user's state directory and
// a token carrying its secret, redeemed here with the team key) or a hosted one (a single-use
// token of the service); the revocation that takes a redemption back.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/selection.h"
#include "vrelid/identity/team_certificate.h"
#include "workspace/membership.h"
#include "workspace/report.h"

namespace vrelid {
class RegistryClient;
}

namespace workspace {

// ---- invites ----

struct CreatedInvite {
  std::string invite_id;
  std::string token;
};

// A local invite for a team whose key is on this machine: the record is stored in the user's
// state directory and the token carries its secret.
base::Result<CreatedInvite> CreateTeamInviteToken(std::string_view domain,
                                                  std::string_view team_name,
                                                  std::string_view registry_url,
                                                  std::string_view service_url, bool ephemeral);
struct AcceptedTeamInvite {
  TeamAcceptInviteOutput output;
  vrelid::TeamCertificate certificate;
  std::string registry_url;
  std::string telvo_url;
  std::string domain;
  std::string team_name;
};

// A single-use invite issued by the service for the directory's team (certificate-authenticated,
// the client chosen with `selection` and `team_id` as the team).
base::Result<CreatedInvite> CreateHostedTeamInviteToken(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection, std::string_view dir,
    std::string_view team_id, bool local);

// ---- redemption ----

struct InviteRedeemOptions {
  std::string dir;
  std::string token;
  std::string alias;
  std::string address;
  // Where a hosted token is redeemed; blank: TELVO_URL, else the hosted service.
  std::string hosted_service_url;
};

// Redeems a local or hosted invite token in `o.dir`: the signing key and the certificate are
// stored under its .vrel/; teams.yaml is left to the caller.
base::Result<AcceptedTeamInvite> AcceptTeamInviteWithDetails(const base::Context& ctx,
                                                             const InviteRedeemOptions& o,
                                                             Report& report);

// Revokes the certificate of a redemption at the registry with the local team key.
base::Result<void> RevokeAcceptedTeamCertificate(const base::Context& ctx,
                                                 const AcceptedTeamInvite* accepted);
// Revokes, removes the stored certificate file, and returns `cause` (with the revocation's
// failure appended when there was one).
base::Error RollbackAddedTeamCertificate(const base::Context& ctx, std::string_view dir,
                                         const AcceptedTeamInvite& accepted, base::Error cause);

// A blank address passes; otherwise the registry must hold the address for `did_vrel`, currently
// bound to `did_key`.
base::Result<void> ValidateMemberAddressForCertificate(
    const base::Context& ctx, vrelid::RegistryClient* client, std::string_view registry_url,
    std::string_view address, std::string_view did_vrel, std::string_view did_key);

}  // namespace workspace
