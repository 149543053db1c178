// The identity registry's HTTP client: did:vrel identities and their audit log, namespaces
// and addresses, teams and certificates, and the atomic identity-and-address claim.
//
// Every operation takes a context first. A registry URL argument is a base URL (normally a
// canonical origin); blank means the client's default registry. Non-2xx replies become a
// RegistryError; a few operations map specific refusals to the typed errors of
// registry_types.h. Signing keys are 64-byte Ed25519 private keys (seed || public key); an
// empty string means "no key".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "vrelid/http/http.h"
#include "vrelid/identity/did_log.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_types.h"

namespace vrelid {

struct EncryptionKeyAssertion;

// Finds the registry that serves a domain. The registry resolver implements it; the client
// only asks it (and lets it be pinned to one registry with SetFallbackRegistryURL).
class RegistryDiscoverer {
 public:
  virtual ~RegistryDiscoverer() = default;
  // A non-blank URL becomes the fixed registry for every domain; blank clears it.
  virtual base::Result<void> SetFallbackRegistryURL(std::string_view url) = 0;
  virtual base::Result<std::string> DiscoverRegistry(const base::Context& ctx,
                                                     std::string_view domain) = 0;
};

// A team's records at the registry that serves its domain: its certificate list and the team
// key the registry keeps for it. The registry resolver offers it; a wrapper of a resolver
// passes it on. Callers test for it at run time (dynamic_cast).
class TeamCertificateSource {
 public:
  virtual ~TeamCertificateSource() = default;
  virtual base::Result<std::vector<RegistryCertificate>> TeamCertificates(
      const base::Context& ctx, std::string_view team_id) = 0;
  virtual base::Result<std::string> TeamKey(const base::Context& ctx, std::string_view team_id) = 0;
};

class TXTResolver;

// Finds a domain's registry through its _vrelid TXT record (walking up to the registrable
// domain), or uses the fixed registry once one is set. No caching: the registry resolver does
// that, and implements the same interface.
class DNSRegistryDiscoverer : public RegistryDiscoverer {
 public:
  // A null resolver means the system's DNS.
  explicit DNSRegistryDiscoverer(std::shared_ptr<TXTResolver> dns = nullptr);
  base::Result<void> SetFallbackRegistryURL(std::string_view url) override;
  base::Result<std::string> DiscoverRegistry(const base::Context& ctx,
                                             std::string_view domain) override;

