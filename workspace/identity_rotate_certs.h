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
std::string CertificateRenewalSteps(const vrelid::TeamCertificate& cert, std::string_view new_did);

// Says, before the rotation to `new_did`, which certificates need their team's controller.
void ReportPlannedRenewals(const std::vector<CertificateRenewal>& plans, std::string_view new_did,
                           Report& report);

// Issues, registers and stores a certificate for `new_key` in place of each renewable one, and
// revokes the old one at the registry. A team that cannot be renewed here gets a warning naming
// the steps; a failure leaves that team's old certificate and is reported, not returned: the
// rotation itself is done.
void RenewTeamCertificates(const base::Context& ctx, std::string_view dir,
                           const std::vector<CertificateRenewal>& plans, std::string_view new_key,
                           Report& report);

}  // namespace workspace
