/*
 * Builds the service client in its three forms (unsigned, identity, team member) and runs its
 * requests. The JSON verbs funnel through Do and DoWithHeaders into DoRawWithHeaders, which
 * encodes the body, signs it, sends it and records the advertised client version; event streams
 * are signed the same way but opened on a separate HTTP client. Whether a key and an encoded team
 * certificate are present decides how a request is signed, so both are put in place by the factory
 * functions before the client is handed out.
 */
#include "vrelid/service/service_client.h"

#include "base/base64.h"
#include "base/cli_error.h"
#include "base/prefault.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/url.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/http/sse.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/service/internal/service_client.h"

namespace vrelid {

namespace {

// A reply body large enough that its parse is worth preparing the heap for.
constexpr size_t kLargeBody = 64 << 10;

// The result is a view into the argument and lives no longer than it.
std::string_view trimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The method is trimmed and upper-cased first, so " get " counts as GET. A timed-out POST gets the
// note on a new line after the original text, while a timed-out GET, or a POST that failed for
// another reason, comes back as it was.
base::Error decorateTimeoutError(std::string_view method, const base::Error& err) {
  std::string m = base::ToUpperASCII(base::TrimSpace(method));
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || !IsTimeout(err)) return err;
  return base::Errorf(
      "{}\nRequest timed out before a response was received; it may have applied. Check current "
      "state before retrying.",
      err);
}

base::Result<std::shared_ptr<Client>> Client::New(std::string_view base_url) {
  // Parsing serves only as a check: what is kept is the caller's own text without its trailing
  // slashes, not a rebuilt URL.
  if (auto parsed = ParseURL(base_url); !parsed) return base::Fail(parsed.error());
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // a plain new, owned at once by the shared pointer.
  std::shared_ptr<Client> c(new Client());
  c->base_url_ = std::string(trimTrailingSlashes(base_url));
  return c;
}

base::Result<std::shared_ptr<Client>> Client::NewWithIdentity(std::string_view base_url,
                                                              std::string_view signing_key,
                                                              std::string_view did) {
  if (signing_key.empty()) return base::Fail("signingKey must not be nil");
  if (did.empty()) return base::Fail("did must not be empty");
  // Has to come before the public key is derived from the key bytes below.
  if (signing_key.size() != kEd25519PrivateKeySize) {
    return base::Fail("signingKey must be a 64-byte Ed25519 private key");
  }
  // The match is exact; a `did` with surrounding spaces is refused.
  if (ComputeDIDKey(Ed25519PublicKeyOf(signing_key)) != did) {
    return base::Fail("did does not match signingKey");
  }
  auto c = TRY(New(base_url));
  c->signing_key_ = std::string(signing_key);
  c->did_ = std::string(did);
  return c;
}

base::Result<std::shared_ptr<Client>> Client::NewWithCertificate(std::string_view base_url,
                                                                 std::string_view signing_key,
                                                                 const TeamCertificate* cert) {
  if (signing_key.empty()) return base::Fail("signingKey must not be nil");
  if (cert == nullptr) return base::Fail("certificate must not be nil");
  if (signing_key.size() != kEd25519PrivateKeySize) {
    return base::Fail("signingKey must be a 64-byte Ed25519 private key");
  }
  // The identity comes from the key, and the certificate only has to agree with it. This prevents
  // a client from presenting one member's certificate while signing with another's key.
  std::string did = ComputeDIDKey(Ed25519PublicKeyOf(signing_key));
  if (did != cert->member_did_key) {
    return base::Fail(
        base::Errorf("signing key did:key {} does not match certificate member_did_key {}", did,
                     cert->member_did_key));
  }
  // Encoded once, here, and sent with every signed request, so later changes to `*cert` do not
  // reach the client.
  auto header = EncodeTeamCertificateHeader(*cert);
  if (!header) return base::Fail(base::Errorf("encode team certificate: {}", header.error()));
  auto c = TRY(New(base_url));
  c->signing_key_ = std::string(signing_key);
  c->did_ = std::move(did);
  // From here on a non-empty header is the sign of team mode, which sign, HasTeamCertificate and
  // MembershipAssertion all test.
  c->team_cert_header_ = std::move(*header);
  c->team_id_ = cert->team_id;
  c->cert_alias_ = std::string(base::TrimSpace(cert->alias));
  c->team_did_key_ = base::Trimmed(cert->team_did_key);
  // Trimming turns a blank value into an empty one, which MembershipAssertion relies on when it
  // tests for a certificate without a did:vrel.
  c->cert_member_did_vrel_ = base::Trimmed(cert->member_did_vrel);
  return c;
}

// With a base ending in "/api", "/api/v1/spawn/create-invite" is joined as
// "/v1/spawn/create-invite"; a path not starting with "/api/" is joined whole.
std::string Client::urlFor(std::string_view path) const {
  if (base_url_.ends_with("/api") && path.starts_with("/api/")) path.remove_prefix(4);
  return base_url_ + std::string(path);
}

base::Result<void> Client::sign(HTTPHeaders& headers, std::string_view body) const {
  // A client without a key succeeds here and sends its requests without authentication headers.
  if (signing_key_.empty()) return {};
  // The same text is signed and sent in the timestamp header, so it is read from the clock only
  // once.
  std::string timestamp = base::FormatRFC3339(base::SystemNow());
  std::string body_hash = base::HexEncode(Sha256(body));
  wire::json payload_value;
  // Team mode signs the team id and identity mode the stable id. The branch that sets headers
  // further down tests the same field first, so the two must change together.
  if (!team_cert_header_.empty()) {
    payload_value = {{"body_sha256", body_hash}, {"team_id", team_id_}, {"timestamp", timestamp}};
  } else {
    // An unset stable id is still signed, as an empty string, and its header is then left out.
    payload_value = {
        {"body_sha256", body_hash}, {"did_vrel", stable_id_}, {"timestamp", timestamp}};
  }
  // The canonical form fixes the bytes that are signed, whatever order the fields were listed in
  // above.
  std::string payload = TRY(CanonicalJSONValue(payload_value));
  std::string signature = TRY(Ed25519Sign(signing_key_, payload));
  headers.Set("Authorization",
              "DIDKey " + did_ + " " + base::Base64Encode(signature, base::Base64::kStdRaw));
  headers.Set("X-TELVO-Timestamp", timestamp);
  if (!team_cert_header_.empty()) {
    headers.Set("X-VRELID-Team-Certificate", team_cert_header_);
  } else if (!stable_id_.empty()) {
    headers.Set("X-TELVO-DID-VREL", stable_id_);
  }
  return {};
}

void Client::recordVersion(const HTTPHeaders& headers) {
  std::string v = headers.Get("X-Latest-Client-Version");
  // A reply without the header keeps the version seen earlier.
  if (v.empty()) return;
  std::lock_guard lock(version_mu_);
  latest_client_version_ = std::move(v);
}

std::string Client::LatestClientVersion() const {
  // The copy is made under the lock, so a reply recorded on another thread cannot change the
  // string while it is read.
  std::lock_guard lock(version_mu_);
  return latest_client_version_;
}

void Client::SetE2EESenderAddress(std::string_view address) {
  e2ee_sender_address_ = std::string(base::TrimSpace(address));
  // The flag tells an address set to blank from one never set: after a call with "  " the sender
  // address is "", while without any call E2EESenderAddress falls back to the client's own
  // address.
  e2ee_sender_address_set_ = true;
}

std::string Client::E2EESenderAddress() const {
  if (e2ee_sender_address_set_) return e2ee_sender_address_;
  return std::string(base::TrimSpace(address_));
}

void Client::SetE2EEKey(const EncryptionKeyAssertion& assertion, std::string private_key) {
  // The assertion is adapted once, when it is set, with the certificate, key and did:key the
  // client already holds. The private key is stored as given.
  e2ee_key_ = MembershipAssertion(assertion);
  e2ee_private_key_ = std::move(private_key);
}

EncryptionKeyAssertion Client::MembershipAssertion(const EncryptionKeyAssertion& assertion) const {
  // Signing again only makes sense for the client's own identity, so an assertion naming another
  // did is left alone, as is any assertion on a client without a certificate or key.
  if (team_cert_header_.empty() || signing_key_.empty() || assertion.identity_did != did_) {
    return assertion;
  }
  std::string have = base::Trimmed(assertion.identity_stable_id.value_or(""));
  // The second test catches an id that is present but blank. If the certificate names no did:vrel
  // and the assertion holds "", the texts are equal, yet has_value() is true where false is
  // wanted, so the field is removed and the assertion signed again.
  if (have == cert_member_did_vrel_ &&
      assertion.identity_stable_id.has_value() == !cert_member_did_vrel_.empty()) {
    return assertion;
  }
  EncryptionKeyAssertion out = assertion;
  if (cert_member_did_vrel_.empty()) {
    out.identity_stable_id.reset();
  } else {
    out.identity_stable_id = cert_member_did_vrel_;
  }
  // The id is part of what changed, so the copy needs a new signature; if signing fails the caller
  // gets the original, not a half-changed copy.
  if (!SignEncryptionKeyAssertion(&out, signing_key_)) return assertion;
  return out;
}

void Client::SetPinStore(std::shared_ptr<PinStore> store, std::string path) {
  pin_store_ = std::move(store);
  pin_store_path_ = std::move(path);
}

void Client::SetStableID(std::string id) {
  // A blank id leaves the setting as it was, so clearing the stable id does not turn recipient
  // binding off.
  if (!base::IsBlank(id)) require_recipient_binding_ = true;
  stable_id_ = std::move(id);
}

base::Result<HTTPResponse> Client::DoRawWithHeaders(const base::Context& ctx,
                                                    std::string_view method, std::string_view path,
                                                    std::string_view accept,
                                                    const nlohmann::ordered_json* body,
                                                    const HTTPHeaders& extra) {
  HTTPRequest req;
  req.method = std::string(method);
  req.url = urlFor(path);
  if (body != nullptr) {
    req.body = wire::Dump(*body);
    // What the caller bounded (a body file, a message) grows by its envelope on the way: the
    // bound that matters is the one the service applies to the whole request.
    if (req.body.size() > kMaxRequestBytes) {
      // The size is that of the encoded body, so a text just under the limit can be refused once
      // escapes and envelope are added. A body of exactly kMaxRequestBytes still passes.
      std::string text = fmt::format(
          "request too large: {} {} would send {} bytes (the text with its envelope), more than "
          "the {} bytes the service accepts; nothing was sent",
          method, path, req.body.size(), kMaxRequestBytes);
      return base::Fail(base::Error::From(base::CLIError{2, text}, text, ErrRequestTooLarge()));
    }
    req.headers.Set("Content-Type", "application/json");
  }
  if (!accept.empty()) req.headers.Set("Accept", std::string(accept));
  // Pairs with a blank name or value are dropped and the rest trimmed. They go in before signing,
  // so the authentication headers are set last.
  for (const auto& [key, value] : extra) {
    std::string_view k = base::TrimSpace(key), v = base::TrimSpace(value);
    if (!k.empty() && !v.empty()) req.headers.Set(std::string(k), std::string(v));
  }
  // Has to follow the encoding of the body, since its hash is signed. Without a body the hash is
  // that of the empty string.
  TRY(sign(req.headers, req.body));

  // Not wrapped in TRY, because a time-out has to pass through decorateTimeoutError on its way
  // out.
  auto resp = http_.Do(ctx, req, kMaxResponseBytes);
  if (!resp) return base::Fail(decorateTimeoutError(method, resp.error()));
  // Done for any status, so refused requests also update the known version.
  recordVersion(resp->headers);
  return resp;
}

const base::Error& ErrRequestTooLarge() {
  // One object, built on first use, is shared by all callers; initialisation of a function-local
  // static is thread-safe.
  static const base::Error err = base::Error::New("request too large");
  return err;
}

const base::Error& ErrResponseTooLarge() {
  static const base::Error err = BodyTooLarge(kMaxResponseBytes);
  return err;
}

base::Result<void> Client::DoWithHeaders(const base::Context& ctx, std::string_view method,
                                         std::string_view path, const nlohmann::ordered_json* body,
                                         nlohmann::json* result, const HTTPHeaders& extra) {
  auto resp = TRY(DoRawWithHeaders(ctx, method, path, "application/json", body, extra));
  // The status is judged before truncation, so a refusal with an overlong body is still reported
  // as a refusal.
  if (resp.status < 200 || resp.status > 299) {
    return base::Fail(NewAPIError(resp.status, resp.body));
  }
  // Without a result the body is ignored, even a truncated one. Otherwise truncation is tested
  // before parsing, as a cut document would show up as a syntax error. Bodies from 64 KiB up
  // reserve heap first: 100 KiB of text reserves 800 KiB.
  if (result != nullptr) {
    if (resp.body_truncated) return base::Fail(ErrResponseTooLarge());
    // A document's tree takes several times its text in small allocations.
    if (resp.body.size() >= kLargeBody) base::ReserveHeap(resp.body.size() * 8);
    *result = TRY(wire::Parse(resp.body));
  }
  return {};
}

base::Result<HTTPResponse> Client::DoRaw(const base::Context& ctx, std::string_view method,
                                         std::string_view path, std::string_view accept,
                                         const nlohmann::ordered_json* body) {
  return DoRawWithHeaders(ctx, method, path, accept, body, {});
}

base::Result<void> Client::Do(const base::Context& ctx, std::string_view method,
                              std::string_view path, const nlohmann::ordered_json* body,
                              nlohmann::json* result) {
  return DoWithHeaders(ctx, method, path, body, result, {});
}

base::Result<void> Client::Get(const base::Context& ctx, std::string_view path,
                               nlohmann::json* result) {
  // The null body means no Content-Type header and a signature over the empty string; Delete does
  // the same.
  return Do(ctx, "GET", path, nullptr, result);
}
base::Result<void> Client::Post(const base::Context& ctx, std::string_view path,
                                const nlohmann::ordered_json* body, nlohmann::json* result) {
  return Do(ctx, "POST", path, body, result);
}
base::Result<void> Client::Put(const base::Context& ctx, std::string_view path,
                               const nlohmann::ordered_json* body, nlohmann::json* result) {
  return Do(ctx, "PUT", path, body, result);
}
base::Result<void> Client::Patch(const base::Context& ctx, std::string_view path,
                                 const nlohmann::ordered_json* body, nlohmann::json* result) {
  return Do(ctx, "PATCH", path, body, result);
}
base::Result<void> Client::Delete(const base::Context& ctx, std::string_view path,
                                  nlohmann::json* result) {
  return Do(ctx, "DELETE", path, nullptr, result);
}

base::Result<std::unique_ptr<AgentEventStream>> Client::EventStream(const base::Context& ctx,
                                                                    base::SysTime deadline) {
  // The deadline is escaped because RFC 3339 text holds ":" and may hold "+", which in a query can
  // be read as a space.
  auto sse = TRY(OpenEventStream(
      ctx, "/v1/events/stream?deadline=" + QueryEscape(base::FormatRFC3339(deadline))));
  return std::make_unique<AgentEventStream>(std::move(sse));
}

base::Result<std::unique_ptr<SSEStream>> Client::OpenEventStream(const base::Context& ctx,
                                                                 std::string_view path_and_query) {
  HTTPRequest req;
  req.method = "GET";
  // Stream paths are joined as is: they are always bare "/v1" routes.
  req.url = base_url_ + std::string(path_and_query);
  req.headers.Set("Accept", "text/event-stream");
  req.headers.Set("Cache-Control", "no-cache");
  // The stream request has no body, so the empty string is what gets hashed and signed.
  TRY(sign(req.headers, ""));

  auto stream = TRY(sse_.Open(ctx, req));
  recordVersion(stream->Headers());
  int status = stream->Status();
  if (status < 200 || status > 299) {
    // If the refusal's body cannot be read, the error is built from the status with an empty body.
    std::string body = stream->ReadAll(1024).value_or("");
    base::Error err = NewAPIError(status, body);
    // Kept for callers that retry: a stream refused as busy says when to come back.
    if (auto wait = ParseRetryAfter(stream->Header("Retry-After"), base::SystemNow())) {
      // The current time is needed for the parse above because Retry-After may hold a date instead
      // of a number of seconds.
      err = WithRetryAfter(std::move(err), *wait);
    }
    return base::Fail(std::move(err));
  }
  // Ownership of the open HTTP stream moves into the event stream here, so status and headers have
  // to be read before this point.
  return std::make_unique<SSEStream>(NewHTTPStreamBody(std::move(stream)));
}

}  // namespace vrelid
