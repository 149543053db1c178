// The request path every registry call goes through and the two request-signing forms.
// Shared by the registry client's source files, its tests and the local stack (which checks
// the same signatures).
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vrelid {

class RegistryClient;

using RegistryHeaders = std::vector<std::pair<std::string, std::string>>;

// Signed registry writes and the signed GET carry these two headers.
inline constexpr std::string_view kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kTimestampHeader = "X-TELVO-Timestamp";

// --- signing -------------------------------------------------------------------------------

// The signed GET: Ed25519 over "T\n<method>\n<path>" where path is exactly what follows the
// base URL (escaped, no query). T is the system clock in RFC 3339 whole seconds.
base::Result<RegistryHeaders> signedPathHeaders(std::string_view method, std::string_view path,
                                                std::string_view key);
// The bytes a signed GET signs.
std::string signedPathPayload(std::string_view timestamp, std::string_view method,
                              std::string_view path);

// {"k":"v",...} with keys in ascending byte order, values escaped by the fixed-field writer.
std::string canonicalRegistryJSON(const std::map<std::string, std::string>& fields);

// Authorization ("DIDKey <did:key> <sig>") and X-TELVO-Timestamp = timestamp, the signature
// covering canonicalRegistryJSON(fields).
base::Result<RegistryHeaders> signedCanonicalHeaders(
    const std::map<std::string, std::string>& fields, std::string_view key,
    std::string_view timestamp);

// Fields {domain (canonical), operation, timestamp} plus each extra (value trimmed).
base::Result<RegistryHeaders> signedNamespaceHeaders(
    std::string_view domain, std::string_view operation, std::string_view key,
    const std::vector<std::pair<std::string, std::string>>& extra = {});
// Fields {domain (canonical), name (trimmed), operation, timestamp}.
base::Result<RegistryHeaders> signedAddressHeaders(std::string_view domain, std::string_view name,
                                                   std::string_view operation,
                                                   std::string_view key);

// Splits "DIDKey <did:key> <signature>"; false when the header does not have that form.
bool parseDIDKeyAuthorization(std::string_view header, std::string* did_key,
                              std::string* signature);

// The did:key of a 64-byte private key (from its public half).
std::string didKeyOfPrivateKey(std::string_view key);

// Whole-second RFC 3339 in UTC, the form of every signed timestamp.
std::string registryTimestamp(base::SysTime t);

// --- requests ------------------------------------------------------------------------------

// One registry request. `body` is the JSON text to send; without one the request has no body
// and no Content-Type.
struct RegistryCall {
  std::string method;
  std::string registry_url;
  std::string path;  // begins "/v1/", variable segments already escaped
  RegistryHeaders headers;
  std::optional<std::string> body;
};

// The request URL of a call: its base (the client's default when blank) with trailing "/"
// removed, then the path.
std::string registryRequestURL(const RegistryClient& client, std::string_view registry_url,
                               std::string_view path);

// Sends the call with the client's HTTP client and request id. A 2xx reply is parsed as JSON
// into *out when out is non-null (an empty body is an error) and discarded otherwise; any
// other status becomes a RegistryError.
base::Result<void> requestJSON(const base::Context& ctx, const RegistryClient& client,
                               const RegistryCall& call, nlohmann::json* out);

}  // namespace vrelid
