/*
 * Signs registry requests and sends them. A signing function reads the clock once, puts that time
 * both into the signed text and into the timestamp header, and returns the two headers for the
 * caller to place in a RegistryCall. The signed text is either three lines (time, method, path) or
 * a JSON object with sorted keys. requestJSON then picks the registry URL, adds the headers, sends
 * the call and turns the reply into parsed JSON or an error.
 */
#include "vrelid/registry/registry_request.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/internal/registry_request.h"
#include "vrelid/registry/registry_client.h"

namespace vrelid {
namespace {

// The empty key is refused before Ed25519Sign sees it, so a caller without a key gets a plain
// message. The signature is written as unpadded standard base64, which the reader of the header
// must decode the same way.
base::Result<std::string> signBase64(std::string_view key, std::string_view payload) {
  if (key.empty()) return base::Fail("signing key is required");
  auto sig = Ed25519Sign(key, payload);
  if (!sig) return base::Fail(base::Wrapf("sign registry request", sig.error()));
  return base::Base64Encode(*sig, base::Base64::kStdRaw);
}

// The did:key in the header is derived from the signing key itself, so the header cannot name a
// signer other than the key passed in. The timestamp must be the one inside the signed text.
RegistryHeaders authHeaders(std::string_view key, std::string_view signature,
                            std::string_view timestamp) {
  return {
      {std::string(kAuthorizationHeader),
       fmt::format("DIDKey {} {}", didKeyOfPrivateKey(key), signature)},
      {std::string(kTimestampHeader), std::string(timestamp)},
  };
}

}  // namespace

std::string registryTimestamp(base::SysTime t) { return base::FormatRFC3339(t); }

std::string didKeyOfPrivateKey(std::string_view key) {
  return ComputeDIDKey(Ed25519PublicKeyOf(key));
}

// For example "2026-01-01T00:00:00Z", "GET" and "/v1/x" give "2026-01-01T00:00:00Z\nGET\n/v1/x",
// with no newline at the end. The host is not part of it.
std::string signedPathPayload(std::string_view timestamp, std::string_view method,
                              std::string_view path) {
  return fmt::format("{}\n{}\n{}", timestamp, method, path);
}

base::Result<RegistryHeaders> signedPathHeaders(std::string_view method, std::string_view path,
                                                std::string_view key) {
  std::string ts = registryTimestamp(base::SystemNow());
  std::string sig = TRY(signBase64(key, signedPathPayload(ts, method, path)));
  return authHeaders(key, sig, ts);
}

// Builds the text by hand so that signer and verifier get the same bytes: no spaces, keys in map
// order, values escaped. Keys are copied unescaped, so they must be plain names without quotes or
// backslashes.
std::string canonicalRegistryJSON(const std::map<std::string, std::string>& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : fields) {  // std::map iterates in ascending byte order
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":\"";
    writeEscapedString(out, v);
    out += '"';
  }
  out += '}';
  return out;
}

// The caller must have put the same timestamp into the fields; it is not compared here, and a
// different one would leave the header disagreeing with the signed text.
base::Result<RegistryHeaders> signedCanonicalHeaders(
    const std::map<std::string, std::string>& fields, std::string_view key,
    std::string_view timestamp) {
  std::string sig = TRY(signBase64(key, canonicalRegistryJSON(fields)));
  return authHeaders(key, sig, timestamp);
}

base::Result<RegistryHeaders> signedNamespaceHeaders(
    std::string_view domain, std::string_view operation, std::string_view key,
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string ts = registryTimestamp(base::SystemNow());
  std::map<std::string, std::string> fields{
      {"domain", canonicalizeDomain(domain)},
      {"operation", std::string(base::TrimSpace(operation))},
      {"timestamp", ts},
  };
  // Assignment means an extra named domain, operation or timestamp would replace the value set
  // above, so extras need names of their own.
  for (const auto& [k, v] : extra) fields[k] = std::string(base::TrimSpace(v));
  return signedCanonicalHeaders(fields, key, ts);
}

base::Result<RegistryHeaders> signedAddressHeaders(std::string_view domain, std::string_view name,
                                                   std::string_view operation,
                                                   std::string_view key) {
  std::string ts = registryTimestamp(base::SystemNow());
  // The name is trimmed but keeps its case, while the domain is canonicalized: " Alice " at
  // "Example.com" signs as "Alice" and "example.com".
  std::map<std::string, std::string> fields{
      {"domain", canonicalizeDomain(domain)},
      {"name", std::string(base::TrimSpace(name))},
      {"operation", std::string(base::TrimSpace(operation))},
      {"timestamp", ts},
  };
  return signedCanonicalHeaders(fields, key, ts);
}

bool parseDIDKeyAuthorization(std::string_view header, std::string* did_key,
                              std::string* signature) {
  // Splitting on one space makes a doubled space an empty part, so "DIDKey  k s" has four parts
  // and is refused. The outputs are written only after the whole check passes.
  auto parts = base::Split(base::TrimSpace(header), " ");
  if (parts.size() != 3 || parts[0] != "DIDKey" || parts[1].empty() || parts[2].empty()) {
    return false;
  }
  *did_key = parts[1];
  *signature = parts[2];
  return true;
}

std::string registryRequestURL(const RegistryClient& client, std::string_view registry_url,
                               std::string_view path) {
  std::string base(base::TrimSpace(registry_url));
  if (base.empty()) {
    base = std::string(base::TrimSpace(client.default_registry_url));
    if (base.empty()) base = std::string(kDefaultRegistryURL);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

base::Result<void> requestJSON(const base::Context& ctx, const RegistryClient& client,
                               const RegistryCall& call, nlohmann::json* out) {
  HTTPRequest req;
  req.method = call.method;
  req.url = registryRequestURL(client, call.registry_url, call.path);
  if (call.body) {
    req.body = *call.body;
    req.headers.Set("Content-Type", "application/json");
  }
  req.headers.Set("Accept", "application/json");
  if (std::string_view id = base::TrimSpace(client.request_id); !id.empty()) {
    req.headers.Set("X-Request-ID", std::string(id));
  }
  for (const auto& [name, value] : call.headers) req.headers.Set(name, value);

  // This is a copy, so adding the redirect check below leaves the client's own HTTP client as it
  // was.
  HTTPClient http = client.http_client ? *client.http_client : HTTPClient::API();
  // A redirect may not take a registry call where the registry itself could not be.
  http = http.WithRedirectCheck(checkRegistryRedirect);
  HTTPResponse reply = TRY(http.Do(ctx, req, kMaxJSONBodyBytes));
  // The status is judged before the size of the body, so a refusal with an overlong body is still
  // reported as the registry's error.
  if (reply.status < 200 || reply.status > 299) return base::Fail(parseRegistryError(reply));
  if (out == nullptr) return {};
  // A cut-off body would otherwise surface as a JSON syntax error, which hides that the limit was
  // the cause.
  if (reply.body_truncated) {
    return base::Fail(base::Wrapf("decode registry response", BodyTooLarge(kMaxJSONBodyBytes)));
  }
  auto parsed = wire::Parse(reply.body);
  if (!parsed) return base::Fail(base::Wrapf("decode registry response", parsed.error()));
  *out = *std::move(parsed);
  return {};
}

}  // namespace vrelid
