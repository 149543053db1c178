#include "workspace/identity_rotate_certs.h"

#include <fmt/format.h>

#include "base/shell_quote.h"
#include "base/strings.h"
#include "clientsetup/client.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/registry_client.h"

namespace workspace {

base::Result<std::vector<CertificateRenewal>> PlanCertificateRenewals(
    std::string_view dir, std::string_view old_did, std::string_view registry_url) {
  std::vector<CertificateRenewal> out;
  std::vector<vrelconfig::StoredTeamCertificate> stored =
      TRY(vrelconfig::ListTeamCertificates(dir));
  if (stored.empty()) return out;
  vrelconfig::TeamState state;
  if (auto loaded = vrelconfig::LoadTeamState(dir)) state = *loaded;
  for (const auto& s : stored) {
    if (base::Trimmed(s.certificate.member_did_key) != base::Trimmed(old_did)) continue;
    auto parts = vrelid::ParseTeamID(s.team_id);
    if (!parts) continue;  // no team this machine could name
    CertificateRenewal r;
    r.team_id = s.team_id;
    r.domain = parts->domain;
    r.team_name = parts->name;
    r.old_cert = s.certificate;
    r.registry_url = base::Trimmed(registry_url);
    if (const vrelconfig::TeamMembership* m = state.Membership(s.team_id);
        m != nullptr && !base::IsBlank(m->registry_url)) {
      r.registry_url = base::Trimmed(m->registry_url);
    }
    // Only the key that signed the certificate renews it: another key of the same name would
    // issue a certificate the team does not accept.
    if (auto exists = vrelconfig::TeamKeyExists(r.domain, r.team_name); exists && *exists) {
      if (auto key = vrelconfig::LoadTeamKey(r.domain, r.team_name);
          key && vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(*key)) ==
                     base::Trimmed(s.certificate.team_did_key)) {
        r.team_key = *key;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string CertificateRenewalSteps(const vrelid::TeamCertificate& cert, std::string_view new_did) {
  return clientsetup::TeamCertificateRenewalSteps(cert, new_did);
}

void ReportPlannedRenewals(const std::vector<CertificateRenewal>& plans, std::string_view new_did,
                           Report& report) {
  for (const auto& p : plans) {
    if (!p.team_key.empty()) continue;
    report.Warn(fmt::format(
        "Warning: the team key of {} is not on this machine, so its certificate cannot be "
        "renewed here; until it is, this worktree cannot act in team {}. To renew it after the "
        "rotation: {}",
        p.team_id, p.team_id, CertificateRenewalSteps(p.old_cert, new_did)));
  }
}

void RenewTeamCertificates(const base::Context& ctx, std::string_view dir,
                           const std::vector<CertificateRenewal>& plans, std::string_view new_key,
                           Report& report) {
  if (plans.empty()) return;
  std::string new_did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(new_key));
  auto registry = clientsetup::NewConfiguredRegistryClient();
  for (const auto& p : plans) {
    auto failed = [&](const base::Error& err) {
      report.Warn(fmt::format(
          "Warning: could not renew the certificate of team {} for {}: {}. "
          "To renew it: {}",
          p.team_id, new_did, err.Message(), CertificateRenewalSteps(p.old_cert, new_did)));
    };
    if (p.team_key.empty()) {
      report.Warn(fmt::format(
          "Warning: the certificate of team {} still names the replaced key; to renew it: {}",
          p.team_id, CertificateRenewalSteps(p.old_cert, new_did)));
      continue;
    }
    if (!registry) {
      failed(registry.error());
      continue;
    }
    auto cert = vrelid::SignTeamCertificate(p.team_key, p.old_cert.team_id, new_did,
                                            p.old_cert.member_did_vrel, p.old_cert.member_address,
                                            p.old_cert.alias, p.old_cert.identity_scope,
                                            p.old_cert.lifetime);
    if (!cert) {
      failed(cert.error());
      continue;
    }
    if (auto r = registry->RegisterCertificate(ctx, p.registry_url, p.domain, p.team_name, &*cert,
                                               p.team_key);
        !r) {
      failed(base::Errorf("register certificate at registry: {}", r.error()));
      continue;
    }
    if (auto saved = vrelconfig::SaveTeamCertificateForTeam(dir, p.team_id, *cert); !saved) {
      // The new certificate is registered but has no file: fetching it installs it.
      failed(base::Errorf("save team certificate: {}", saved.error()));
      continue;
    }
    report.Info(fmt::format("Renewed the certificate of team {} for the new key.", p.team_id));
    // The old certificate names a key that is retired now: it should not open the team.
    if (auto r = registry->RevokeCertificate(ctx, p.registry_url, p.domain, p.team_name,
                                             p.old_cert.certificate_id, p.team_key);
        !r) {
      report.Warn(fmt::format(
          "Warning: could not revoke the previous certificate {} of team {} at the registry: {}",
          p.old_cert.certificate_id, p.team_id, r.error().Message()));
    }
  }
}

}  // namespace workspace
