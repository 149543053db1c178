// The team-membership state of a directory (workspace/membership.h) under the names the commands
// use, and the invite redemption run with the app's context, selection and report.
#pragma once

#include "workspace/invite_redeem.h"
#include "workspace/membership.h"

namespace vrelcli {

using workspace::AcceptedTeamInvite;
using workspace::CertificateIdentityScope;
using workspace::CheckTeamIDForPath;
using workspace::CreatedInvite;
using workspace::CreateTeamInviteToken;
using workspace::CurrentTeamCertificate;
using workspace::InviteRedeemOptions;
using workspace::LoadCurrentTeamCertificate;
using workspace::LoadOptionalTeamState;
using workspace::ParsedAddress;
using workspace::ParseMemberAddress;
using workspace::RequireTeamStateForMembership;
using workspace::TeamAcceptInviteOutput;
using workspace::UpsertAcceptedTeamMembershipState;
using workspace::UpsertWorkspaceMembershipCache;
using workspace::ValidateMemberAddressForCertificate;

class App;

// A single-use invite issued by the service for the directory's team (certificate-authenticated).
base::Result<CreatedInvite> CreateHostedTeamInviteToken(App& app, std::string_view dir,
                                                        std::string_view team_id, bool local);

// ---- redemption ----

// Redeems a local or hosted invite token in `dir`: the signing key and the certificate are
// stored under its .vrel/; teams.yaml is left to the caller. A hosted token is redeemed at
// `hosted_service_url` when given, else at TELVO_URL, else at the hosted service.
base::Result<AcceptedTeamInvite> AcceptTeamInviteWithDetails(
    App& app, std::string_view dir, std::string_view token, std::string_view alias,
    std::string_view address, std::string_view hosted_service_url = "");

// Revokes the certificate of a redemption at the registry with the local team key.
base::Result<void> RevokeAcceptedTeamCertificate(App& app, const AcceptedTeamInvite* accepted);
// Revokes, removes the stored certificate file, and returns `cause` (with the revocation's
// failure appended when there was one).
base::Error RollbackAddedTeamCertificate(App& app, std::string_view dir,
                                         const AcceptedTeamInvite& accepted, base::Error cause);

}  // namespace vrelcli
