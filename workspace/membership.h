// The team-membership state of a directory that every way of joining a team shares: the teams
// file, the certificate of the active team, the workspace binding's membership cache.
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

namespace workspace {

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

// The binding's memberships with `team_id` first, in memory: the binding keeps the team the
// user chose last at its head, so that teams.yaml, when it is lost, is rebuilt with that team
// active (the doctor takes the binding's first certified membership).
void PutChosenMembershipFirst(vrelconfig::WorktreeWorkspace* workspace, std::string_view team_id);
// The same on the directory's workspace.yaml, saved when it changes; no binding is no change.
base::Result<void> RecordChosenTeamInBinding(std::string_view dir, std::string_view team_id);
// Takes the membership of a team the directory left out of its workspace.yaml, with `chosen`
// first; no binding is no change.
base::Result<void> RecordLeftTeamInBinding(std::string_view dir, std::string_view left,
                                           std::string_view chosen);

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

// "domain/name" split into the normalised domain and the lower-cased name; a usage error
// "invalid address %q (expected domain/name)" otherwise.
struct ParsedAddress {
  std::string domain;
  std::string name;
};
base::Result<ParsedAddress> ParseMemberAddress(std::string_view address);

}  // namespace workspace
