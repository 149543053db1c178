/*
 * Looks up the certificate a directory holds for one team, then searches the registry's list for
 * its id and reports a revocation found there. Failures on the way, such as an id that does not
 * parse, no local certificate or no reply, give the same empty result as a valid certificate. A
 * caller can therefore act on a returned value but cannot take an empty one as proof of validity.
 */
#include "workspace/membership_revocation.h"

#include <chrono>

#include "base/strings.h"
#include "clientsetup/client.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/registry_client.h"

namespace workspace {

std::optional<CertificateRevocation> FindCertificateRevocation(const base::Context& parent,
                                                               std::string_view dir,
                                                               std::string_view team_id_in,
                                                               std::string_view registry_url_in) {
  std::string team_id = base::Trimmed(team_id_in);
  auto parts = vrelid::ParseTeamID(team_id);
  if (!parts) return std::nullopt;
  auto cert = vrelconfig::LoadTeamCertificateForTeam(dir, team_id);
  if (!cert) return std::nullopt;
  std::string cert_id = base::Trimmed(cert->certificate_id);
  if (cert_id.empty()) return std::nullopt;

  auto client = clientsetup::NewConfiguredRegistryClient();
  if (!client) return std::nullopt;
  std::string url = base::Trimmed(registry_url_in);
  // The membership's URL is read only when the argument is blank, and the client's default comes
  // last.
  if (url.empty()) {
    if (auto state = vrelconfig::LoadTeamState(dir)) {
      if (const auto* m = state->Membership(team_id)) url = base::Trimmed(m->registry_url);
    }
  }
  if (url.empty()) url = base::Trimmed(client->defaultRegistryURL());
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(15));
  auto rows = client->ListCertificates(ctx, url, parts->domain, parts->name, false);
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    if (base::Trimmed(row.certificate_id) != cert_id) continue;
    // The first row with the certificate's id settles the answer.
    if (base::IsBlank(row.revoked_at)) return std::nullopt;
    return CertificateRevocation{team_id, cert_id, base::Trimmed(cert->alias),
                                 base::Trimmed(row.revoked_at)};
  }
  return std::nullopt;
}

}  // namespace workspace