 private:
  std::shared_ptr<TXTResolver> dns_;
  std::string fixed_;
};

// The result of an operation that first discovers the domain's registry: the registry that
// was used travels with the outcome (for writes even when the write failed; empty when the
// discovery itself failed).
template <class T>
struct DiscoveredResult {
  base::Result<T> value;
  std::string registry_url{};
};

// Input of the atomic identity-and-address claim.
struct AtomicAddressClaimParams {
  std::string domain{};
  std::string address_name{};
  std::string did_vrel{};
  std::string current_did_key{};
  std::string identity_signing_key{};
  std::string namespace_controller_signing_key{};
  bool dry_run = false;
  std::string identity_custody{};   // "self" when blank
  std::string namespace_custody{};  // "self" when blank
};

// A member's certificate being replaced by one for its new key: the certificate replaced and
// the 64-byte private key it names, which signs the member's consent. Where the member's key is
// not here (the holder of the team key renews a member elsewhere), `consent_signature` carries
// the member's signature of KeyRenewalConsentText instead, and `previous_member_key` is empty.
struct CertificateRenewalProof {
  std::string previous_certificate_id;
  std::string previous_member_key;
  std::string consent_signature{};  // unpadded standard base64
};

// The consent a member signs with the key of its current certificate before the holder of the
// team key elsewhere has issued the certificate for its new key: the general canonical JSON of
// {alias, new_member_did_key, operation "consent_key_renewal", previous_certificate_id,
// previous_member_did_key, team_id}.
std::string KeyRenewalConsentText(std::string_view team_id, std::string_view alias,
                                  std::string_view previous_certificate_id,
                                  std::string_view previous_member_did_key,
                                  std::string_view new_member_did_key);

// That consent as the member prints it and the holder of the team key passes it on: one word,
// "vrel-renewal-consent.v1.<text>.<signature>", both parts unpadded base64url.
struct KeyRenewalConsent {
  std::string team_id, alias, previous_certificate_id, previous_member_did_key, new_member_did_key;
  std::string signature;  // unpadded standard base64, of KeyRenewalConsentText
};
// Signs the consent with `previous_member_key` (64 bytes), whose did:key it names.
base::Result<std::string> EncodeKeyRenewalConsent(std::string_view team_id, std::string_view alias,
                                                  std::string_view previous_certificate_id,
                                                  std::string_view previous_member_key,
                                                  std::string_view new_member_did_key);
// Reads a printed consent and checks its signature by the previous key it names; the fields are
// the signed ones, nothing else of the word is used.
base::Result<KeyRenewalConsent> DecodeKeyRenewalConsent(std::string_view word);

// The text the replaced certificate's key signs: the general canonical JSON of
// {certificate_id, member_did_key (both of the new certificate), operation "renew_certificate",
// previous_certificate_id, team_id}.
// The text the key at the head of an identity's log signs to hand the log back to a registry:
// the general canonical JSON of {did_vrel, head_entry_hash, operation "restore_did_log",
// timestamp}.
std::string DidLogRestoreText(std::string_view did_vrel, std::string_view head_entry_hash,
                              std::string_view timestamp);

std::string CertificateRenewalText(std::string_view team_id,
                                   std::string_view previous_certificate_id,
                                   std::string_view certificate_id,
                                   std::string_view member_did_key);

class RegistryClient {
 public:
  // Registry used for a blank registry URL and by ResolveKey; blank means the built-in default.
  std::string default_registry_url{};
  // Finds a domain's registry; required by DiscoverRegistry, SetFallbackRegistryURL and the
  // operations that take a domain instead of a registry URL.
  std::shared_ptr<RegistryDiscoverer> resolver;
  // Used for every request when set; otherwise each request gets a fresh API client.
  std::optional<::vrelid::HTTPClient> http_client{};
  // Sent as X-Request-ID when non-blank.
  std::string request_id{};
  // Stamps audit-log entries and claim proofs; tests set a fixed time. Request-signing headers
  // always read the system clock.
  base::NowFunc now = base::SystemNow;

  // --- configuration ---
  base::Result<void> SetFallbackRegistryURL(std::string_view url);
  base::Result<std::string> DiscoverRegistry(const base::Context& ctx, std::string_view domain);

  // --- did:vrel identities ---
  base::Result<DidKeyResolution> ResolveKey(const base::Context& ctx, std::string_view did);
  base::Result<DidKeyResolution> ResolveKeyAt(const base::Context& ctx,
                                              std::string_view registry_url, std::string_view did);
  base::Result<DIDMapping> GetDIDFull(const base::Context& ctx, std::string_view registry_url,
                                      std::string_view did, std::string_view key);
  base::Result<std::vector<DidKeyEvidence>> GetDIDLog(const base::Context& ctx,
                                                      std::string_view registry_url,
                                                      std::string_view did);
  // A 409 for an identity that exists becomes AlreadyRegisteredError.
  base::Result<DIDMapping> RegisterIdentity(const base::Context& ctx, std::string_view registry_url,
                                            std::string_view did_key, std::string_view did_vrel,
                                            std::string_view key);
  // `before_send`, when given, is handed the signed entry before it is sent; an error from it
  // ends the rotation with nothing sent.
  base::Result<DIDMapping> RotateDIDKey(
      const base::Context& ctx, std::string_view registry_url, std::string_view did_vrel,
      std::string_view old_key, std::string_view new_key,
      const std::function<base::Result<void>(const DidKeyEvidence&)>& before_send = {});
  // Gives a registry that lost the identity (a restarted local stack) its whole audit log back,
  // the entries exactly as they were signed, so that every log head a client verified before is
  // the same again; a registry that holds an earlier part of the log takes the rest. `head_key`
  // (64 bytes) is the key at the log's head; it signs the request.
  base::Result<DIDMapping> RestoreDIDLog(const base::Context& ctx, std::string_view registry_url,
                                         std::string_view did_vrel,
                                         const std::vector<DidKeyEvidence>& entries,
                                         std::string_view head_key);
  base::Result<void> PublishEncryptionKey(const base::Context& ctx, std::string_view registry_url,
                                          std::string_view did_vrel,
                                          const EncryptionKeyAssertion* assertion);

