// What the A2A workflows share: the HTTP client every card fetch, JSON-RPC call and registry
// request uses, the registry check of a served card, and the helpers of a publication.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "a2a/a2a.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "vrelid/http/http.h"
#include "vrelid/registry/registry_client.h"

namespace workspace {

// A client with a 30 s overall limit per request on the API transport.
vrelid::HTTPClient A2AHTTPClient();

// A registry client for the group: a registry resolver over an A2A client and the system's DNS,
// the built-in default registry, and the request id `prefix` followed by the UTC time as
// YYYYMMDDTHHMMSS.nnnnnnnnn.
vrelid::RegistryClient NewA2ARegistryClient(std::string_view prefix);

// Checks a served card's digest against the address's registry publication; the outcome is in
// the result (tier 2), never an error.
a2a::VerificationResult VerifyA2ACardWithVRELID(const base::Context& ctx, std::string_view card_url,
                                                std::string_view digest, std::string_view address,
                                                std::string_view registry_url);

// domain/name of an address, or "address must be domain/name".
base::Result<std::pair<std::string, std::string>> SplitA2AAddress(std::string_view address);

// A registry error as its code, or "registry http <status>" without one; any other error as its
// own text. The registry's details and messages are never shown.
std::string RedactedRegistryError(const base::Error& err);

// The URL's path ("" when it does not parse).
std::string URLPath(std::string_view url);

// ---- publish ----

// "<kind>_<YYYYMMDDTHHMMSS>Z_<16 hex>": the hex is the first 8 bytes of the SHA-256 of `parts`
// joined with "\n".
std::string A2AAssertionID(std::string_view kind, base::SysTime issued,
                           const std::vector<std::string>& parts);
// The route id of a card at /a2a/agents/<route-id>/agent-card.json; another path is a usage
// error asking for --route-id.
base::Result<std::string> RouteIDFromA2ACardURL(std::string_view card_url);
// A registry failure of a publication stage as the user reads it: the known conflict codes as
// advice (exit status 2), other conflicts as "<stage>: <code>: <message>", anything else as
// "<stage>: <error>".
base::Error A2APublishError(std::string_view stage, const base::Error& err);

}  // namespace workspace
