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

}  // namespace vrelid
