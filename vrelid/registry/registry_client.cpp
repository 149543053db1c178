/*
 * Talks to a DID registry over HTTP: it finds the registry for a domain, reads keys, mappings and
 * logs, and sends registrations, rotations, log restores and encryption keys. Calls that change a
 * DID's log check keys and arguments locally, send a signed entry or text, and then read the full
 * mapping back with a key that should now be current. Requests by the client go through
 * requestJSON, while service discovery makes its own HTTP call. The state kept here is the
 * fallback registry, held both in the client and in its resolver.
 */
#include "vrelid/registry/registry_client.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/url.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/internal/registry_client.h"
#include "vrelid/registry/internal/registry_json.h"
#include "vrelid/registry/internal/registry_request.h"
#include "vrelid/registry/registry_request.h"
#include "vrelid/registry/txt_resolver.h"

namespace vrelid {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The DID is escaped as a single path segment, so a slash inside it cannot add a path level. The
// tail is appended as it stands and must bring its own leading slash.
std::string didPath(std::string_view did, std::string_view tail = "") {
  return "/v1/did/" + EscapePathSegment(base::TrimSpace(did)) + std::string(tail);
}

// An absent value is written as an explicit JSON null, so the member is still present in the body.
ordered_json nullable(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

DNSRegistryDiscoverer::DNSRegistryDiscoverer(std::shared_ptr<TXTResolver> dns)
    : dns_(std::move(dns)) {}

// A blank URL removes the fixed registry and brings DNS lookup back. A URL that cannot be reduced
// to a server origin returns an error before the assignment, so the earlier setting survives.
base::Result<void> DNSRegistryDiscoverer::SetFallbackRegistryURL(std::string_view url) {
  std::string u = base::Trimmed(url);
  if (u.empty()) {
    fixed_.clear();
    return {};
  }
  fixed_ = TRY(canonicalRegistryServerOrigin(u));
  return {};
}

// A fixed registry wins outright and no DNS query is made. Otherwise the default registry is used
// only when the lookup succeeds without naming a URL; a failed lookup is returned as an error and
// never replaced by the default.
base::Result<std::string> DNSRegistryDiscoverer::DiscoverRegistry(const base::Context& ctx,
                                                                  std::string_view domain) {
  if (!fixed_.empty()) return fixed_;
  DomainAuthority authority = TRY(DiscoverAuthoritativeRegistry(ctx, dns_.get(), domain));
  if (base::IsBlank(authority.registry_url)) return std::string(kDefaultRegistryURL);
  return authority.registry_url;
}

// A blank or whitespace-only setting counts as unset.
std::string RegistryClient::defaultRegistryURL() const {
  std::string url = base::Trimmed(default_registry_url);
  if (url.empty()) url = std::string(kDefaultRegistryURL);
  return url;
}

// The resolver is updated first. If it refuses the URL, default_registry_url keeps its old value
// and the two stay in step.
base::Result<void> RegistryClient::SetFallbackRegistryURL(std::string_view url) {
  if (!resolver) return base::Fail("registry resolver is required");
  TRY(resolver->SetFallbackRegistryURL(url));
  default_registry_url = TRY(canonicalRegistryServerOrigin(url));
  return {};
}

base::Result<std::string> RegistryClient::DiscoverRegistry(const base::Context& ctx,
                                                           std::string_view domain) {
  if (!resolver) return base::Fail("registry resolver is required");
  return resolver->DiscoverRegistry(ctx, domain);
}

base::Result<DidKeyResolution> RegistryClient::ResolveKey(const base::Context& ctx,
                                                          std::string_view did) {
  return ResolveKeyAt(ctx, defaultRegistryURL(), did);
}

// Sends no signature headers, so a caller needs no key. RegisterIdentity and RotateDIDKey rely on
// this to learn the registry's current view of a DID.
base::Result<DidKeyResolution> RegistryClient::ResolveKeyAt(const base::Context& ctx,
                                                            std::string_view registry_url,
                                                            std::string_view did) {
  json out;
  TRY(requestJSON(ctx, *this, {"GET", std::string(registry_url), didPath(did, "/key"), {}, {}},
                  &out));
  return DidKeyResolutionFromJSON(out);
}

// A signed read. The path is built once and used for both the signature and the request, because a
// difference in escaping between the two would make the signature cover another path.
base::Result<DIDMapping> RegistryClient::GetDIDFull(const base::Context& ctx,
                                                    std::string_view registry_url,
                                                    std::string_view did, std::string_view key) {
  std::string path = didPath(did, "/full");
  RegistryHeaders headers = TRY(signedPathHeaders("GET", path, key));
  json out;
  TRY(requestJSON(ctx, *this, {"GET", std::string(registry_url), path, headers, {}}, &out));
  return decodeJSONAs<DIDMapping>(out);
}

// Keeps the entries in the order the registry sent them. One entry that fails to decode fails the
// whole call, so a caller never gets a partial log.
base::Result<std::vector<DidKeyEvidence>> RegistryClient::GetDIDLog(const base::Context& ctx,
                                                                    std::string_view registry_url,
                                                                    std::string_view did) {
  json out;
  TRY(requestJSON(ctx, *this, {"GET", std::string(registry_url), didPath(did, "/log"), {}, {}},
                  &out));
  // Without this check a JSON null would loop zero times and look like an empty log, and an object
  // would have its member values read as entries.
  if (!out.is_array()) return base::Fail("decode audit log: expected a JSON array");
  std::vector<DidKeyEvidence> entries;
  for (const json& item : out) entries.push_back(TRY(DidKeyEvidenceFromJSON(item)));
  return entries;
}

// Registers a DID with its first key and returns the stored mapping. Arguments are checked before
// anything is sent. An error from the final read does not mean that registration failed, since the
// POST has been accepted by then.
base::Result<DIDMapping> RegistryClient::RegisterIdentity(const base::Context& ctx,
                                                          std::string_view registry_url,
                                                          std::string_view did_key_in,
                                                          std::string_view did_vrel_in,
                                                          std::string_view key) {
  std::string url = base::Trimmed(registry_url);
  std::string did_key = base::Trimmed(did_key_in);
  std::string did_vrel = base::Trimmed(did_vrel_in);
  if (did_vrel.empty()) return base::Fail("stableID is required");
  if (!did_vrel.starts_with("did:vrel:")) return base::Fail("stableID must start with did:vrel:");
  if (key.empty()) return base::Fail("signing key is required");
  // The key must produce the given did:key, because the body names that DID as both the new key
  // and the authoriser of an entry this key signs.
  if (didKeyOfPrivateKey(key) != did_key) return base::Fail("did does not match signing key");

  DidKeyEvidence entry = TRY(NewRegistrationEntry(did_vrel, key, now()));

  // State hash, timestamp and signature are taken from the signed entry and must not be computed
  // again here: a second clock reading could differ from the time that was signed. This is the
  // first entry, so seq is 1 and both links to a predecessor are null.
  ordered_json body{
      {"authorized_by", did_key},
      {"did_vrel", did_vrel},
      {"new_did_key", did_key},
      {"operation", "register_did"},
      {"prev_entry_hash", nullptr},
      {"previous_did_key", nullptr},
      {"seq", 1},
      {"state_hash", entry.state_hash},
      {"timestamp", entry.timestamp},
      {"proof", entry.signature},
  };
  auto posted = requestJSON(ctx, *this, {"POST", url, "/v1/did", {}, wire::Dump(body)}, nullptr);
  if (!posted) {
    const RegistryError* re = posted.error().As<RegistryError>();
    if (re != nullptr && re->status_code == 409) {
      // On a 409, asks the registry which key it holds and reports it in the typed error, so the
      // caller can tell its own earlier registration from one under another key. If this lookup
      // fails too, the original 409 is returned below.
      if (auto existing = ResolveKeyAt(ctx, url, did_vrel)) {
        return base::Fail(base::Error::From(
            AlreadyRegisteredError{did_vrel, base::Trimmed(existing->current_did_key)}));
      }
    }
    return base::Fail(posted.error());
  }
  return GetDIDFull(ctx, url, did_vrel, key);
}

// Replaces the DID's key: the old key authorises an entry that names the new one, linked to the
// current head of the log. The PUT is the point of no return. Errors up to before_send leave the
// registry untouched, while an error from the final read comes after the rotation was accepted.
base::Result<DIDMapping> RegistryClient::RotateDIDKey(
    const base::Context& ctx, std::string_view registry_url, std::string_view did_vrel_in,
    std::string_view old_key, std::string_view new_key,
    const std::function<base::Result<void>(const DidKeyEvidence&)>& before_send) {
  if (old_key.empty() || new_key.empty()) {
    return base::Fail("both old and new signing keys are required");
  }
  std::string url = base::Trimmed(registry_url);
  std::string did_vrel = base::Trimmed(did_vrel_in);
  std::string old_did = didKeyOfPrivateKey(old_key);
  std::string new_did = didKeyOfPrivateKey(new_key);

  // This read is signed with the old key and shows whether that key is still the current one, so a
  // stale key is refused before an entry is built.
  DIDMapping current = TRY(GetDIDFull(ctx, url, did_vrel, old_key));
  if (base::Trimmed(current.current_did_key) != old_did) {
    return base::Fail("old signing key does not match the current did:key");
  }
  DidKeyResolution resolution = TRY(ResolveKeyAt(ctx, url, did_vrel));
  // The new entry continues from the head, so without it there is neither a sequence number nor a
  // previous hash to build on.
  if (!resolution.log_head) return base::Fail("DID registry response is missing log_head");
  DidKeyEvidence entry =
      TRY(NewRotationEntry(did_vrel, old_key, new_did, *resolution.log_head, now()));
  // The callback sees the exact entry that is about to be sent, for example to store it first. If
  // it returns an error, nothing is sent.
  if (before_send) TRY(before_send(entry));

  ordered_json body{
      {"operation", "rotate_key"},
      {"new_did_key", new_did},
      {"seq", entry.seq},
      {"prev_entry_hash", nullable(entry.prev_entry_hash)},
      {"state_hash", entry.state_hash},
      {"authorized_by", old_did},
      {"timestamp", entry.timestamp},
      {"signature", entry.signature},
  };
  TRY(requestJSON(ctx, *this, {"PUT", url, didPath(did_vrel), {}, wire::Dump(body)}, nullptr));
  // Signed with the new key, which is the current one once the PUT has succeeded.
  return GetDIDFull(ctx, url, did_vrel, new_key);
}

// The text that the head key signs to restore a log. It ties the signature to one DID, one head
// hash, one operation and one time, so it does not fit a different log or another kind of request.
std::string DidLogRestoreText(std::string_view did_vrel, std::string_view head_entry_hash,
                              std::string_view timestamp) {
  std::pair<std::string_view, std::string_view> members[] = {{"did_vrel", did_vrel},
                                                             {"head_entry_hash", head_entry_hash},
                                                             {"operation", "restore_did_log"},
                                                             {"timestamp", timestamp}};
  return CanonicalTextObject(members);
}

// Uploads a complete log, authorised by the key its last entry names. The emptiness check must
// come first, because the checks and the signed text below use entries.back().
base::Result<DIDMapping> RegistryClient::RestoreDIDLog(const base::Context& ctx,
                                                       std::string_view registry_url,
                                                       std::string_view did_vrel_in,
                                                       const std::vector<DidKeyEvidence>& entries,
                                                       std::string_view head_key) {
  std::string url = base::Trimmed(registry_url);
  std::string did_vrel = base::Trimmed(did_vrel_in);
  if (entries.empty()) return base::Fail("the log to restore is empty");
  if (head_key.empty()) return base::Fail("signing key is required");
  // Compares the did:key derived from the private key with the last entry's new_did_key, so a key
  // that was rotated out earlier in the log is refused.
  if (didKeyOfPrivateKey(head_key) != base::Trimmed(entries.back().new_did_key)) {
    return base::Fail("the signing key is not the key at the head of the log");
  }
  json list = json::array();
  for (const DidKeyEvidence& e : entries) list.push_back(DidKeyEvidenceToJSON(e));
  // Formatted once and used in both the signed text and the body; the registry needs the same
  // string to rebuild the signed text.
  std::string timestamp = base::FormatRFC3339(base::SystemNow());
  std::string text = DidLogRestoreText(did_vrel, entries.back().entry_hash, timestamp);
  std::string signature = TRY(Ed25519Sign(head_key, text));
  json body{{"entries", std::move(list)},
            {"timestamp", timestamp},
            {"signature", base::Base64Encode(signature, base::Base64::kStdRaw)}};
  TRY(requestJSON(ctx, *this, {"POST", url, didPath(did_vrel, "/log"), {}, wire::Dump(body)},
                  nullptr));
  return GetDIDFull(ctx, url, did_vrel, head_key);
}

// Sends an assertion prepared by the caller; no key is needed here and no signature headers are
// added. The null check has to come before the dereference below.
base::Result<void> RegistryClient::PublishEncryptionKey(const base::Context& ctx,
                                                        std::string_view registry_url,
                                                        std::string_view did_vrel,
                                                        const EncryptionKeyAssertion* assertion) {
  if (base::IsBlank(did_vrel)) return base::Fail("did:vrel is required");
  if (assertion == nullptr) return base::Fail("encryption key assertion is required");
  json body = EncryptionKeyAssertionToJSON(*assertion);
  return requestJSON(ctx, *this,
                     {"POST",
                      std::string(registry_url),
                      didPath(did_vrel, "/encryption-key"),
                      {},
                      wire::Dump(body)},
                     nullptr);
}

// --- service discovery ---------------------------------------------------------------------

base::Result<std::string> cleanDiscoveryBaseURL(std::string_view raw) {
  std::string input = base::Trimmed(raw);
  if (input.empty()) return base::Fail("empty base url");
  URL u = TRY(ParseURL(input));
  // Text can parse as a URL and still lack a scheme or host, as a bare path does, and no request
  // could be sent to it.
  if (u.scheme.empty() || u.host.empty()) {
    return base::Fail(fmt::format("invalid base url {}", base::Quote(input)));
  }
  std::string path = u.path;
  if (path.ends_with('/')) path.pop_back();
  std::string out = u.scheme + "://";
  if (u.has_user) out += u.user + "@";
  out += u.HostPort();
  bool first = true;
  // Escapes segment by segment so that the slashes between them remain separators. "/a/b" splits
  // into "", "a" and "b"; the empty first part writes nothing, and the slash before "a" restores
  // the leading one.
  for (const std::string& part : base::Split(path, "/")) {
    if (!first) out += '/';
    first = false;
    out += EscapePathSegment(part);
  }
  if (out.ends_with('/')) out.pop_back();
  return out;
}

// Fetches and decodes the discovery document. Failures after a successful status are wrapped as
// decode errors, while a status outside 200 to 299 gives a RegistryError with the status code and
// a clipped body.
base::Result<DiscoveryResponse> DiscoverServices(const base::Context& ctx,
                                                 std::string_view base_url) {
  std::string clean = TRY(cleanDiscoveryBaseURL(base_url));
  HTTPRequest req;
  req.url = clean.ends_with("/api") ? clean + "/v1/discovery" : clean + "/api/v1/discovery";
  req.headers.Set("Accept", "application/json");
  // A deployment that never answers must not hold the caller forever: the API time limit.
  HTTPResponse reply = TRY(HTTPClient::API().Do(ctx, req, kMaxJSONBodyBytes));
  if (reply.status < 200 || reply.status > 299) {
    RegistryError err;
    err.status_code = reply.status;
    err.detail = std::string(base::TrimSpace(ClipErrorBody(reply.body)));
    return base::Fail(base::Error::From(std::move(err)));
  }
  // Checked before parsing, since a cut-off body would otherwise be reported as malformed JSON
  // instead of as too large.
  if (reply.body_truncated) {
    return base::Fail(base::Wrapf("decode discovery response", BodyTooLarge(kMaxJSONBodyBytes)));
  }
  auto doc = wire::Parse(reply.body);
  if (!doc) return base::Fail(base::Wrapf("decode discovery response", doc.error()));
  auto discovery = decodeJSONAs<DiscoveryResponse>(*doc);
  if (!discovery) return base::Fail(base::Wrapf("decode discovery response", discovery.error()));
  return discovery;
}

}  // namespace vrelid
