// Text forms of identifiers: canonical domains, team ids ("name:domain"), network addresses
// ("domain/name") and hosted handles ("@domain/name"), server origins, the lifetime and
// identity-scope words, and random version-4 UUIDs. All pure except GenerateUUID4.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelid {

inline constexpr std::string_view kLifetimeEphemeral = "ephemeral";
inline constexpr std::string_view kLifetimePersistent = "persistent";
inline constexpr std::string_view kIdentityScopeLocal = "local";
inline constexpr std::string_view kIdentityScopeGlobal = "global";

// Trimmed, lower-cased, one trailing "." removed; empty means no domain was given.
std::string canonicalizeDomain(std::string_view domain);

// "name:domain" with the name trimmed and lower-cased and the domain canonical; empty when
// either is empty after normalising.
std::string BuildTeamID(std::string_view domain, std::string_view name);

struct TeamIDParts {
  std::string domain;
  std::string name;
};
// Splits a team id at its first ":"; fails with "invalid team_id %q (expected name:domain)".
base::Result<TeamIDParts> ParseTeamID(std::string_view team_id);

// 16 secure random bytes with the version (4) and variant (10) bits set, as
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower-case hex.
base::Result<std::string> GenerateUUID4();

// "", "ephemeral", "local" -> "ephemeral"; "persistent", "global" -> "persistent"; any other
// value lower-cased and trimmed.
std::string NormalizeLifetime(std::string_view lifetime);
// "", "ephemeral", "local" -> "local"; "persistent", "global" -> "global"; any other value
// lower-cased and trimmed.
std::string NormalizeIdentityScope(std::string_view scope);

// The trimmed alias when there is one; otherwise the trimmed address, except for a persistent
// identity, which is routed by alias only.
std::string RoutingHandle(std::string_view alias, std::string_view address,
                          std::string_view lifetime);

// The trimmed address of a persistent identity; empty for any other.
std::string PublicAddress(std::string_view address, std::string_view lifetime);

// "@domain/name" -> "domain/name" with the domain canonical and a dotless domain given the
// hosted service's suffix. Anything that is not a valid hosted handle comes back trimmed.
std::string NormalizeHostedHandleAddress(std::string_view text);

struct NetworkAddress {
  std::string domain;
  std::string name;
  bool ok = false;
};
// Parses "domain/name" (or a hosted handle). A text without "/" gives an empty domain, the
// whole normalised text as name, and ok = false.
NetworkAddress ParseNetworkAddress(std::string_view text);

// "scheme://host[:port]" of an http or https URL without user information, path, query or
// fragment; the default port of the scheme is left out, IPv6 hosts are bracketed.
base::Result<std::string> CanonicalServerOrigin(std::string_view url);
// The origin of a parsed URL under the same rules (from the scheme check on); `path_error` is
// the message for a URL that has a path.
struct URL;
base::Result<std::string> serverOriginOf(const URL& u, std::string_view path_error);

}  // namespace vrelid
