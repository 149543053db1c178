/*
 * Sends the onboarding requests, most of them signed with an Ed25519 key over body hash, method,
 * path and timestamp. The signed calls check their input locally first, then encode the body once,
 * so that the bytes hashed for the signature are the bytes sent. From there they take one of two
 * routes: postJSONWithHeaders, which needs no Client and uses the default HTTP client, or
 * postOnboardingSigned, which uses the HTTP client and key of a Client. CreateSpawnInvite takes
 * neither and goes through the ordinary request pipeline with its own kind of signature.
 */
#include "vrelid/service/onboarding.h"

#include <sstream>

#include "base/base64.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/url.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/service/internal/onboarding.h"
#include "vrelid/service/service_call.h"

namespace vrelid {

namespace {

// Bounds only the text kept from a refused request; a 2xx answer has the much larger
// kMaxResponseBytes as its limit.
constexpr size_t kMaxOnboardingErrorBytes = 4096;
constexpr std::string_view kCliSignupPath = "/api/v1/onboarding/cli-signup";
constexpr std::string_view kAcceptInvitePath = "/api/v1/spawn/accept-invite";

// A JSON string as the onboarding payload writes it: the standard JSON escaping with "<", ">"
// and "&" left as they are, U+2028 and U+2029 escaped and each invalid UTF-8 byte as \ufffd,
// which is the general canonical writer's string form.
std::string onboardingString(std::string_view text) {
  // If the canonical writer fails, the field becomes an empty JSON string, so the payload
  // assembled around it keeps its shape.
  return CanonicalJSONValue(nlohmann::json(std::string(text))).value_or("\"\"");
}

// "x-telvo-timestamp" -> "X-Telvo-Timestamp".
std::string canonicalHeaderKey(std::string_view key) {
  // The flag is true at the start and after each "-", so one pass settles both cases:
  // "X-TELVO-Timestamp" also comes out as "X-Telvo-Timestamp". Bytes other than ASCII letters stay
  // as they are.
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Slashes go first, since a base ending in "/api/" would otherwise miss the "/api" test. With that
// base and "/api/v1/spawn/accept-invite", the path loses its first 4 characters and the URL ends
// in "/api/v1/spawn/accept-invite", not "/api/api/v1/...".
std::string joinOnboardingURL(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  if (base_url.ends_with("/api") && path.starts_with("/api/")) path.remove_prefix(4);
  return std::string(base_url) + std::string(path);
}

}  // namespace

bool IsHostedSpawnInviteToken(std::string_view token) {
  return base::TrimSpace(token).starts_with(kHostedInvitePrefix);
}

// The text is assembled by hand because the signature covers its exact bytes: keys in alphabetical
// order, no spaces. Method and path are trimmed and the method is upper-cased, so " post " signs
// as "POST"; the timestamp goes in as given and must equal the one sent in the header.
std::string onboardingPayload(std::string_view method, std::string_view path, std::string_view body,
                              std::string_view timestamp) {
  return "{\"body_sha256\":" + onboardingString(base::HexEncode(Sha256(body))) +
         ",\"method\":" + onboardingString(base::ToUpperASCII(base::TrimSpace(method))) +
         ",\"path\":" + onboardingString(base::TrimSpace(path)) +
         ",\"timestamp\":" + onboardingString(timestamp) + "}";
}

base::Result<HTTPHeaders> onboardingDIDKeyHeaders(std::string_view method, std::string_view path,
                                                  std::string_view body,
                                                  std::string_view signing_key) {
  // The length is checked before the key reaches the signing and public-key functions below.
  if (signing_key.size() != kEd25519PrivateKeySize) {
    return base::Fail("onboarding signature needs a 64-byte Ed25519 private key");
  }
  // Read once and used twice, in the signed payload and in the header; two clock readings could
  // differ and the signature would then not match the header.
  std::string timestamp = base::FormatRFC3339(base::SystemNow());
  std::string signature =
      TRY(Ed25519Sign(signing_key, onboardingPayload(method, path, body, timestamp)));
  HTTPHeaders headers;
  // The did:key is derived from the signing key itself, so the identity named here cannot differ
  // from the key that signed.
  headers.Set("Authorization", "DIDKey " + ComputeDIDKey(Ed25519PublicKeyOf(signing_key)) + " " +
                                   base::Base64Encode(signature, base::Base64::kStdRaw));
  headers.Set("X-TELVO-Timestamp", timestamp);
  return headers;
}

base::Result<void> postJSONWithHeaders(const base::Context& ctx, std::string_view base_url,
                                       std::string_view path, std::string_view body,
                                       const HTTPHeaders& headers, nlohmann::json* result) {
  HTTPRequest req;
  req.method = "POST";
  req.url = joinOnboardingURL(base_url, path);
  req.body = std::string(body);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  for (const auto& [key, value] : headers) req.headers.Set(canonicalHeaderKey(key), value);

  // Opening a stream gives the status before the body is read, which lets refusals and successes
  // be read under different limits.
  auto stream = TRY(HTTPClient::Default().Open(ctx, req));
  int status = stream->Status();
  if (status < 200 || status > 299) {
    // A body that cannot be read leaves the detail empty; the status is still reported.
    std::string text = stream->ReadAll(kMaxOnboardingErrorBytes).value_or("");
    // Refusals on this route are a RegistryError, whereas postOnboardingSigned gives the error
    // made by NewAPIError; code that tells errors apart has to know which route a call takes.
    RegistryError err;
    err.status_code = status;
    err.detail = std::string(base::TrimSpace(text));
    return base::Fail(base::Error::From(std::move(err)));
  }
  // A caller that wants no result is answered by the status alone, and the body stays unread.
  if (result == nullptr) return {};
  // One byte past the cap tells a body that is too long from one that fits exactly.
  std::string text = TRY(stream->ReadAll(kMaxResponseBytes + 1));
  if (text.size() > kMaxResponseBytes) return base::Fail(BodyTooLarge(kMaxResponseBytes));
  // Only the first JSON value of the answer counts.
  if (base::IsBlank(text)) return base::Fail("EOF");
  // Comes before the parse, so text the depth check refuses never gets built into a tree.
  TRY(wire::CheckJSONDepth(text));
  try {
    // Extraction from a stream stops after one value, so {"a":1} followed by other text still
    // yields {"a":1}. The value is parsed into a local and moved out afterwards, which leaves
    // `*result` untouched when parsing throws.
    std::istringstream in(text);
    nlohmann::json value;
    in >> value;
    *result = std::move(value);
  } catch (const std::exception& e) {
    return base::Fail(std::string(e.what()));
  }
  return {};
}

base::Result<CheckUsernameResponse> CheckUsername(const base::Context& ctx,
                                                  std::string_view base_url,
                                                  std::string_view username) {
  std::string body = wire::Dump(ToJSON(CheckUsernameRequest{std::string(username)}));
  wire::json out;
  // The empty header set makes this call unsigned, so it works before the caller has any key.
  TRY(postJSONWithHeaders(ctx, base_url, "/api/v1/onboarding/check-username", body, {}, &out));
  CheckUsernameResponse resp;
  TRY(FromJSON(out, &resp));
  return resp;
}

base::Result<CliSignupResponse> CliSignup(const base::Context& ctx, std::string_view base_url,
                                          const CliSignupRequest* req,
                                          std::string_view signing_key) {
  if (req == nullptr) return base::Fail("cli-signup: request is required");
  if (signing_key.empty()) return base::Fail("cli-signup: signing key is required");
  if (signing_key.size() != kEd25519PrivateKeySize) {
    return base::Fail("cli-signup: signing key must be a 64-byte Ed25519 private key");
  }
  // The comparison is exact, without trimming, and happens before sending: the signature header
  // names this same derived did:key, so a body naming another would contradict it.
  std::string did = ComputeDIDKey(Ed25519PublicKeyOf(signing_key));
  if (req->did_key != did) {
    return base::Fail(base::Errorf(
        "cli-signup: body did_key {} does not match signing key did:key {}", req->did_key, did));
  }
  std::string body = wire::Dump(ToJSON(*req));
  // Signs the fixed API path, not the path of the joined URL; `body` must not be encoded again or
  // changed between here and the post.
  HTTPHeaders headers = TRY(onboardingDIDKeyHeaders("POST", kCliSignupPath, body, signing_key));
  wire::json out;
  TRY(postJSONWithHeaders(ctx, base_url, kCliSignupPath, body, headers, &out));
  CliSignupResponse resp;
  TRY(FromJSON(out, &resp));
  return resp;
}

base::Result<void> Client::postOnboardingSigned(const base::Context& ctx, std::string_view api_path,
                                                const nlohmann::ordered_json& body,
                                                nlohmann::json* result) {
  HTTPRequest req;
  req.method = "POST";
  // `api_path` is written "/api/v1/..."; a base already ending in "/api" takes the rest.
  std::string path(api_path);
  // Dropping 4 characters relies on `api_path` starting with "/api", as both callers' paths do. A
  // base path of "/gw/api" with "/api/v1/claim-human" gives "/gw/api/v1/claim-human", and that
  // whole path is what gets signed below.
  if (base_url_.ends_with("/api")) path = path.substr(4);
  req.url = base_url_ + path;
  req.body = wire::Dump(body);
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Content-Type", "application/json");
  // The signed path is the path of the URL actually requested, base path included.
  auto url = TRY(ParseURL(req.url));
  HTTPHeaders auth = TRY(onboardingDIDKeyHeaders("POST", url.path, req.body, signing_key_));
  for (const auto& [key, value] : auth) req.headers.Set(key, value);

  auto resp = TRY(http_.Do(ctx, req, kMaxResponseBytes));
  // Recorded before the status is looked at, so a refusal can also announce a newer client
  // version.
  recordVersion(resp.headers);
  if (resp.status < 200 || resp.status > 299) {
    return base::Fail(NewAPIError(resp.status, resp.body));
  }
  *result = TRY(wire::Parse(resp.body));
  return {};
}

base::Result<BootstrapRedeemResponse> Client::BootstrapRedeem(const base::Context& ctx,
                                                              const BootstrapRedeemRequest* req) {
  if (req == nullptr) return base::Fail("telvo: bootstrap-redeem request is required");
  if (base::IsBlank(req->token)) return base::Fail("telvo: token is required for bootstrap-redeem");
  if (base::IsBlank(req->did_key)) {
    return base::Fail("telvo: did_key is required for bootstrap-redeem");
  }
  // A client made by Client::New has neither key nor did:key and stops here, before any request is
  // built.
  if (signing_key_.empty()) return base::Fail("telvo: bootstrap-redeem requires a signing key");
  if (did_.empty()) return base::Fail("telvo: bootstrap-redeem requires a did:key identity");
  // Whitespace around the request's value is ignored in the comparison. The signature is made with
  // the client's key, so the body has to name that same identity.
  if (base::TrimSpace(req->did_key) != did_) {
    return base::Fail(base::Errorf("telvo: did_key {} does not match client did:key {}",
                                   base::Quote(req->did_key), base::Quote(did_)));
  }
  wire::json out;
  TRY(postOnboardingSigned(ctx, "/api/v1/onboarding/bootstrap-redeem", ToJSON(*req), &out));
  BootstrapRedeemResponse resp;
  TRY(FromJSON(out, &resp));
  return resp;
}

base::Result<ClaimHumanResponse> Client::ClaimHuman(const base::Context& ctx,
                                                    const ClaimHumanRequest* req) {
  if (req == nullptr) return base::Fail("telvo: claim-human request is required");
  if (base::IsBlank(req->username))
    return base::Fail("telvo: username is required for claim-human");
  if (base::IsBlank(req->email)) return base::Fail("telvo: email is required for claim-human");
  if (base::IsBlank(req->did_key)) return base::Fail("telvo: did_key is required for claim-human");
  // The field checks above come first, so a request with a missing field reports that field even
  // on a client without a key.
  if (signing_key_.empty()) return base::Fail("telvo: claim-human requires a signing key");
  if (did_.empty()) return base::Fail("telvo: claim-human requires a did:key identity");
  if (base::TrimSpace(req->did_key) != did_) {
    return base::Fail(base::Errorf("telvo: did_key {} does not match client did:key {}",
                                   base::Quote(req->did_key), base::Quote(did_)));
  }
  wire::json out;
  TRY(postOnboardingSigned(ctx, "/api/v1/claim-human", ToJSON(*req), &out));
  ClaimHumanResponse resp;
  TRY(FromJSON(out, &resp));
  return resp;
}

// Runs through CallJSON, so the request carries the team-certificate or identity signature of
// Client::sign, not the onboarding one. A null request is replaced by a default-built one.
base::Result<SpawnCreateInviteResponse> Client::CreateSpawnInvite(
    const base::Context& ctx, const SpawnCreateInviteRequest* req) {
  SpawnCreateInviteRequest empty;
  auto body = ToJSON(req != nullptr ? *req : empty);
  return CallJSON<SpawnCreateInviteResponse>(*this, ctx, "POST", "/api/v1/spawn/create-invite",
                                             &body);
}

base::Result<SpawnAcceptInviteResponse> Client::AcceptSpawnInvite(
    const base::Context& ctx, const SpawnAcceptInviteRequest* req) {
  if (req == nullptr) return base::Fail("telvo: spawn accept-invite request is required");
  if (base::IsBlank(req->token)) {
    return base::Fail("telvo: token is required for spawn accept-invite");
  }
  if (base::IsBlank(req->did)) return base::Fail("telvo: did is required for spawn accept-invite");
  if (signing_key_.empty()) return base::Fail("telvo: spawn accept-invite requires a signing key");
  if (did_.empty()) return base::Fail("telvo: spawn accept-invite requires a did:key identity");
  if (base::TrimSpace(req->did) != did_) {
    return base::Fail(base::Errorf("telvo: did {} does not match client did:key {}",
                                   base::Quote(req->did), base::Quote(did_)));
  }
  // This field is raw JSON text supplied by the caller; it is checked before the body is built, so
  // a bad value ends the call with nothing signed or sent.
  TRY(wire::CheckRawJSON("atomic_address_claim", req->atomic_address_claim));
  std::string body = wire::Dump(ToJSON(*req));
  HTTPHeaders headers = TRY(onboardingDIDKeyHeaders("POST", kAcceptInvitePath, body, signing_key_));
  wire::json out;
  // This goes out over the default HTTP client, so one set with SetHTTPClient is not used here,
  // and the advertised client version is not recorded.
  TRY(postJSONWithHeaders(ctx, base_url_, kAcceptInvitePath, body, headers, &out));
  SpawnAcceptInviteResponse resp;
  TRY(FromJSON(out, &resp));
  return resp;
}

}  // namespace vrelid
