// The steps every way of creating a directory's identity shares: the target guard that refuses a
// directory already holding identity or binding files, and the writer of the signing key and
// team certificate. Also the registry steps of a local-stack identity and the test that tells
// an unreachable registry from a refusal.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/identity/team_certificate.h"

namespace vrelid {
class RegistryClient;
}

namespace vrelcli {

// Adds the git exclude entry, then refuses (exit 2) a directory holding .vrel/signing.key,
// identity.yaml, team-certs or workspace.yaml: "refusing to overwrite existing <path>".
base::Result<void> EnsureConnectTargetClean(std::string_view dir);

// .vrel/signing.key (seed PEM, 0600) and the certificate under .vrel/team-certs/.
base::Result<void> PersistLocalSigningKeyAndCertificate(std::string_view dir,
                                                        std::string_view private_key,
                                                        const vrelid::TeamCertificate* cert);

// Status 500 or more from a registry, a deadline or cancellation, a network or URL error.
bool IsRegistryUnavailableError(const base::Error& err);

// The name of a planned identity: trimmed, lower-cased; "--name is required" and
// "--name must not contain '/'" are usage errors.
base::Result<std::string> NormalizeIDCreateName(std::string_view name);

// The namespace controller key of `domain` from the user's store, or a new one stored with its
// metadata. Returns the 64-byte key.
base::Result<std::string> LoadOrCreateControllerKey(std::string_view domain,
                                                    std::string_view registry_url);

// The namespace exists at the registry and is controlled by `controller_key`.
base::Result<void> EnsureStandaloneNamespace(const base::Context& ctx,
                                             vrelid::RegistryClient& registry,
                                             std::string_view registry_url, std::string_view domain,
                                             std::string_view controller_key);

struct LocalTeamMember {
  std::string team_id;
  std::string team_did_key;
  vrelid::TeamCertificate certificate;
};

// The team (its key from the user's store or new), created at the registry or found pinned to
// that key; a certificate for the member signed and registered.
base::Result<LocalTeamMember> BootstrapLocalTeamMemberWithLifetime(
    const base::Context& ctx, vrelid::RegistryClient& registry, std::string_view registry_url,
    std::string_view domain, std::string_view team_name, std::string_view controller_key,
    std::string_view member_did_vrel, std::string_view member_key, std::string_view address,
    std::string_view alias, std::string_view lifetime);

}  // namespace vrelcli
