/*
 * Puts a team certificate, chosen by its id, into a worktree and records the membership. The
 * certificate in place is looked at first: the same id is confirmed without a new fetch, and a
 * different one blocks the way unless it is revoked or force is set. Only then are the signing key
 * loaded and the registry asked. Both successful paths end in recordMembership, so running the
 * command again also renews the local record.
 */
#include "workspace/team_cert_fetch.h"

#include <fmt/format.h>

#include <chrono>

#include "base/cli_error.h"
#include "base/strings.h"
#include "clientsetup/client.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/runtime_tracking.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/registry_client.h"
#include "workspace/encryption_key_setup.h"
#include "workspace/membership.h"
#include "workspace/membership_revocation.h"

namespace workspace {

namespace {

// The membership of an installed certificate, and the worktree's encryption key.
base::Result<void> recordMembership(const std::string& dir, const std::string& team_id,
                                    const vrelid::TeamCertificate& c, const std::string& rel,
                                    const std::string& registry_url) {
  // The membership is stored in the form of an accepted invite. The encryption key comes second,
  // so it is not set up when recording the membership fails.
  TeamAcceptInviteOutput rec{"accepted", team_id, base::Trimmed(c.alias), rel};
  TRY(UpsertAcceptedTeamMembershipState(dir, &rec, &c, registry_url, "", false));
  TRY(EnsureLocalIdentityEncryptionKeyForDir(dir));
  return {};
}

// The registry client, and the registry the certificate is fetched from.
base::Result<std::pair<vrelid::RegistryClient, std::string>> registryFor(
    const std::string& registry) {
  vrelid::RegistryClient client = TRY(clientsetup::NewConfiguredRegistryClient());
  if (base::IsBlank(registry)) {
    // The URL is copied out before the client is moved into the pair; after the move the client
    // could no longer be asked for it.
    std::string url = base::Trimmed(client.defaultRegistryURL());
    return std::pair{std::move(client), url};
  }
  if (auto r = client.SetFallbackRegistryURL(base::Trimmed(registry)); !r) {
    return base::Fail(base::Errorf("invalid --registry: {}", r.error()));
  }
  return std::pair{std::move(client), base::Trimmed(registry)};
}

}  // namespace

base::Result<TeamCertFetchResult> FetchTeamCertificate(const base::Context& parent,
                                                       const TeamCertFetchOptions& o) {
  std::string team = base::ToLowerASCII(base::TrimSpace(o.team));
  std::string domain = vrelconfig::NormalizeDomain(o.ns);
  std::string cert_id = base::Trimmed(o.cert_id);
  // These checks come after normalising, so a value of spaces alone counts as missing.
  if (team.empty()) return base::Fail(base::UsageErrorf("--team is required"));
  if (domain.empty()) return base::Fail(base::UsageErrorf("--namespace is required"));
  if (cert_id.empty()) return base::Fail(base::UsageErrorf("--cert-id is required"));
  const std::string& dir = o.dir;
  std::string team_id = vrelid::BuildTeamID(domain, team);
  // The team id becomes part of a file path below, so it is checked before any path is built from
  // it.
  TRY(CheckTeamIDForPath(team_id));
  std::string abs_path = vrelconfig::TeamCertificatePath(dir, team_id);
  auto existing = vrelconfig::LoadTeamCertificateForTeam(dir, team_id);
  if (existing && base::Trimmed(existing->certificate_id) == cert_id) {
    // Recognised locally, but not vouched for again once the team revoked it; a registry that
    // cannot be asked leaves the local answer standing.
    if (auto revoked = FindCertificateRevocation(parent, dir, team_id, o.registry)) {
      return base::Fail(
          fmt::format("team certificate {} of {} was revoked at {}; the team removed this member",
                      revoked->certificate_id, team_id, revoked->revoked_at));
    }
    std::string rel = vrelconfig::TeamCertificateRelativePath(team_id);
    // No registry URL is passed, since this certificate was not fetched from one in this run.
    TRY(recordMembership(dir, team_id, *existing, rel, ""));
    return TeamCertFetchResult{"already_installed", team_id, *existing, rel};
  }
  // A certificate the team revoked holds nothing a newer one could lose: it is replaced as a
  // fresh one would be installed.
  bool replaces_revoked = false;
  if (!o.force && existing) {
    // Asked only when a certificate is in place and force is off, because the answer matters in
    // that case alone.
    replaces_revoked = FindCertificateRevocation(parent, dir, team_id, o.registry).has_value();
  }
  if (!o.force && !replaces_revoked) {
    if (existing) {
      return base::Fail(base::UsageErrorf(
          "team certificate already exists at {} with certificate_id {}; use --force to overwrite",
          abs_path, base::Trimmed(existing->certificate_id)));
    }
    // A missing file is the normal first install and passes. Any other read error stops here, so a
    // damaged or unreadable certificate is not overwritten without force.
    if (!vrelconfig::IsNotExist(existing.error())) {
      return base::Fail(base::Errorf(
          "existing team certificate at {} could not be read: {} (use --force to overwrite)",
          abs_path, existing.error()));
    }
  }
  // --force skips reading the certificate in place; the key is still this worktree's only when
  // its runtime folder is.
  TRY(vrelconfig::EnsureRuntimeStateOwned(dir));
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(dir));
  if (!key) {
    return base::Fail(base::Errorf(
        "load local signing key: {} (run `vrel id create` first on this machine)", key.error()));
  }
  auto [client, registry_url] = TRY(registryFor(o.registry));
  // The 30 seconds cover the fetch alone; the revocation lookups above run under the caller's own
  // context.
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  auto cert = client.FetchTeamCertificate(ctx, registry_url, domain, team, cert_id, *key);
  if (!cert) return base::Fail(base::Errorf("fetch certificate: {}", cert.error()));
  // The file is stored under the requested team's id, so a certificate of another team must be
  // turned away before it is saved.
  if (base::Trimmed(cert->team_id) != team_id) {
    return base::Fail(fmt::format("fetched certificate team_id {} does not match requested {}",
                                  base::Quote(base::Trimmed(cert->team_id)), base::Quote(team_id)));
  }
  std::string rel = TRY(vrelconfig::SaveTeamCertificateForTeam(dir, team_id, *cert));
  // Recording follows saving. If it fails, the certificate is already on disk, and a second run
  // with the same id takes the already_installed path and records it then.
  TRY(recordMembership(dir, team_id, *cert, rel, registry_url));
  return TeamCertFetchResult{"installed", team_id, *cert, rel};
}

}  // namespace workspace
