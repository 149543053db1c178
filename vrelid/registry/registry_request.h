// The request path every registry call goes through, and the header form of signed requests
// (which the local stack reads too). The signing itself is in internal/registry_request.h.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vrelid {

class RegistryClient;

using RegistryHeaders = std::vector<std::pair<std::string, std::string>>;

// Signed registry writes and the signed GET carry these two headers.
inline constexpr std::string_view kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kTimestampHeader = "X-TELVO-Timestamp";

// --- signing -------------------------------------------------------------------------------

// Splits "DIDKey <did:key> <signature>"; false when the header does not have that form.
bool parseDIDKeyAuthorization(std::string_view header, std::string* did_key,
                              std::string* signature);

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

// Sends the call with the client's HTTP client and request id. A 2xx reply is parsed as JSON
// into *out when out is non-null (an empty body is an error) and discarded otherwise; any
// other status becomes a RegistryError.
base::Result<void> requestJSON(const base::Context& ctx, const RegistryClient& client,
                               const RegistryCall& call, nlohmann::json* out);

}  // namespace vrelid
