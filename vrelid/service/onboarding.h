// Onboarding calls made before a directory holds a team certificate: the username check and
// the command-line sign-up, and the onboarding signature that they (and the bootstrap redeem,
// human claim and spawn-invite acceptance on the service client) carry: an Ed25519 signature
// over a fixed-order JSON object of body hash, method, path and timestamp.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/http/http.h"
#include "vrelid/service/service_records.h"

namespace vrelid {

// The service-issued spawn invite token prefix.
inline constexpr std::string_view kHostedInvitePrefix = "vrel_inv_";

// True when the trimmed token starts with the hosted invite prefix.
bool IsHostedSpawnInviteToken(std::string_view token);

base::Result<CheckUsernameResponse> CheckUsername(const base::Context& ctx,
                                                  std::string_view base_url,
                                                  std::string_view username);

// The request's did_key must be the did:key of `signing_key` (64 bytes).
base::Result<CliSignupResponse> CliSignup(const base::Context& ctx, std::string_view base_url,
                                          const CliSignupRequest* req,
                                          std::string_view signing_key);

// The signed text: {"body_sha256":…,"method":…,"path":…,"timestamp":…} in this order; the
// method is trimmed and upper-cased, the path trimmed.
std::string onboardingPayload(std::string_view method, std::string_view path, std::string_view body,
                              std::string_view timestamp);

// "Authorization" and "X-TELVO-Timestamp" for the onboarding signature, signed now.
base::Result<HTTPHeaders> onboardingDIDKeyHeaders(std::string_view method, std::string_view path,
                                                  std::string_view body,
                                                  std::string_view signing_key);

// The onboarding poster: POST of `body` to the base URL (trailing "/" removed, "/api" joined
// once) on the default client. A failure status becomes a RegistryError holding at most 4096
// bytes of the trimmed answer; a 2xx answer's first JSON value goes to `result` when given.
base::Result<void> postJSONWithHeaders(const base::Context& ctx, std::string_view base_url,
                                       std::string_view path, std::string_view body,
                                       const HTTPHeaders& headers, nlohmann::json* result);

}  // namespace vrelid