  // --- namespaces and addresses at a given registry ---
  base::Result<RegistryNamespace> GetNamespaceAt(const base::Context& ctx,
                                                 std::string_view registry_url,
                                                 std::string_view domain);
  base::Result<std::vector<RegistryAddress>> ListNamespaceAddressesAt(const base::Context& ctx,
                                                                      std::string_view registry_url,
                                                                      std::string_view domain);
  // The key is not used: the read is the same unsigned GET.
  base::Result<std::vector<RegistryAddress>> ListNamespaceAddressesAtSigned(
      const base::Context& ctx, std::string_view registry_url, std::string_view domain,
      std::string_view key);
  base::Result<RegistryAddress> GetNamespaceAddressAt(const base::Context& ctx,
                                                      std::string_view registry_url,
                                                      std::string_view domain,
                                                      std::string_view name);
  base::Result<RegistryAddress> GetNamespaceAddressAtSigned(const base::Context& ctx,
                                                            std::string_view registry_url,
                                                            std::string_view domain,
                                                            std::string_view name,
                                                            std::string_view key);
  base::Result<std::vector<RegistryAddress>> ListDIDAddressesAt(const base::Context& ctx,
                                                                std::string_view registry_url,
                                                                std::string_view did);
  base::Result<RegistryNamespace> RegisterNamespaceWithDeliveryOriginAt(
      const base::Context& ctx, std::string_view registry_url, std::string_view domain,
      std::string_view controller_did, std::string_view key, std::string_view delivery_origin);
  base::Result<RegistryNamespace> RegisterNamespaceAt(const base::Context& ctx,
                                                      std::string_view registry_url,
                                                      std::string_view domain,
                                                      std::string_view controller_did,
                                                      std::string_view key);
  base::Result<RegistryNamespace> UpdateNamespaceDeliveryOriginAt(const base::Context& ctx,
                                                                  std::string_view registry_url,
                                                                  std::string_view domain,
                                                                  std::string_view key,
                                                                  std::string_view delivery_origin);
  base::Result<void> DeleteNamespaceAt(const base::Context& ctx, std::string_view registry_url,
                                       std::string_view domain, std::string_view key,
                                       std::string_view reason);
  base::Result<NamespaceReverifyResult> ReverifyNamespaceAt(const base::Context& ctx,
                                                            std::string_view registry_url,
                                                            std::string_view domain);
  base::Result<RegistryAddress> RegisterAddressAt(const base::Context& ctx,
                                                  std::string_view registry_url,
                                                  std::string_view domain, std::string_view name,
                                                  std::string_view did_vrel,
                                                  std::string_view current_did_key,
                                                  std::string_view key);
  base::Result<void> DeleteAddressAt(const base::Context& ctx, std::string_view registry_url,
                                     std::string_view domain, std::string_view name,
                                     std::string_view key, std::string_view reason);

  // --- namespaces and addresses at the domain's discovered registry ---
  DiscoveredResult<RegistryNamespace> GetNamespace(const base::Context& ctx,
                                                   std::string_view domain);
  DiscoveredResult<std::vector<RegistryAddress>> ListNamespaceAddresses(const base::Context& ctx,
                                                                        std::string_view domain);
  DiscoveredResult<std::vector<RegistryAddress>> ListNamespaceAddressesSigned(
      const base::Context& ctx, std::string_view domain, std::string_view key);
  DiscoveredResult<RegistryAddress> GetNamespaceAddress(const base::Context& ctx,
                                                        std::string_view domain,
                                                        std::string_view name);
  DiscoveredResult<RegistryAddress> GetNamespaceAddressSigned(const base::Context& ctx,
                                                              std::string_view domain,
                                                              std::string_view name,
                                                              std::string_view key);
  DiscoveredResult<RegistryNamespace> RegisterNamespace(const base::Context& ctx,
                                                        std::string_view domain,
                                                        std::string_view controller_did,
                                                        std::string_view key);
  DiscoveredResult<RegistryNamespace> RegisterNamespaceWithDeliveryOrigin(
      const base::Context& ctx, std::string_view domain, std::string_view controller_did,
      std::string_view key, std::string_view delivery_origin);
  DiscoveredResult<RegistryNamespace> UpdateNamespaceDeliveryOrigin(
      const base::Context& ctx, std::string_view domain, std::string_view key,
      std::string_view delivery_origin);
  DiscoveredResult<void> DeleteNamespace(const base::Context& ctx, std::string_view domain,
                                         std::string_view key, std::string_view reason);
  DiscoveredResult<RegistryAddress> RegisterAddress(const base::Context& ctx,
                                                    std::string_view domain, std::string_view name,
                                                    std::string_view did_vrel,
                                                    std::string_view current_did_key,
                                                    std::string_view key);
  DiscoveredResult<void> DeleteAddress(const base::Context& ctx, std::string_view domain,
                                       std::string_view name, std::string_view key,
                                       std::string_view reason);

