// Assembling the service client of a workspace selection: the certificate client of a team
// membership, its pin store and resolver chain (pins first, then the registry), and the
// fallback transport that follows a moved base URL. Programs that act for a workspace (the
// command line, the runner, the gateway) build their clients with these.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "clientsetup/debug_log.h"
#include "telvo/client.h"
#include "vrelconfig/selection.h"
#include "vrelid/http/http.h"

namespace vrelid {
class Client;
class RegistryClient;
class RegistryResolver;
class StableIdentityResolver;
}  // namespace vrelid

namespace clientsetup {

// The selection's own address: its address, else "<domain>/<alias>", else its alias.
std::string SelectionAddress(const vrelconfig::Selection* selection);

// The team-certificate client of the directory's membership of `team_id` (the active one when
// blank); nullopt when the directory has no workspace binding.
base::Result<std::optional<telvo::Client>> ResolveCertificateClient(std::string_view dir,
                                                                    std::string_view base_url,
                                                                    std::string_view team_id);

// Refuses a certificate that names another key than `signing_key` (64 bytes). When this
// worktree rotated the certificate's key away, the error says how to renew the certificate
// instead of reporting a mismatch.
base::Result<void> CheckCertificateKey(std::string_view dir, const vrelid::TeamCertificate& cert,
                                       std::string_view signing_key);

// The error of a certificate whose key this worktree rotated away to `current_did`, naming how
// to renew it; nullopt when the certificate names `current_did` or was not rotated away here.
std::optional<base::Error> RotatedCertificateError(std::string_view dir,
                                                   const vrelid::TeamCertificate& cert,
                                                   std::string_view current_did);

// What renewing a certificate for `new_did` takes: the holder of the team key issues one with
// `vrel id team add-member`, then the member's worktree fetches it. Where `dir` holds the key the
// certificate names (active, or archived by a rotation), the command carries the member's signed
// renewal consent, so that the new certificate replaces the old one.
std::string TeamCertificateRenewalSteps(std::string_view dir, const vrelid::TeamCertificate& cert,
                                        std::string_view new_did);

// Equips a service client for the selection: its address and stable identity, the recipient
// binding rule, the pin store of the user state, the resolver chain and the base-URL fallback.
// A pin store that exists but cannot be read is an error naming the file; it is left as it is.
base::Result<void> ConfigureClient(vrelid::Client* client, const vrelconfig::Selection& selection,
                                   std::string_view base_url, const DebugLog& debug);

// `registry`, remembering for a minute the identifiers it answered with "not found" (a 404):
// the resolver chain of ConfigureClient asks through it.
std::shared_ptr<vrelid::StableIdentityResolver> RememberRegistryMisses(
    std::shared_ptr<vrelid::StableIdentityResolver> registry);

// The registry resolver of a selection: its registry URL, else VRELID_REGISTRY_URL.
base::Result<std::shared_ptr<vrelid::RegistryResolver>> NewSelectionRegistryResolver(
    const vrelid::HTTPClient& http, std::string_view base_url, std::string_view registry_url);
// A registry client whose fallback registry is VRELID_REGISTRY_URL when set.
base::Result<vrelid::RegistryClient> NewConfiguredRegistryClient(
    std::optional<vrelid::HTTPClient> http = std::nullopt);
// VRELID_REGISTRY_URL, else the default, handed to `set`; "local" is refused.
base::Result<void> ConfigureEmbeddedRegistryBaseURLWithDefault(
    std::string_view default_url, const std::function<base::Result<void>(std::string_view)>& set);

}  // namespace clientsetup
