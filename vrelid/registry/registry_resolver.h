// The registry resolver: turns an address ("domain/name") or a team member reference
// ("name:domain/alias") into a verified identity. It finds the domain's registry through DNS
// (or uses one fixed registry), reads the registry's public records, checks that they agree,
// verifies the identity's audit-log head and published encryption-key assertion, and keeps what
// it learned in memory for a few minutes.
//
// Caches (one mutex, held for a single map access at a time, never across DNS or HTTP):
//   authority  canonical domain                  15 min (never for the fixed registry)
//   address    canonical domain "/" name          5 min
//   member     trimmed team id "/" alias           5 min
//   key        registry, did:vrel                 15 min
//   log head   registry, did:vrel                 for the resolver's life
// Failures are never cached. The key and log-head caches are keyed by the registry that
// answered as well as the identity: otherwise any registry that some domain's TXT record names
// could seed the key and the log head against which another registry's answers are checked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "vrelid/http/http.h"
#include "vrelid/identity/did_log.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/identity_resolver.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/txt_resolver.h"

namespace vrelid {

// GET /v1/namespaces/{domain}/addresses/{name}, the members the resolver reads.
struct registryAddressResponse {
  std::string address_id;
  std::string domain;
  std::string name;
  std::string did_vrel;
  std::string current_did_key;
  std::string reachability;
  std::optional<std::string> visible_to_team_id;
  struct Delivery {
    std::string origin;
    std::string source;
  };
  std::optional<Delivery> delivery;
  std::string created_at;
};

// GET /v1/namespaces/{domain}/teams/{name}/members/{alias}.
struct registryTeamMemberResponse {
  std::string team_id;
  std::string certificate_id;
  std::string member_did_key;
  std::string member_did_vrel;
  std::string member_address;
  std::string alias;
  std::string identity_scope;
  std::string lifetime;
  std::string issued_at;
};

struct registryAddressCacheValue {
  DomainAuthority authority;
  registryAddressResponse response;
};
struct registryTeamMemberCacheValue {
  DomainAuthority authority;
  registryTeamMemberResponse response;
};

class RegistryResolver : public StableIdentityResolver,
                         public RegistryDiscoverer,
                         public TeamCertificateSource {
 public:
  // A missing HTTP client becomes an API client; a missing DNS resolver the system's. The
  // clock is the system clock, the caches are empty and there is no fixed registry.
  static std::shared_ptr<RegistryResolver> NewRegistryResolver(
      std::optional<HTTPClient> http_client = std::nullopt,
      std::shared_ptr<TXTResolver> dns_resolver = nullptr);

  // Sends every registry GET of the resolver.
  HTTPClient http_client = HTTPClient::API();
  // DNS TXT lookups for authority discovery; null means the system's resolver.
  std::shared_ptr<TXTResolver> dns_resolver;
  // The resolver's clock; unset means the system clock.
  base::NowFunc now;
  // Where the newest audit-log heads verified are kept across commands ("" keeps them in
  // memory only). Set before the resolver is shared.
  std::string head_store_path;

  // Blank clears the fixed registry; otherwise the URL ("/api" path dropped) becomes the
  // registry of every domain and DNS is no longer asked. On error the previous value stays.
  // Not safe alongside lookups: set it before the resolver is shared.
  base::Result<void> SetFallbackRegistryURL(std::string_view url) override;
  // The fixed registry when set, else the registry the domain's DNS record names (or the
  // built-in default when it names none).
  base::Result<std::string> DiscoverRegistry(const base::Context& ctx,
                                             std::string_view domain) override;

  // An address or a team member reference; a bare did:vrel is refused.
  base::Result<ResolvedIdentity> Resolve(const base::Context& ctx,
                                         std::string_view identifier) override;
  // Whether the address's registry entry still belongs to the stable identity and its current
  // key agrees with a verified audit log. A blank address checks the identity alone, at the
  // fixed registry (else the default one). Never an error value.
  StableIdentityVerification VerifyStableIdentity(const base::Context& ctx,
                                                  std::string_view address,
                                                  std::string_view stable_id) override;
  // The audit log is fetched, replayed up to the registry's current key and kept for as long
  // as a key record.
  StableIdentityVerification VerifyKeyHeldAt(const base::Context& ctx, std::string_view address,
                                             std::string_view stable_id, std::string_view did_key,
                                             base::SysTime at) override;

  // The team's certificate list and registered team key (`team_id` "name:domain"), read
  // afresh each time from the registry that serves the team's domain.
  base::Result<std::vector<RegistryCertificate>> TeamCertificates(
      const base::Context& ctx, std::string_view team_id) override;
  base::Result<std::string> TeamKey(const base::Context& ctx, std::string_view team_id) override;

  const std::string& fallbackRegistryURL() const { return fallback_registry_url_; }

 private:
  template <class T>
  struct Cached {
    T value;
    base::SysTime expires_at;
  };
  template <class T>
  using CacheMap = std::map<std::string, Cached<T>, std::less<>>;

  base::SysTime currentTime() const;
  template <class T>
  std::optional<T> load(CacheMap<T>& cache, const std::string& key);
  template <class T>
  void store(CacheMap<T>& cache, const std::string& key, T value, base::Duration ttl);
  std::optional<VerifiedLogHead> loadHead(const std::string& registry_url,
                                          std::string_view did_vrel);
  void storeHead(const std::string& registry_url, std::string_view did_vrel, VerifiedLogHead head);

  // The registry that answers for the stable identity: the address's (whose entry must name
  // the identity), or for a blank address the fixed registry, else the default one. Without
  // one, `failure` says why.
  struct IdentityRegistry {
    std::optional<std::string> registry_url;
    StableIdentityVerification failure;
  };
  IdentityRegistry identityRegistry(const base::Context& ctx, std::string_view address,
                                    const std::string& sid);
  base::Result<DomainAuthority> discoverAuthority(const base::Context& ctx,
                                                  std::string_view domain);
  base::Result<registryAddressCacheValue> resolveAddress(const base::Context& ctx,
                                                         const std::string& domain,
                                                         const std::string& name);
  base::Result<registryTeamMemberCacheValue> resolveTeamMember(const base::Context& ctx,
                                                               const std::string& team_id,
                                                               const std::string& alias);
  base::Result<DidKeyResolution> resolveKey(const base::Context& ctx,
                                            const std::string& registry_url,
                                            const std::string& did_vrel);
  base::Result<std::vector<DidKeyEvidence>> fetchDIDLog(const base::Context& ctx,
                                                        const std::string& registry_url,
                                                        std::string_view did_vrel);
  StableIdentityVerification verifyStableIdentityViaFullLog(const base::Context& ctx,
                                                            const std::string& registry_url,
                                                            std::string_view did_vrel,
                                                            const std::string& current_did_key,
                                                            const VerifiedLogHead* cached);
  // Fetches and replays the whole audit log; it must end at `current_did_key` and pass through
  // `cached` (when given). Stores and returns the replayed head.
  base::Result<VerifiedLogHead> replayLog(const base::Context& ctx, const std::string& registry_url,
                                          std::string_view did_vrel,
                                          const std::string& current_did_key,
                                          const VerifiedLogHead* cached);
  base::Result<ResolvedIdentity> resolveAddressIdentity(const base::Context& ctx,
                                                        std::string_view identifier,
                                                        const std::string& domain,
                                                        const std::string& name);
  base::Result<ResolvedIdentity> resolveMemberIdentity(const base::Context& ctx,
                                                       std::string_view identifier,
                                                       const std::string& team_id,
                                                       const std::string& alias);
  // The one GET path: unsigned, Accept: application/json; a non-2xx reply is an APIError.
  base::Result<std::string> getJSON(const base::Context& ctx, const std::string& registry_url,
                                    const std::string& path);

  std::string fallback_registry_url_;

  std::mutex mu_;  // guards the six maps below
  CacheMap<DomainAuthority> registry_cache_;
  CacheMap<registryAddressCacheValue> address_cache_;
  CacheMap<registryTeamMemberCacheValue> member_cache_;
  CacheMap<DidKeyResolution> key_cache_;
  std::map<std::string, VerifiedLogHead, std::less<>> head_cache_;
  CacheMap<std::vector<DidKeyEvidence>> log_cache_;
};

}  // namespace vrelid
