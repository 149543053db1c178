// The team certificates of a worktree across a rotation of its signing key: each names the key
// it was issued for, so once the key is replaced the worktree can use a team only with a new
// certificate. Where the team key is in this user's store the certificate is renewed at once;
// elsewhere the team's controller has to issue one, and the user is told so before the rotation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_client.h"
#include "workspace/report.h"

namespace workspace {

struct CertificateRenewal {
  std::string team_id, domain, team_name;
  vrelid::TeamCertificate old_cert;
  std::string team_key;      // empty when this machine cannot renew the certificate
  std::string registry_url;  // where the team's certificates are registered
};

// The certificates of `dir` issued for `old_did`, each with the team key when the user's store
// holds the key that signed it. `registry_url` is used for teams whose membership names none.
base::Result<std::vector<CertificateRenewal>> PlanCertificateRenewals(
    std::string_view dir, std::string_view old_did, std::string_view registry_url);

// What renewing the certificate for `new_did` takes where this machine cannot: the team's
// controller issues one for the new key, then it is fetched here.
std::string CertificateRenewalSteps(std::string_view dir, const vrelid::TeamCertificate& cert,
                                    std::string_view new_did);

// Says, before the rotation to `new_did`, which certificates of `dir` need their team's
// controller.
void ReportPlannedRenewals(std::string_view dir, const std::vector<CertificateRenewal>& plans,
                           std::string_view new_did, Report& report);

// Issues, registers and stores a certificate for `new_key` in place of each renewable one, and
// revokes at the registry every other certificate of the member in that team (the old key's,
// and any a killed earlier run registered). A certificate the registry already holds for the
// new key is fetched rather than issued again, so a rerun finishes what a run left half done.
// The old certificate is replaced on disk only after the revocations: while it stays, a rerun of
// `vrel id rotate-key` finds the renewal unfinished. A team that cannot be renewed here gets a
// warning naming the steps. Returns the teams whose renewal failed (each reported).
std::vector<std::string> RenewTeamCertificates(const base::Context& ctx, std::string_view dir,
                                               const std::vector<CertificateRenewal>& plans,
                                               std::string_view new_key, Report& report);

// The certificates of `dir` that name an earlier key of its identity (one archived under
// `.vrel/rotated/`, `archived_dir`) where the team key is here: a rotation whose renewal did not
// finish. `current_did` is the identity's key now.
base::Result<std::vector<CertificateRenewal>> PlanUnfinishedRenewals(std::string_view dir,
                                                                     std::string_view archived_dir,
                                                                     std::string_view current_did,
                                                                     std::string_view registry_url);

struct RevokedCertificate {
  std::string certificate_id;
  std::string member_did_key;  // the key it named
};

// Revokes at the registry every active certificate of team `domain`/`team_name` of the identity
// `did_vrel` that names a key other than `did_key`, the member's current key: the ones of keys it
// rotated away from. Certificates naming the current key stay valid, whoever issued them, and a
// member without a did:vrel has no other keys to tell. Returns what it revoked.
base::Result<std::vector<RevokedCertificate>> RevokeOtherMemberCertificates(
    const base::Context& ctx, vrelid::RegistryClient& registry, std::string_view registry_url,
    std::string_view domain, std::string_view team_name, std::string_view team_key,
    std::string_view did_vrel, std::string_view did_key, std::string_view keep_id);

// Where a test of interrupted rotations stops the process: when VREL_TEST_ROTATE_KILL_AT names
// `step`, the process kills itself there with SIGKILL, as an outside kill would end it.
void RotationKillPoint(std::string_view step);

}  // namespace workspace
