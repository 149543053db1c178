/*
 * Normalises identifiers held as plain strings: team ids, lifetimes and scopes, addresses and
 * server origins, and also makes random UUIDs. Most functions canonicalise without enforcing a
 * full character set, and several report unusable input through an empty string or by returning
 * the input, so callers must test the result. canonicalizeDomain is the shared base, used here and
 * by Domain::Parse; ParseNetworkAddress in turn builds on NormalizeHostedHandleAddress.
 */
#include "vrelid/identity/identifiers.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/encoding/url.h"
#include "vrelid/identity/settings.h"

namespace vrelid {
namespace {

std::string lowerTrimmed(std::string_view s) {
  // The trimmed view points into the lowered temporary, so it is copied into a string within the
  // same expression, before that temporary is destroyed.
  return std::string(base::TrimSpace(base::ToLowerASCII(s)));
}

}  // namespace

// Validates nothing. Exactly one dot is removed, so "a.test.." keeps one for the caller to refuse,
// and "." becomes empty.
std::string canonicalizeDomain(std::string_view domain) {
  std::string d = base::ToLowerASCII(base::TrimSpace(domain));
  if (d.ends_with('.')) d.pop_back();
  return d;
}

// Takes the domain first but writes the name first. The result is empty when either part
// normalises to nothing.
std::string BuildTeamID(std::string_view domain, std::string_view name) {
  std::string d = canonicalizeDomain(domain);
  std::string n = lowerTrimmed(name);
  if (d.empty() || n.empty()) return "";
  return n + ":" + d;
}

base::Result<TeamIDParts> ParseTeamID(std::string_view team_id) {
  std::string_view t = base::TrimSpace(team_id);
  auto invalid = [&] {
    return base::Fail(fmt::format("invalid team_id {} (expected name:domain)", base::Quote(t)));
  };
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view name = t.substr(0, colon), domain = t.substr(colon + 1);
  if (base::IsBlank(name) || base::IsBlank(domain)) return invalid();
  TeamIDParts parts{canonicalizeDomain(domain), lowerTrimmed(name)};
  // The blank test above does not cover a domain of ".", which is not blank but canonicalises to
  // empty, so "ops:." is refused here.
  if (parts.domain.empty() || parts.name.empty()) return invalid();
  return parts;
}

base::Result<std::string> GenerateUUID4() {
  auto random = RandomBytes(16);
  if (!random) return base::Fail(base::Errorf("generate UUID: {}", random.error()));
  std::string& b = *random;
  // Sets the version and variant bits of a version 4 UUID. The high half of byte 6 becomes 4 (0xAB
  // turns into 0x4B), and the top two bits of byte 8 become 10 (0xFF turns into 0xBF); the other
  // bits stay random.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string hex = base::HexEncode(b);
  // The 16 bytes give 32 hex digits, grouped 8-4-4-4-12; the last substr takes the remaining 12.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

// Accepts lifetime and scope words alike and answers with a lifetime. Blank counts as ephemeral.
// An unknown word comes back trimmed and lowered, not as an error, so it equals neither constant.
std::string NormalizeLifetime(std::string_view lifetime) {
  std::string v = lowerTrimmed(lifetime);
  if (v.empty() || v == kLifetimeEphemeral || v == kIdentityScopeLocal) {
    return std::string(kLifetimeEphemeral);
  }
  if (v == kLifetimePersistent || v == kIdentityScopeGlobal) {
    return std::string(kLifetimePersistent);
  }
  return v;
}

// Mirrors NormalizeLifetime over the same input words but answers with a scope, so the two must be
// kept in step.
std::string NormalizeIdentityScope(std::string_view scope) {
  std::string v = lowerTrimmed(scope);
  if (v.empty() || v == kLifetimeEphemeral || v == kIdentityScopeLocal) {
    return std::string(kIdentityScopeLocal);
  }
  if (v == kLifetimePersistent || v == kIdentityScopeGlobal) {
    return std::string(kIdentityScopeGlobal);
  }
  return v;
}

std::string RoutingHandle(std::string_view alias, std::string_view address,
                          std::string_view lifetime) {
  if (!base::IsBlank(alias)) return base::Trimmed(alias);
  // A persistent identity without an alias gets no handle; its address is given out by
  // PublicAddress instead. An unknown lifetime is not persistent, so it falls through to the
  // address.
  if (NormalizeLifetime(lifetime) == kLifetimePersistent) return "";
  return base::Trimmed(address);
}

std::string PublicAddress(std::string_view address, std::string_view lifetime) {
  if (NormalizeLifetime(lifetime) != kLifetimePersistent) return "";
  return base::Trimmed(address);
}

// Returns the trimmed input unchanged when it is not a well-formed handle, so a result still
// starting with "@" means that normalising failed. The name keeps its letter case: "@Acme/Bob"
// becomes "acme", the hosted suffix, then "/Bob".
std::string NormalizeHostedHandleAddress(std::string_view text) {
  std::string input = base::Trimmed(text);
  if (input.empty() || !input.starts_with('@')) return input;
  std::string_view handle = base::TrimSpace(std::string_view(input).substr(1));
  size_t slash = handle.find('/');
  if (slash == std::string_view::npos) return input;
  std::string domain = canonicalizeDomain(handle.substr(0, slash));
  std::string name = base::Trimmed(handle.substr(slash + 1));
  // One trailing dot is already gone, so a dot still at the end means that there were at least
  // two.
  if (domain.empty() || domain.starts_with('.') || domain.ends_with('.') ||
      domain.find("..") != std::string::npos || name.empty() ||
      name.find('/') != std::string::npos) {
    return input;
  }
  if (domain.find('.') == std::string::npos) domain += kHostedDomainSuffix;
  return domain + "/" + name;
}

NetworkAddress ParseNetworkAddress(std::string_view text) {
  std::string normalized = NormalizeHostedHandleAddress(text);
  if (normalized.empty()) return {};
  size_t slash = normalized.find('/');
  // Text without a slash is returned as a bare name with an empty domain and the flag false, which
  // differs from the empty result for malformed addresses.
  if (slash == std::string::npos) return {"", normalized, false};
  std::string domain = base::Trimmed(std::string_view(normalized).substr(0, slash));
  std::string name = base::Trimmed(std::string_view(normalized).substr(slash + 1));
  // A domain still starting with "@" is a hosted handle that failed to normalise, not a domain.
  if (domain.empty() || domain.starts_with('@') || name.empty() ||
      name.find('/') != std::string::npos) {
    return {};
  }
  return {std::move(domain), std::move(name), true};
}

// Rebuilds the origin from parsed parts, so spellings of the same server compare equal as strings.
// The caller supplies the wording for a path error.
base::Result<std::string> serverOriginOf(const URL& u, std::string_view path_error) {
  std::string scheme = base::ToLowerASCII(u.scheme);
  if (scheme != "http" && scheme != "https") {
    return base::Fail("server URL scheme must be http or https");
  }
  if (u.has_user) return base::Fail("server URL must not include userinfo");
  if (u.has_query || u.has_fragment) {
    return base::Fail("server URL must not include query or fragment");
  }
  // Checking the path as written too keeps "/%2F" (which decodes to "/") out.
  auto originPath = [](const std::string& p) { return p.empty() || p == "/"; };
  if (!originPath(u.path) || !originPath(u.raw_path)) return base::Fail(std::string(path_error));
  std::string host = base::ToLowerASCII(u.host);
  if (host.empty()) return base::Fail("server URL must include a host");
  // An IPv6 host such as "::1" needs brackets, or its colons would run into the port's. A host
  // already in brackets is left as it is.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  std::string origin = scheme + "://" + host;
  // A port is dropped only when it is its own scheme's default: "https" with 443 loses it, while
  // "http" with 443 keeps it.
  bool default_port =
      (scheme == "http" && u.port == "80") || (scheme == "https" && u.port == "443");
  if (!u.port.empty() && !default_port) origin += ":" + u.port;
  return origin;
}

base::Result<std::string> CanonicalServerOrigin(std::string_view url) {
  std::string_view raw = base::TrimSpace(url);
  if (raw.empty()) return base::Fail("server URL must be non-empty");
  URL u = TRY(ParseURL(raw));
  return serverOriginOf(u, "server URL must not include a path (origin only)");
}

}  // namespace vrelid
