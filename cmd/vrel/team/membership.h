// The team-membership state of a directory that every way of joining a team shares: the teams
// file, the certificate of the active team, the workspace binding's membership cache, and the
// invite and redemption operations. Other areas (workspace setup, repository layouts) call these
// directly, so none of them prints a result; warnings go to the app's standard error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/identity/team_certificate.h"

namespace vrelid {
class RegistryClient;
}

namespace vrelcli {

class App;

// ---- team ids from outside ----

// A team id that will name a file under .vrel/team-certs/: one that parses as a
// `vrelid::TeamID`.
base::Result<void> CheckTeamIDForPath(std::string_view team_id);

// ---- teams.yaml ----

// The directory's teams.yaml; a missing file is the usage error "current identity is missing
// .vrel/teams.yaml; join a team first".
base::Result<vrelconfig::TeamState> RequireTeamStateForMembership(std::string_view dir);
// The same, with nothing for a missing file.
base::Result<std::optional<vrelconfig::TeamState>> LoadOptionalTeamState(std::string_view dir);

struct TeamAcceptInviteOutput {
  std::string status;
  std::string team_id;
  std::string alias;
  std::string cert_path;  // relative to .vrel/
};

// Records a joined team in teams.yaml. Blank URLs keep those the membership already had; the
// team becomes active when `activate` is set or no team was active.
base::Result<void> UpsertAcceptedTeamMembershipState(std::string_view dir,
                                                     const TeamAcceptInviteOutput* output,
                                                     const vrelid::TeamCertificate* certificate,
                                                     std::string_view registry_url,
                                                     std::string_view service_url, bool activate);

// Updates one membership of a loaded binding in memory (the caller saves it). A blank role name
// or workspace id keeps the one already recorded.
void UpsertWorkspaceMembershipCache(vrelconfig::WorktreeWorkspace* workspace,
                                    std::string_view team_id, std::string_view alias,
                                    std::string_view role_name, std::string_view workspace_id,
                                    std::string_view cert_path, std::string_view joined_at);

struct CurrentTeamCertificate {
  vrelid::TeamCertificate certificate;
  std::string path;  // under the directory's .vrel/
};
// The active team's certificate, or the only certificate when there is no usable teams.yaml.
base::Result<CurrentTeamCertificate> LoadCurrentTeamCertificate(std::string_view dir);

// The certificate's identity scope: the first non-blank of its scope and legacy lifetime,
// normalised ("global" or "local").
std::string CertificateIdentityScope(const vrelid::TeamCertificate& cert);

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
// A single-use invite issued by the service for the directory's team (certificate-authenticated).
base::Result<CreatedInvite> CreateHostedTeamInviteToken(App& app, std::string_view dir,
                                                        std::string_view team_id, bool local);

// ---- redemption ----

struct AcceptedTeamInvite {
  TeamAcceptInviteOutput output;
  vrelid::TeamCertificate certificate;
  std::string registry_url;
  std::string telvo_url;
  std::string domain;
  std::string team_name;
};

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

// "domain/name" split into the normalised domain and the lower-cased name; a usage error
// "invalid address %q (expected domain/name)" otherwise.
struct ParsedAddress {
  std::string domain;
  std::string name;
};
base::Result<ParsedAddress> ParseMemberAddress(std::string_view address);

// A blank address passes; otherwise the registry must hold the address for `did_vrel`, currently
// bound to `did_key`.
base::Result<void> ValidateMemberAddressForCertificate(
    const base::Context& ctx, vrelid::RegistryClient* client, std::string_view registry_url,
    std::string_view address, std::string_view did_vrel, std::string_view did_key);

}  // namespace vrelcli
