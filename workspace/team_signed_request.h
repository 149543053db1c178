// Team-controller-signed requests to a service or the hosted cloud: a JSON payload signed over
// its canonical form, and the unauthenticated POST that carries it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace workspace {

struct SignedTeamRequest {
  std::string canonical;       // the canonical JSON of the payload
  std::string signature;       // Ed25519 over `canonical`, base64 without padding
  std::string controller_did;  // the did:key of the signing key
};

base::Result<SignedTeamRequest> SignTeamPayload(std::string_view key,
                                                const nlohmann::json& payload);

// `flag` when not blank, else now (RFC 3339 UTC).
std::string SettleSignedTimestamp(std::string_view flag);

// One JSON POST without authentication (30 s is the caller's); the reply is read up to 1 MiB. A
// refusal reads "<prefix>: http <status>[: <detail as JSON>]".
base::Result<nlohmann::json> PostSignedTeamRequest(const base::Context& ctx, std::string_view url,
                                                   const nlohmann::json& body,
                                                   std::string_view prefix);

// Members of a reply, with "", false and 0 for missing or mistyped ones.
std::string ReplyString(const nlohmann::json& j, const char* key);
bool ReplyFlag(const nlohmann::json& j, const char* key);
int64_t ReplyCount(const nlohmann::json& j, const char* key);

}  // namespace workspace
