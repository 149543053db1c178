/*
 * Moves a worktree's team certificates from a replaced signing key to the new one. Planning reads
 * the stored certificates and pairs each with a registry address and, where this machine holds it,
 * the team key. Renewal then works through the plans one team at a time: it finds or registers a
 * certificate for the new key, revokes the member's others, and saves the new one locally last.
 * Because the stored certificate keeps naming the archived key until that save, a later run can
 * recognise unfinished work from local files alone.
 */
#include "workspace/identity_rotate_certs.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/shell_quote.h"
#include "base/strings.h"
#include "clientsetup/client.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/selection.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/registry_client.h"

namespace workspace {

// Ends the process at a named step when the environment variable holds exactly that name, and does
// nothing when it is unset. With "renew-registered", for example, the run stops after registration
// and before any revocation.
void RotationKillPoint(std::string_view step) {
  const char* at = std::getenv("VREL_TEST_ROTATE_KILL_AT");
  // SIGKILL cannot be caught, so no destructor or cleanup runs and the disk and registry stay as a
  // sudden interruption would leave them.
  if (at != nullptr && step == at) ::kill(::getpid(), SIGKILL);
}

namespace {

// The signing key of `did` archived under `archived_dir` by a rotation, or "".
std::string archivedKey(std::string_view archived_dir, std::string_view did) {
  if (did.empty()) return "";
  std::string base(did);
  // The DID becomes a file name by replacing separators: "did:key:zAb" is looked up as
  // "did-key-zAb.key". Whatever writes the archive has to use the same mapping, or the key is not
  // found.
  for (char& c : base) {
    if (c == ':' || c == '/' || c == '\\') c = '-';
  }
  auto key = vrelid::LoadSigningKey(
      (std::filesystem::path(std::string(archived_dir)) / (base + ".key")).string());
  // The public half starts at byte 32 of the key. Deriving the DID from it again rejects a file
  // whose name matches but whose content is another key; a failed load and a mismatch both give
  // "".
  if (!key || vrelid::ComputeDIDKey(std::string_view(*key).substr(32)) != did) return "";
  return *key;
}

// The renewals of the certificates of `dir` whose member key `names_key` picks.
base::Result<std::vector<CertificateRenewal>> planRenewals(
    std::string_view dir, std::string_view registry_url,
    const std::function<bool(std::string_view member_did_key)>& names_key) {
  std::vector<CertificateRenewal> out;
  std::vector<vrelconfig::StoredTeamCertificate> stored =
      TRY(vrelconfig::ListTeamCertificates(dir));
  if (stored.empty()) return out;
  vrelconfig::TeamState state;
  // A team state that fails to load is not an error here: the state stays empty and each plan
  // keeps the registry address the caller gave.
  if (auto loaded = vrelconfig::LoadTeamState(dir)) state = *loaded;
  for (const auto& s : stored) {
    if (!names_key(base::Trimmed(s.certificate.member_did_key))) continue;
    auto parts = vrelid::ParseTeamID(s.team_id);
    if (!parts) continue;  // no team this machine could name
    CertificateRenewal r;
    r.team_id = s.team_id;
    r.domain = parts->domain;
    r.team_name = parts->name;
    r.old_cert = s.certificate;
    r.registry_url = base::Trimmed(registry_url);
    // The membership's own registry wins over the caller's, since a team may be hosted elsewhere
    // than the identity.
    if (const vrelconfig::TeamMembership* m = state.Membership(s.team_id);
        m != nullptr && !base::IsBlank(m->registry_url)) {
      r.registry_url = vrelconfig::FollowedRegistryURLIn(dir, m->registry_url);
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
    // A plan without a usable team key is still returned, with team_key empty. Callers rely on
    // that to tell renewals they can do from those they can only report.
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Selects the certificates that name exactly the replaced key, including those whose team key is
// absent, so that the user can be told about them.
base::Result<std::vector<CertificateRenewal>> PlanCertificateRenewals(
    std::string_view dir, std::string_view old_did, std::string_view registry_url) {
  std::string old = base::Trimmed(old_did);
  return planRenewals(dir, registry_url, [&](std::string_view did) { return did == old; });
}

// Finds leftovers of an earlier rotation: a certificate counts when its member key differs from
// the current one and its private key is in the archive. A key that was never archived here is
// left alone.
base::Result<std::vector<CertificateRenewal>> PlanUnfinishedRenewals(
    std::string_view dir, std::string_view archived_dir, std::string_view current_did,
    std::string_view registry_url) {
  std::string current = base::Trimmed(current_did);
  auto archived = [&](std::string_view did) {
    return did != current && !archivedKey(archived_dir, did).empty();
  };
  std::vector<CertificateRenewal> plans = TRY(planRenewals(dir, registry_url, archived));
  // Without the team key a rerun could not finish these either, so keeping them would make the
  // rotation look unfinished on every run.
  std::erase_if(plans, [](const CertificateRenewal& r) { return r.team_key.empty(); });
  return plans;
}

// Revokes the member's remaining certificates, sparing keep_id and those naming the current key. A
// failure returns at once and the list is lost, but revocations already made stand; a repeat call
// skips them by their revoked_at.
base::Result<std::vector<RevokedCertificate>> RevokeOtherMemberCertificates(
    const base::Context& ctx, vrelid::RegistryClient& registry, std::string_view registry_url,
    std::string_view domain, std::string_view team_name, std::string_view team_key,
    std::string_view did_vrel_in, std::string_view did_key_in, std::string_view keep_id) {
  std::string did_vrel = base::Trimmed(did_vrel_in), did_key = base::Trimmed(did_key_in);
  std::vector<RevokedCertificate> revoked;
  // An empty did:vrel would match every certificate that names none, including other members', so
  // nothing is revoked without both identifiers.
  if (did_vrel.empty() || did_key.empty()) return revoked;
  auto active = registry.ListCertificates(ctx, registry_url, domain, team_name, true);
  if (!active) {
    return base::Fail(base::Errorf("list the certificates of the team: {}", active.error()));
  }
  for (const vrelid::RegistryCertificate& c : *active) {
    if (!base::IsBlank(c.revoked_at) || base::Trimmed(c.certificate_id) == keep_id) continue;
    if (base::Trimmed(c.member_did_vrel) != did_vrel) continue;
    if (base::Trimmed(c.member_did_key) == did_key) continue;  // the current key: still valid
    if (auto r = registry.RevokeCertificate(ctx, registry_url, domain, team_name,
                                            base::Trimmed(c.certificate_id), team_key);
        !r) {
      return base::Fail(base::Errorf("revoke certificate {}: {}", c.certificate_id, r.error()));
    }
    revoked.push_back({base::Trimmed(c.certificate_id), base::Trimmed(c.member_did_key)});
  }
  return revoked;
}

std::string CertificateRenewalSteps(std::string_view dir, const vrelid::TeamCertificate& cert,
                                    std::string_view new_did) {
  return clientsetup::TeamCertificateRenewalSteps(dir, cert, new_did);
}

// Only warns, and changes nothing; plans that have their team key are passed over in silence.
void ReportPlannedRenewals(std::string_view dir, const std::vector<CertificateRenewal>& plans,
                           std::string_view new_did, Report& report) {
  for (const auto& p : plans) {
    if (!p.team_key.empty()) continue;
    report.Warn(fmt::format(
        "Warning: the team key of {} is not on this machine, so its certificate cannot be "
        "renewed here; until it is, this worktree cannot act in team {}. To renew it after the "
        "rotation: {}",
        p.team_id, p.team_id, CertificateRenewalSteps(dir, p.old_cert, new_did)));
  }
}

// Returns the teams a rerun can still finish. One team's failure is recorded and warned about, and
// the loop goes on to the next.
std::vector<std::string> RenewTeamCertificates(const base::Context& ctx, std::string_view dir,
                                               const std::vector<CertificateRenewal>& plans,
                                               std::string_view new_key, Report& report) {
  std::vector<std::string> unfinished;
  if (plans.empty()) return unfinished;
  std::string new_did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(new_key));
  auto registry = clientsetup::NewConfiguredRegistryClient();
  for (const auto& p : plans) {
    auto failed = [&](const base::Error& err) {
      unfinished.push_back(p.team_id);
      report.Warn(fmt::format(
          "Warning: could not renew the certificate of team {} for {}: {}. Rerun `vrel id "
          "rotate-key` to finish it, or renew it by hand: {}",
          p.team_id, new_did, err.Message(), CertificateRenewalSteps(dir, p.old_cert, new_did)));
    };
    // Not added to the unfinished list: a rerun cannot help while the team key is absent, so the
    // user gets the manual steps instead.
    if (p.team_key.empty()) {
      report.Warn(fmt::format(
          "Warning: the certificate of team {} still names the replaced key; to renew it: {}",
          p.team_id, CertificateRenewalSteps(dir, p.old_cert, new_did)));
      continue;
    }
    if (!registry) {
      failed(registry.error());
      continue;
    }
    std::string did_vrel = base::Trimmed(p.old_cert.member_did_vrel);
    auto active = registry->ListCertificates(ctx, p.registry_url, p.domain, p.team_name, true);
    if (!active) {
      failed(base::Errorf("list the certificates of the team: {}", active.error()));
      continue;
    }
    // A certificate for the new key that an interrupted run registered is taken up, not issued
    // a second time.
    std::optional<vrelid::TeamCertificate> cert;
    // Key, did:vrel and alias must all match, the alias without regard to ASCII case. If fetching
    // a match fails, the search goes on, and a new certificate is signed when none can be fetched.
    for (const vrelid::RegistryCertificate& c : *active) {
      if (!base::IsBlank(c.revoked_at) || base::Trimmed(c.member_did_key) != new_did ||
          base::Trimmed(c.member_did_vrel) != did_vrel ||
          !base::EqualFoldASCII(base::Trimmed(c.alias), base::Trimmed(p.old_cert.alias))) {
        continue;
      }
      if (auto fetched = registry->FetchTeamCertificate(ctx, p.registry_url, p.domain, p.team_name,
                                                        c.certificate_id, new_key)) {
        cert = *fetched;
        break;
      }
    }
    if (!cert) {
      // The old key consents to its replacement: the registry then swaps the certificates in one
      // step, which is how it knows the member renewing from another identity wanting the alias
      // (a local-scope certificate names no did:vrel to tell them apart).
      std::optional<vrelid::CertificateRenewalProof> proof;
      if (std::string old_key = archivedKey(
              (std::filesystem::path(vrelconfig::WorktreeStateDir(dir)) / "rotated").string(),
              base::Trimmed(p.old_cert.member_did_key));
          !old_key.empty() && !base::IsBlank(p.old_cert.certificate_id)) {
        proof = vrelid::CertificateRenewalProof{base::Trimmed(p.old_cert.certificate_id), old_key};
      }
      // Everything but the member key is carried over from the old certificate, so address, alias,
      // scope and lifetime survive the rotation.
      auto signed_cert = vrelid::SignTeamCertificate(
          p.team_key, p.old_cert.team_id, new_did, p.old_cert.member_did_vrel,
          p.old_cert.member_address, p.old_cert.alias, p.old_cert.identity_scope,
          p.old_cert.lifetime);
      if (!signed_cert) {
        failed(signed_cert.error());
        continue;
      }
      // Without the archived old key or a certificate id no proof is sent, and the registration
      // rests on the team key alone.
      if (auto r =
              registry->RegisterCertificate(ctx, p.registry_url, p.domain, p.team_name,
                                            &*signed_cert, p.team_key, proof ? &*proof : nullptr);
          !r) {
        failed(base::Errorf("register certificate at registry: {}", r.error()));
        continue;
      }
      cert = *signed_cert;
    }
    RotationKillPoint("renew-registered");
    // The old certificate names a key that is retired now: it should not open the team.
    if (auto r =
            RevokeOtherMemberCertificates(ctx, *registry, p.registry_url, p.domain, p.team_name,
                                          p.team_key, did_vrel, new_did, cert->certificate_id);
        !r) {
      failed(r.error());
      continue;
    }
    RotationKillPoint("renew-revoked");
    // Saving comes last on purpose. If the run stops earlier, the stored certificate still names
    // the archived key, so the next run plans this team again, takes up the registered certificate
    // and repeats only what is left.
    if (auto saved = vrelconfig::SaveTeamCertificateForTeam(dir, p.team_id, *cert); !saved) {
      failed(base::Errorf("save team certificate: {}", saved.error()));
      continue;
    }
    report.Info(fmt::format("Renewed the certificate of team {} for the new key.", p.team_id));
  }
  return unfinished;
}

}  // namespace workspace