  // --- teams and certificates ---
  base::Result<RegistryTeam> CreateTeam(const base::Context& ctx, std::string_view registry_url,
                                        std::string_view domain, std::string_view name,
                                        std::string_view display_name,
                                        std::string_view team_did_key,
                                        std::string_view controller_key);
  base::Result<RegistryTeam> SetTeamVisibility(const base::Context& ctx,
                                               std::string_view registry_url,
                                               std::string_view domain, std::string_view name,
                                               std::string_view visibility,
                                               std::string_view team_key);
  base::Result<RegistryTeam> GetTeam(const base::Context& ctx, std::string_view registry_url,
                                     std::string_view domain, std::string_view name);
  base::Result<void> DeleteTeam(const base::Context& ctx, std::string_view registry_url,
                                std::string_view domain, std::string_view name,
                                std::string_view controller_key, std::string_view reason);
  // A 409 "certificate_already_registered" becomes CertificateAlreadyRegisteredError. With
  // `renewal`, the certificate replaces the member's certificate it names, in one step: the
  // request carries the member's consent signed by the replaced certificate's key
  // (CertificateRenewalText), and the registry revokes that certificate as it registers this one.
  base::Result<void> RegisterCertificate(const base::Context& ctx, std::string_view registry_url,
                                         std::string_view domain, std::string_view team_name,
                                         const TeamCertificate* certificate,
                                         std::string_view team_key,
                                         const CertificateRenewalProof* renewal = nullptr);
  // The member's own certificate, fetched with a GET signed by the member key and checked
  // (id, team, member key, team signature, not revoked) before it is returned.
  base::Result<TeamCertificate> FetchTeamCertificate(
      const base::Context& ctx, std::string_view registry_url, std::string_view domain,
      std::string_view team_name, std::string_view certificate_id, std::string_view member_key);
  base::Result<std::vector<RegistryCertificate>> ListCertificates(const base::Context& ctx,
                                                                  std::string_view registry_url,
                                                                  std::string_view domain,
                                                                  std::string_view team_name,
                                                                  bool active_only);
  base::Result<TeamMemberReference> ResolveTeamMember(const base::Context& ctx,
                                                      std::string_view registry_url,
                                                      std::string_view domain,
                                                      std::string_view team_name,
                                                      std::string_view alias);
  base::Result<void> RevokeCertificate(const base::Context& ctx, std::string_view registry_url,
                                       std::string_view domain, std::string_view team_name,
                                       std::string_view certificate_id, std::string_view team_key);

  // --- atomic identity-and-address claim ---
  // A coded refusal becomes AtomicAddressClaimConflictError.
  base::Result<AtomicAddressClaimResult> ClaimIdentityAddressAt(
      const base::Context& ctx, std::string_view registry_url,
      const AtomicAddressClaimParams& params);

  // Trimmed default_registry_url, or the built-in default registry when it is blank.
  std::string defaultRegistryURL() const;
};

// Service discovery at a deployment's base URL: GET <base>/api/v1/discovery (or
// <base>/v1/discovery when the base already ends in "/api").
base::Result<DiscoveryResponse> DiscoverServices(const base::Context& ctx,
                                                 std::string_view base_url);

}  // namespace vrelid
