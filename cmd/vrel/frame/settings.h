// Values the program's deployment decides: where the hosted service lives and what the hints
// point at. Each is one constant so that a deployment changes it in one place.
#pragma once

#include <string>
#include <string_view>

#include "vrelid/identity/settings.h"

namespace vrelcli {

// The hosted service's domain name (the hosted suffix without its leading ".").
inline constexpr std::string_view kHostedDomain = vrelid::kHostedDomainSuffix.substr(1);
// The hosted service's API base URL: the hosted URL with the path /api.
inline std::string HostedAPIBaseURL() { return std::string(vrelid::kDefaultHostedURL) + "/api"; }
// What "Tell your agent: please read ..." points at.
inline constexpr std::string_view kCLITutorialURL = "https://telvo.dev/docs/cli";
// The example address in the claim-human hint.
inline constexpr std::string_view kExampleEmail = "you@example.com";
// How this project starts its local stack on its usual ports (named when a local registry is
// unreachable and no earlier start kept where it listens: LocalStackHint says that one).
inline constexpr std::string_view kLocalStackHint =
    "vrel-stack --service-addr 127.0.0.1:8080 --registry-addr 127.0.0.1:8081, then export "
    "TELVO_URL=http://127.0.0.1:8080 VRELID_REGISTRY_URL=http://127.0.0.1:8081";

}  // namespace vrelcli
