/*
 * Turns a "domain/name" address or a "name:domain/alias" team-member reference into a key with its
 * delivery data, and checks identities against their audit logs. A lookup finds the domain's
 * registry through DNS or the fixed fallback, fetches and decodes the registry's record, and
 * caches it for some minutes. The last verified log head is also kept, in memory and in a file, so
 * that an older or forked log is noticed later. Resolve and the team reads return errors; the
 * Verify methods return an outcome that separates a contradiction (hard error) from a question
 * left undecided (degraded). mu_ guards the caches and is not held during network or file access.
 */
#include "vrelid/registry/registry_resolver.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/log_head_store.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/internal/registry_resolver.h"
#include "vrelid/registry/txt_resolver.h"

namespace vrelid {

// The registry's address and team-member replies, decoded with no record name: a member of the
// wrong type is reported by its key alone.
WIRE_FIELDS(registryAddressResponse::Delivery) {
  v.Field("origin", r.origin);
  v.Field("source", r.source);
}
WIRE_RECORD(registryAddressResponse::Delivery, "")

WIRE_FIELDS(registryAddressResponse) {
  v.Field("address_id", r.address_id);
  v.Field("domain", r.domain);
  v.Field("name", r.name);
  v.Field("did_vrel", r.did_vrel);
  v.Field("current_did_key", r.current_did_key);
  v.Field("reachability", r.reachability);
  v.Field("created_at", r.created_at);
  v.Field("visible_to_team_id", r.visible_to_team_id);
  v.Field("delivery", r.delivery);
}

WIRE_FIELDS(registryTeamMemberResponse) {
  v.Field("team_id", r.team_id);
  v.Field("certificate_id", r.certificate_id);
  v.Field("member_did_key", r.member_did_key);
  v.Field("member_did_vrel", r.member_did_vrel);
  v.Field("member_address", r.member_address);
  v.Field("alias", r.alias);
  v.Field("identity_scope", r.identity_scope);
  // Both identity_scope and lifetime are read because resolveMemberIdentity falls back to lifetime
  // when the scope is blank.
  v.Field("lifetime", r.lifetime);
  v.Field("issued_at", r.issued_at);
}

namespace {

using namespace std::chrono_literals;

// How long an answer is reused. A change to an address or member can go unseen for 5 minutes, a
// change of key or of a domain's registry for 15. The replayed logs of VerifyKeyHeldAt use kKeyTTL
// too. Log heads have no expiry.
constexpr base::Duration kAuthorityTTL = 15min;
constexpr base::Duration kAddressTTL = 5min;
constexpr base::Duration kMemberTTL = 5min;
constexpr base::Duration kKeyTTL = 15min;

std::string withoutTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// The key and log-head caches hold what one registry said about one identity.
std::string registryScopedKey(std::string_view registry_url, std::string_view did_vrel) {
  return withoutTrailingSlashes(base::TrimSpace(registry_url)) + " " + std::string(did_vrel);
}

base::Result<nlohmann::json> parseDocument(const std::string& body) {
  auto j = wire::Parse(body);
  if (!j) return base::Fail(base::Wrapf("decode registry response", j.error()));
  return *std::move(j);
}

// The type is checked before the members are decoded, so a reply of "[1]" fails with "json: cannot
// unmarshal array into registry record".
base::Result<nlohmann::json> parseObject(const std::string& body) {
  nlohmann::json j = TRY(parseDocument(body));
  if (!j.is_object()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into registry record", j.type_name()));
  }
  return j;
}

base::Result<registryAddressResponse> decodeAddress(const std::string& body) {
  nlohmann::json j = TRY(parseObject(body));
  registryAddressResponse r;
  TRY(wire::DecodeFields(j, "", &r));
  return r;
}

base::Result<registryTeamMemberResponse> decodeMember(const std::string& body) {
  nlohmann::json j = TRY(parseObject(body));
  registryTeamMemberResponse r;
  TRY(wire::DecodeFields(j, "", &r));
  return r;
}

base::Result<DidKeyResolution> decodeKeyRecord(const std::string& body) {
  return DidKeyResolutionFromJSON(TRY(parseObject(body)));
}

base::Result<std::vector<DidKeyEvidence>> decodeLog(const std::string& body) {
  nlohmann::json j = TRY(parseDocument(body));
  if (!j.is_array()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into audit log", j.type_name()));
  }
  std::vector<DidKeyEvidence> entries;
  // One bad entry fails the whole log. Skipping it would shift the later entries, and
  // replayEntries finds an entry by its index.
  for (const nlohmann::json& e : j) entries.push_back(TRY(DidKeyEvidenceFromJSON(e)));
  return entries;
}

// A whole audit log replayed from its first entry. It must end at the key the registry
// names as current and, when this process verified a head before, hold that same entry at
// its seq: a log that forks below a head seen before is another history.
base::Result<VerifiedLogHead> replayEntries(std::string_view did_vrel,
                                            std::span<const DidKeyEvidence> entries,
                                            std::string_view current_did_key,
                                            const VerifiedLogHead* cached, base::SysTime now) {
  VerifiedLogHead head = TRY(VerifyDidLogEntries(did_vrel, entries, now));
  // The log may be sound in itself and still end at another key than the registry's key record
  // names; the two answers must agree before either is used.
  if (base::TrimSpace(head.current_did_key) != base::TrimSpace(current_did_key)) {
    return base::Fail("audit log current did:key mismatch");
  }
  if (cached != nullptr) {
    // Replayed entries run from seq 1 without gaps, so the cached seq is at index seq - 1.
    bool found = cached->seq >= 1 && static_cast<uint64_t>(cached->seq) <= entries.size() &&
                 entries[static_cast<size_t>(cached->seq - 1)].entry_hash == cached->entry_hash;
    if (!found) {
      // Tells the two failures apart. With a head seen at seq 5, a log of 3 entries is a rollback;
      // a log of 5 or more whose entry at index 4 has another hash is a different history.
      if (static_cast<uint64_t>(cached->seq) > entries.size()) {
        return base::Fail(fmt::format(
            "the registry's audit log of {} ends at seq {}, older than the head at seq {} seen "
            "before: a rolled-back answer is not used",
            base::TrimSpace(did_vrel), entries.size(), cached->seq));
      }
      return base::Fail(
          fmt::format("audit log does not hold the head verified before (seq {})", cached->seq));
    }
  }
  return head;
}

StableIdentityVerification verification(std::string_view outcome, std::string current = "",
                                        std::string error = "") {
  return StableIdentityVerification{std::string(outcome), std::move(current), std::move(error)};
}

// A failed read of a team's record or certificates. The team asked for is always the reader's
// own (or its directory's): a registry that answers it does not know that team is not the
// team's registry (another server, a wrong path, a registry the team was never set up on), so
// it gave no answer about the team, and what needed one is undecided rather than judged.
base::Error teamReadError(const std::string& registry_url, std::string_view team_id,
                          base::Error err) {
  // A 404 would normally count as an answer; here it is recast as none. An error already marked as
  // no answer is not wrapped a second time.
  if (HTTPStatusCode(err) == 404 && err.As<RegistryNoAnswer>() == nullptr) {
    std::string reason =
        fmt::format("registry {} does not know team {}", registry_url, base::TrimSpace(team_id));
    // The text is built while err is still whole; the next statement moves err in as the cause.
    std::string text = fmt::format("{}: {}", reason, err.Message());
    return base::Error::From(RegistryNoAnswer{registry_url, std::move(reason)}, std::move(text),
                             std::move(err));
  }
  return MarkRegistryNoAnswer(registry_url, std::move(err));
}

// Nothing could be checked because of `err`; a registry that gave no answer is named.
StableIdentityVerification degraded(const base::Error& err, std::string current = "") {
  StableIdentityVerification out =
      verification(kOutcomeOKDegraded, std::move(current), err.Message());
  out.no_answer_from = NoAnswerRegistry(err);
  out.no_answer_why = NoAnswerReason(err);
  return out;
}

}  // namespace

// " Example.COM/alice " gives {"example.com", "alice"}. Text without a slash, with an empty side,
// or with a second slash as in "a.example/b/c" gives nullopt.
std::optional<RegistryAddressParts> splitRegistryAddress(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  size_t slash = t.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string domain = canonicalizeDomain(t.substr(0, slash));
  std::string name = base::Trimmed(t.substr(slash + 1));
  if (domain.empty() || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  return RegistryAddressParts{std::move(domain), std::move(name)};
}

// The part before the slash must parse as a team id, which is what sets "core:example.com/alice"
// apart from an address. The alias, like an address name, may not be empty or hold another slash.
std::optional<TeamMemberReferenceParts> splitTeamMemberReference(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  size_t slash = t.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view team_id = t.substr(0, slash);
  if (!ParseTeamID(team_id)) return std::nullopt;
  std::string alias = base::Trimmed(t.substr(slash + 1));
  if (alias.empty() || alias.find('/') != std::string::npos) return std::nullopt;
  return TeamMemberReferenceParts{base::Trimmed(team_id), std::move(alias)};
}

// Both arguments are optional: without an HTTP client the member's default stays, and a null DNS
// resolver is replaced, so discoverAuthority has one to pass on.
std::shared_ptr<RegistryResolver> RegistryResolver::NewRegistryResolver(
    std::optional<HTTPClient> http_client, std::shared_ptr<TXTResolver> dns_resolver) {
  auto r = std::make_shared<RegistryResolver>();
  if (http_client) r->http_client = *http_client;
  r->dns_resolver = dns_resolver ? std::move(dns_resolver) : std::make_shared<NetTXTResolver>();
  r->now = base::SystemNow;
  return r;
}

// An empty `now` falls back to the system clock, so a resolver made without NewRegistryResolver
// works too. Setting `now` moves cache expiry as well as the times used in verification.
base::SysTime RegistryResolver::currentTime() const { return now ? now() : base::SystemNow(); }

// Returns a copy, so the caller holds nothing inside the map once the lock is released. An entry
// is still good at exactly expires_at and is erased on the first read after it; an entry that is
// not read again stays in the map. The clock is read before locking, so the replaceable `now` does
// not run under mu_.
template <class T>
std::optional<T> RegistryResolver::load(CacheMap<T>& cache, const std::string& key) {
  base::SysTime t = currentTime();
  std::lock_guard lock(mu_);
  auto it = cache.find(key);
  if (it == cache.end()) return std::nullopt;
  if (t > it->second.expires_at) {
    cache.erase(it);
    return std::nullopt;
  }
  return it->second.value;
}

// The time to live counts from the moment of storing, after the network reply, not from the
// request. An existing entry is replaced along with its expiry. The cast brings the duration to
// the system clock's own unit, which the sum must have.
template <class T>
void RegistryResolver::store(CacheMap<T>& cache, const std::string& key, T value,
                             base::Duration ttl) {
  base::SysTime expires = currentTime() + std::chrono::duration_cast<base::SysTime::duration>(ttl);
  std::lock_guard lock(mu_);
  cache.insert_or_assign(key, Cached<T>{std::move(value), expires});
}

// Looks in memory first and in the store on disk only on a miss, then keeps what the disk gave.
// nullopt means that no head is known from either place, which callers treat as first contact.
std::optional<VerifiedLogHead> RegistryResolver::loadHead(const std::string& registry_url,
                                                          std::string_view did_vrel) {
  std::string key = registryScopedKey(registry_url, did_vrel);
  {
    std::lock_guard lock(mu_);
    auto it = head_cache_.find(key);
    if (it != head_cache_.end()) return it->second;
  }
  // A head an earlier command verified: an answer older than it is as much a rollback as one
  // older than a head this process saw.
  std::optional<VerifiedLogHead> seen = LoadSeenLogHead(head_store_path, key);
  if (!seen) return std::nullopt;
  std::lock_guard lock(mu_);
  // The lock was released while the file was read, so another thread may have put a head here
  // meanwhile. try_emplace keeps that one, and the returned value is whatever the map now holds.
  auto [it, inserted] = head_cache_.try_emplace(key, *seen);
  return it->second;
}

// Callers pass a head that has passed verification, since later answers are measured against it.
void RegistryResolver::storeHead(const std::string& registry_url, std::string_view did_vrel,
                                 VerifiedLogHead head) {
  std::string key = registryScopedKey(registry_url, did_vrel);
  bool news = true;
  {
    std::lock_guard lock(mu_);
    auto it = head_cache_.find(key);
    // The file is written only when the head moves forward: with seq 4 in memory, another head at
    // seq 4 costs no write and one at seq 5 does. A head loaded from the file is already in the
    // map, so it is not written back.
    news = it == head_cache_.end() || it->second.seq < head.seq;
  }
  // Kept for later commands too; a head that cannot be written leaves them the older one, which
  // still refuses anything older than that.
  if (news) (void)RecordSeenLogHead(head_store_path, key, head);
  std::lock_guard lock(mu_);
  head_cache_.insert_or_assign(std::move(key), std::move(head));
}

// Blank text removes the fallback. A URL that canonicalRegistryServerOrigin refuses returns its
// error before the assignment, so the earlier fallback stays in force. mu_ does not cover this
// member, so set it before other threads use the resolver.
base::Result<void> RegistryResolver::SetFallbackRegistryURL(std::string_view url) {
  std::string_view t = base::TrimSpace(url);
  if (t.empty()) {
    fallback_registry_url_.clear();
    return {};
  }
  fallback_registry_url_ = TRY(canonicalRegistryServerOrigin(t));
  return {};
}

base::Result<std::string> RegistryResolver::DiscoverRegistry(const base::Context& ctx,
                                                             std::string_view domain) {
  if (!base::IsBlank(fallback_registry_url_)) return fallback_registry_url_;
  DomainAuthority authority = TRY(discoverAuthority(ctx, domain));
  return authority.registry_url;
}

// Finds the registry responsible for a domain. A fallback URL answers for any domain, without DNS
// and without the cache, and leaves the other members of DomainAuthority, such as controller_did,
// at their defaults. Failures are not cached, so the next call asks DNS again.
base::Result<DomainAuthority> RegistryResolver::discoverAuthority(const base::Context& ctx,
                                                                  std::string_view domain) {
  std::string canonical = canonicalizeDomain(domain);
  if (!base::IsBlank(fallback_registry_url_)) {
    DomainAuthority fixed;
    fixed.registry_url = fallback_registry_url_;
    return fixed;
  }
  // The cache is keyed by the canonical domain, so "Example.COM." and "example.com" share one
  // lookup.
  if (auto cached = load(registry_cache_, canonical)) return *cached;
  auto found = DiscoverAuthoritativeRegistry(ctx, dns_resolver.get(), canonical);
  if (!found) {
    // DNS that timed out or failed decides nothing about the domain (unlike a name that does not
    // exist): what needed its registry is undecided, as when the registry itself is silent.
    const auto* dns = found.error().As<DNSError>();
    if (dns != nullptr && !dns->not_found) {
      // The message is copied out first because the next statement moves the error in as the
      // cause.
      std::string text = found.error().Message();
      return base::Fail(base::Error::From(RegistryNoAnswer{"of " + canonical + " (DNS)"},
                                          std::move(text), std::move(found.error())));
    }
    return base::Fail(std::move(found.error()));
  }
  DomainAuthority authority = std::move(*found);
  // A domain record that names no registry means the default one. The URL is filled in before
  // storing, so a cached authority has it too.
  if (base::IsBlank(authority.registry_url)) {
    authority.registry_url = std::string(kDefaultRegistryURL);
  }
  store(registry_cache_, canonical, authority, kAuthorityTTL);
  return authority;
}

// Returns the body as text, despite the name; the decode functions parse it. Transport failures
// and statuses outside 2xx pass through MarkRegistryNoAnswer, which gets the registry's URL, so
// callers can tell a silent registry from one that refused. A body over the size limit is a plain
// error.
base::Result<std::string> RegistryResolver::getJSON(const base::Context& ctx,
                                                    const std::string& registry_url,
                                                    const std::string& path) {
  HTTPRequest req;
  req.method = "GET";
  req.url = withoutTrailingSlashes(registry_url) + path;
  req.headers.Set("Accept", "application/json");
  // A redirect may not take a registry call where the registry itself could not be.
  auto got = http_client.WithRedirectCheck(checkRegistryRedirect).Do(ctx, req, kMaxJSONBodyBytes);
  if (!got) return base::Fail(MarkRegistryNoAnswer(registry_url, std::move(got.error())));
  HTTPResponse reply = std::move(*got);
  if (reply.status < 200 || reply.status > 299) {
    return base::Fail(
        MarkRegistryNoAnswer(registry_url, NewAPIError(reply.status, readBodyString(&reply))));
  }
  if (reply.body_truncated) {
    return base::Fail(base::Wrapf("decode registry response", BodyTooLarge(kMaxJSONBodyBytes)));
  }
  return std::move(reply.body);
}

// The domain must already be canonical, since it goes into the cache key as given; callers pass
// the parts from splitRegistryAddress. The authority is cached with the response, so a hit needs
// neither DNS nor the registry. Errors return before store() and are not remembered.
base::Result<registryAddressCacheValue> RegistryResolver::resolveAddress(const base::Context& ctx,
                                                                         const std::string& domain,
                                                                         const std::string& name) {
  std::string key = domain + "/" + name;
  if (auto cached = load(address_cache_, key)) return *cached;
  DomainAuthority authority = TRY(discoverAuthority(ctx, domain));
  std::string path =
      "/v1/namespaces/" + EscapePathSegment(domain) + "/addresses/" + EscapePathSegment(name);
  std::string body = TRY(getJSON(ctx, authority.registry_url, path));
  registryAddressResponse response = TRY(decodeAddress(body));
  registryAddressCacheValue value{std::move(authority), std::move(response)};
  store(address_cache_, key, value, kAddressTTL);
  return value;
}

// The team id is parsed only on a cache miss: a key gets into the cache only after its team id
// parsed, so a hit needs no second check. The registry is that of the team's domain, not of the
// member's own address.
base::Result<registryTeamMemberCacheValue> RegistryResolver::resolveTeamMember(
    const base::Context& ctx, const std::string& team_id, const std::string& alias) {
  std::string key = team_id + "/" + alias;
  if (auto cached = load(member_cache_, key)) return *cached;
  auto team = ParseTeamID(team_id);
  if (!team) {
    return base::Fail(base::Errorf("RegistryResolver: invalid team member reference {}: {}",
                                   base::Quote(key), team.error()));
  }
  DomainAuthority authority = TRY(discoverAuthority(ctx, team->domain));
  std::string path = "/v1/namespaces/" + EscapePathSegment(team->domain) + "/teams/" +
                     EscapePathSegment(team->name) + "/members/" + EscapePathSegment(alias);
  std::string body = TRY(getJSON(ctx, authority.registry_url, path));
  registryTeamMemberResponse response = TRY(decodeMember(body));
  registryTeamMemberCacheValue value{std::move(authority), std::move(response)};
  store(member_cache_, key, value, kMemberTTL);
  return value;
}

// Fetches the registry's current key record for an identity. The did_vrel in the reply is not
// compared with the one asked for; callers must do that before using the record, as the ones here
// do.
base::Result<DidKeyResolution> RegistryResolver::resolveKey(const base::Context& ctx,
                                                            const std::string& registry_url,
                                                            const std::string& did_vrel) {
  std::string key = registryScopedKey(registry_url, did_vrel);
  if (auto cached = load(key_cache_, key)) return *cached;
  std::string path = "/v1/did/" + EscapePathSegment(did_vrel) + "/key";
  std::string body = TRY(getJSON(ctx, registry_url, path));
  DidKeyResolution record = TRY(decodeKeyRecord(body));
  if (record.encryption_key) {
    // The encryption key must be vouched for by the signing key the same record names as current.
    // A bad assertion refuses the whole record, not just the encryption key, and this happens
    // before store(), so a cache hit has already passed it.
    auto verified = VerifyEncryptionKeyAssertion(&*record.encryption_key, record.current_did_key,
                                                 record.did_vrel, currentTime());
    if (!verified) {
      return base::Fail(
          base::Errorf("RegistryResolver: invalid encryption key assertion for {}: {}", did_vrel,
                       verified.error()));
    }
  }
  store(key_cache_, key, record, kKeyTTL);
  return record;
}

// Not cached here, so each call reads the whole log again. VerifyKeyHeldAt keeps its own copy
// after a successful replay.
base::Result<std::vector<DidKeyEvidence>> RegistryResolver::fetchDIDLog(
    const base::Context& ctx, const std::string& registry_url, std::string_view did_vrel) {
  std::string path = "/v1/did/" + EscapePathSegment(base::TrimSpace(did_vrel)) + "/log";
  std::string body = TRY(getJSON(ctx, registry_url, path));
  return decodeLog(body);
}

// Member references are tried before addresses because "core:example.com/alice" also has the
// one-slash shape of an address, and would otherwise be looked up with the team id as its domain.
base::Result<ResolvedIdentity> RegistryResolver::Resolve(const base::Context& ctx,
                                                         std::string_view identifier) {
  if (base::TrimSpace(identifier).starts_with(kDIDVrelPrefix)) {
    return base::Fail(
        "RegistryResolver: bare did:vrel first-contact is unsupported; use domain/name address "
        "or stored route");
  }
  if (auto member = splitTeamMemberReference(identifier)) {
    return resolveMemberIdentity(ctx, identifier, member->team_id, member->alias);
  }
  if (auto address = splitRegistryAddress(identifier)) {
    return resolveAddressIdentity(ctx, identifier, address->domain, address->name);
  }
  return base::Fail(
      fmt::format("RegistryResolver: invalid identifier {}", base::Quote(identifier)));
}

// Reads the address, then the key record of the identity it names, and compares the two. The key
// record is then held against the last verified log head, and the result is filled in only after
// those checks pass.
base::Result<ResolvedIdentity> RegistryResolver::resolveAddressIdentity(const base::Context& ctx,
                                                                        std::string_view identifier,
                                                                        const std::string& domain,
                                                                        const std::string& name) {
  registryAddressCacheValue entry = TRY(resolveAddress(ctx, domain, name));
  const registryAddressResponse& address = entry.response;
  const std::string& registry_url = entry.authority.registry_url;
  DidKeyResolution key = TRY(resolveKey(ctx, registry_url, address.did_vrel));

  if (base::Trimmed(key.did_vrel) != address.did_vrel) {
    return base::Fail(fmt::format("RegistryResolver: key did:vrel mismatch for {}", identifier));
  }
  // The address record may leave out its key. When it gives one, it must be the same key as in the
  // key record.
  if (!base::IsBlank(address.current_did_key) && address.current_did_key != key.current_did_key) {
    return base::Fail(fmt::format("RegistryResolver: address/key mismatch for {}", identifier));
  }

  std::optional<VerifiedLogHead> cached = loadHead(registry_url, address.did_vrel);
  LogHeadCheck check = VerifyDidKeyResolution(&key, cached ? &*cached : nullptr, currentTime());
  if (check.outcome == kOutcomeHardError) {
    // Split off from the other hard errors to give a clearer message: a record with its head at
    // seq 3 after a head at seq 5 was seen means the registry went back in time.
    if (cached && key.log_head && key.log_head->seq < cached->seq) {
      return base::Fail(fmt::format(
          "RegistryResolver: the registry's key record for {} ({}) has its audit log at seq {}, "
          "older than the head at seq {} seen before: a rolled-back answer is not used",
          identifier, address.did_vrel, key.log_head->seq, cached->seq));
    }
    base::Error cause = check.error ? *check.error : base::Error::New("log head check failed");
    return base::Fail(
        base::Errorf("RegistryResolver: invalid log head for {}: {}", identifier, cause));
  }
  // Only a verified head is remembered. Storing a degraded one would make an unchecked head the
  // measure for later answers.
  if (check.outcome == kOutcomeOKVerified && check.head) {
    storeHead(registry_url, address.did_vrel, *check.head);
  }
  // Without an earlier head there is no history to compare, and a degraded record passes this
  // point. With one, a record that has no head but names the same key as before passes as well;
  // the other degraded cases must replay.
  if (check.outcome == kOutcomeOKDegraded && cached &&
      (key.log_head ||
       base::TrimSpace(key.current_did_key) != base::TrimSpace(cached->current_did_key))) {
    // The head jumped ahead of the one verified before (or the record names another key
    // without a head): the entries in between decide whether the new key descends from the
    // old one, so the key is used only once they replay.
    auto replayed = replayLog(ctx, registry_url, address.did_vrel, key.current_did_key, &*cached);
    if (!replayed) {
      return base::Fail(base::Errorf("RegistryResolver: invalid log head for {}: {}", identifier,
                                     replayed.error()));
    }
  }

  auto public_key = ExtractPublicKey(key.current_did_key);
  if (!public_key) {
    return base::Fail(
        base::Errorf("RegistryResolver: invalid current did:key: {}", public_key.error()));
  }

  ResolvedIdentity out;
  out.did = key.current_did_key;
  out.stable_id = key.did_vrel;
  // Built from the parsed parts, so " Example.COM/alice " comes back as "example.com/alice" and
  // equal addresses compare equal.
  out.address = domain + "/" + name;
  out.handle = name;
  out.controller_did = entry.authority.controller_did;
  out.public_key = std::move(*public_key);
  out.encryption_key = key.encryption_key;
  out.registry_url = registry_url;
  out.delivery_origin = address.delivery ? base::Trimmed(address.delivery->origin) : "";
  out.custody = "self";
  out.lifetime = std::string(kLifetimePersistent);
  out.resolved_at = currentTime();
  out.resolved_via = std::string(kResolvedViaRegistry);
  return out;
}

// A member with a did:vrel gets its key from the identity's key record, so a key replaced since
// the certificate was issued is followed. A member without one has just the key named in the team
// record. Fields common to both cases are filled in first.
base::Result<ResolvedIdentity> RegistryResolver::resolveMemberIdentity(const base::Context& ctx,
                                                                       std::string_view identifier,
                                                                       const std::string& team_id,
                                                                       const std::string& alias) {
  registryTeamMemberCacheValue entry = TRY(resolveTeamMember(ctx, team_id, alias));
  const registryTeamMemberResponse& member = entry.response;
  const std::string& registry_url = entry.authority.registry_url;

  std::string member_address = base::Trimmed(member.member_address);
  // identity_scope wins over lifetime when both are present. Whatever does not normalize to the
  // global scope is treated as ephemeral below.
  std::string scope =
      base::IsBlank(member.identity_scope) ? member.lifetime : member.identity_scope;
  std::string stable_id = base::Trimmed(member.member_did_vrel);

  ResolvedIdentity out;
  out.address = member_address.empty() ? base::Trimmed(identifier) : member_address;
  out.handle = member.alias;
  out.registry_url = registry_url;
  out.custody = "self";
  out.lifetime = NormalizeIdentityScope(scope) == kIdentityScopeGlobal
                     ? std::string(kLifetimePersistent)
                     : std::string(kLifetimeEphemeral);
  out.resolved_via = std::string(kResolvedViaRegistry);

  // No did:vrel means there is no key record to read, so stable_id, encryption_key and
  // delivery_origin stay unset, and the member's own did:key must yield the public key.
  if (stable_id.empty()) {
    auto public_key = ExtractPublicKey(member.member_did_key);
    if (!public_key) {
      return base::Fail(
          base::Errorf("RegistryResolver: invalid member did:key: {}", public_key.error()));
    }
    out.did = member.member_did_key;
    out.public_key = std::move(*public_key);
    out.resolved_at = currentTime();
    return out;
  }

  DidKeyResolution key = TRY(resolveKey(ctx, registry_url, stable_id));
  if (base::Trimmed(key.did_vrel) != stable_id) {
    return base::Fail(fmt::format("RegistryResolver: key did:vrel mismatch for {}", identifier));
  }
  auto public_key = ExtractPublicKey(key.current_did_key);
  if (!public_key) {
    return base::Fail(
        base::Errorf("RegistryResolver: invalid current did:key: {}", public_key.error()));
  }

  // Only an address the registry gave for the member is looked up: the reference itself
  // ("name:domain/alias") is no address, and looking it up with the team id standing as a
  // DNS domain could only fail.
  if (!member_address.empty()) {
    // A member address that does not split is passed over and leaves delivery_origin empty. Once
    // it splits, a failed lookup or an address that belongs to another identity fails the whole
    // resolve.
    if (auto parts = splitRegistryAddress(member_address)) {
      registryAddressCacheValue found = TRY(resolveAddress(ctx, parts->domain, parts->name));
      if (base::Trimmed(found.response.did_vrel) != stable_id) {
        return base::Fail(fmt::format(
            "RegistryResolver: team member address did:vrel mismatch for {}", identifier));
      }
      if (found.response.delivery)
        out.delivery_origin = base::Trimmed(found.response.delivery->origin);
    }
  }

  out.did = key.current_did_key;
  out.stable_id = stable_id;
  out.public_key = std::move(*public_key);
  out.encryption_key = key.encryption_key;
  out.resolved_at = currentTime();
  return out;
}

// Reads the certificates afresh on each call; only the domain's registry comes from the cache. The
// temporary client is given this resolver's HTTP client, so both send requests with the same
// settings.
base::Result<std::vector<RegistryCertificate>> RegistryResolver::TeamCertificates(
    const base::Context& ctx, std::string_view team_id) {
  TeamIDParts team = TRY(ParseTeamID(team_id));
  DomainAuthority authority = TRY(discoverAuthority(ctx, team.domain));
  RegistryClient registry;
  registry.http_client = http_client;
  auto rows = registry.ListCertificates(ctx, authority.registry_url, team.domain, team.name, false);
  if (!rows) return base::Fail(teamReadError(authority.registry_url, team_id, rows.error()));
  return rows;
}

// Like TeamCertificates, reads the record afresh each time. The key is returned trimmed but not
// parsed, so the caller must check that it is a usable did:key.
base::Result<std::string> RegistryResolver::TeamKey(const base::Context& ctx,
                                                    std::string_view team_id) {
  TeamIDParts team = TRY(ParseTeamID(team_id));
  DomainAuthority authority = TRY(discoverAuthority(ctx, team.domain));
  RegistryClient registry;
  registry.http_client = http_client;
  auto record = registry.GetTeam(ctx, authority.registry_url, team.domain, team.name);
  if (!record) return base::Fail(teamReadError(authority.registry_url, team_id, record.error()));
  return base::Trimmed(record->team_did_key);
}

// Decides which registry may speak for the identity. Either registry_url is set or failure holds
// the verdict to return, so callers test registry_url first. An address that cannot be split or
// looked up leaves the question undecided; one that resolves to another identity is a
// contradiction and a hard error.
RegistryResolver::IdentityRegistry RegistryResolver::identityRegistry(const base::Context& ctx,
                                                                      std::string_view address,
                                                                      const std::string& sid) {
  IdentityRegistry out;
  if (base::IsBlank(address)) {
    // An identity named without an address is still checked: at the fixed registry, else at
    // the default one.
    out.registry_url = base::IsBlank(fallback_registry_url_) ? std::string(kDefaultRegistryURL)
                                                             : fallback_registry_url_;
    return out;
  }
  auto parts = splitRegistryAddress(address);
  if (!parts) {
    out.failure = verification(kOutcomeOKDegraded);
    return out;
  }
  auto entry = resolveAddress(ctx, parts->domain, parts->name);
  if (!entry) {
    out.failure = degraded(entry.error());
  } else if (entry->response.did_vrel != sid) {
    out.failure = verification(kOutcomeHardError, "", "registry address did:vrel mismatch");
  } else {
    out.registry_url = entry->authority.registry_url;
  }
  return out;
}

StableIdentityVerification RegistryResolver::VerifyStableIdentity(const base::Context& ctx,
                                                                  std::string_view address,
                                                                  std::string_view stable_id) {
  // Without an id there is nothing to check, which is undecided rather than wrong.
  if (base::IsBlank(stable_id)) return verification(kOutcomeOKDegraded);
  std::string sid(stable_id);
  auto where = identityRegistry(ctx, address, sid);
  if (!where.registry_url) return where.failure;
  const std::string& registry_url = *where.registry_url;

  auto key = resolveKey(ctx, registry_url, sid);
  if (!key) return degraded(key.error());
  if (base::Trimmed(key->did_vrel) != sid) {
    return verification(kOutcomeHardError, "", "registry key did:vrel mismatch");
  }

  std::optional<VerifiedLogHead> cached = loadHead(registry_url, sid);
  // On first contact the key record is not enough: the whole log must replay and end at the key it
  // names. Success stores a head, so later calls can take the shorter check below.
  if (!cached) {
    return verifyStableIdentityViaFullLog(ctx, registry_url, sid, key->current_did_key, nullptr);
  }
  LogHeadCheck check = VerifyDidKeyResolution(&*key, &*cached, currentTime());
  if (check.outcome == kOutcomeOKVerified && check.head) storeHead(registry_url, sid, *check.head);
  if (!check.error) {
    // Degraded without an error means the record does not settle the matter against the known
    // head, so the full log does, with that head as a fixed point it must contain.
    if (check.outcome == kOutcomeOKDegraded) {
      return verifyStableIdentityViaFullLog(ctx, registry_url, sid, key->current_did_key, &*cached);
    }
    return verification(check.outcome, key->current_did_key);
  }
  // An error with the check is final and is passed on with its text; the log is not fetched to try
  // again.
  return verification(check.outcome, key->current_did_key, check.error->Message());
}

// Failing to get or read the log gives a degraded outcome, since nothing was learned. A log that
// arrives and does not replay is evidence against the registry's answer and gives a hard error.
// The head is stored only after a good replay.
StableIdentityVerification RegistryResolver::verifyStableIdentityViaFullLog(
    const base::Context& ctx, const std::string& registry_url, std::string_view did_vrel,
    const std::string& current_did_key, const VerifiedLogHead* cached) {
  auto entries = fetchDIDLog(ctx, registry_url, did_vrel);
  if (!entries) {
    return degraded(entries.error(), current_did_key);
  }
  auto head = replayEntries(did_vrel, *entries, current_did_key, cached, currentTime());
  if (!head) return verification(kOutcomeHardError, current_did_key, head.error().Message());
  storeHead(registry_url, did_vrel, *head);
  return verification(kOutcomeOKVerified, current_did_key);
}

// Answers whether did_key was the identity's key at time `at`. Say the log makes key A current at
// 10:00:00 and key B at 12:00:00. A at 11:00:00 or at 12:00:00 is verified with replaced_at set to
// 12:00:00; A at 12:00:01 is a hard error; B at 13:00:00 is verified with no replaced_at.
StableIdentityVerification RegistryResolver::VerifyKeyHeldAt(const base::Context& ctx,
                                                             std::string_view address,
                                                             std::string_view stable_id,
                                                             std::string_view did_key,
                                                             base::SysTime at) {
  std::string sid = base::Trimmed(stable_id), want = base::Trimmed(did_key);
  if (sid.empty() || want.empty()) return verification(kOutcomeOKDegraded);
  auto where = identityRegistry(ctx, address, sid);
  if (!where.registry_url) return where.failure;
  const std::string& registry_url = *where.registry_url;
  auto key = resolveKey(ctx, registry_url, sid);
  if (!key) return degraded(key.error());
  std::string cache_key = registryScopedKey(registry_url, sid);
  // A log gets into this cache only after it replayed, so a hit skips both the download and the
  // verification. The key record is still resolved on each call, through its own cache.
  std::optional<std::vector<DidKeyEvidence>> entries = load(log_cache_, cache_key);
  if (!entries) {
    auto fetched = fetchDIDLog(ctx, registry_url, sid);
    if (!fetched) {
      return degraded(fetched.error(), key->current_did_key);
    }
    std::optional<VerifiedLogHead> cached = loadHead(registry_url, sid);
    // The replay must come before the log is cached or searched, because the loop below takes the
    // entries' order, keys and times as proven.
    auto head = replayEntries(sid, *fetched, key->current_did_key, cached ? &*cached : nullptr,
                              currentTime());
    if (!head) return verification(kOutcomeHardError, key->current_did_key, head.error().Message());
    storeHead(registry_url, sid, *head);
    // store() receives a copy; the next line moves the original out, so the two cannot trade
    // places.
    store(log_cache_, cache_key, *fetched, kKeyTTL);
    entries = std::move(*fetched);
  }
  // Each key was held from the entry that made it current until the next entry replaced it.
  // Log times have whole seconds: a message of the second the key was replaced in may have been
  // sent before the replacement, so that second still counts as the key's.
  for (size_t i = 0; i < entries->size(); ++i) {
    // The search goes on after an entry that does not fit, so a key that was made current more
    // than once is tried for each of its spans.
    if (base::Trimmed((*entries)[i].new_did_key) != want) continue;
    auto from = base::ParseRFC3339((*entries)[i].timestamp);
    // A time that cannot be read rules the entry out; it is not taken as an open start. The end of
    // the span below is handled the same way.
    if (!from || at < *from) continue;
    StableIdentityVerification held = verification(kOutcomeOKVerified, want);
    // The last entry has no successor, so its key counts as held from its start onward and
    // replaced_at stays empty.
    if (i + 1 < entries->size()) {
      auto until = base::ParseRFC3339((*entries)[i + 1].timestamp);
      if (!until || at > *until) continue;
      held.replaced_at = base::FormatRFC3339(*until);
    }
    return held;
  }
  // A hard error, not degraded: the log was available and replayed in full, and it does not place
  // this key at this time.
  return verification(kOutcomeHardError, key->current_did_key,
                      "the audit log did not hold that key at that time");
}

// Does the same replay as verifyStableIdentityViaFullLog but returns an error instead of an
// outcome, because Resolve must refuse the key whether the log was unreachable or wrong. The head
// is stored only when the replay succeeds.
base::Result<VerifiedLogHead> RegistryResolver::replayLog(const base::Context& ctx,
                                                          const std::string& registry_url,
                                                          std::string_view did_vrel,
                                                          const std::string& current_did_key,
                                                          const VerifiedLogHead* cached) {
  auto entries = fetchDIDLog(ctx, registry_url, did_vrel);
  if (!entries) {
    return base::Fail(base::Errorf("fetch audit log to replay: {}", entries.error()));
  }
  VerifiedLogHead head =
      TRY(replayEntries(did_vrel, *entries, current_did_key, cached, currentTime()));
  storeHead(registry_url, did_vrel, head);
  return head;
}

}  // namespace vrelid
