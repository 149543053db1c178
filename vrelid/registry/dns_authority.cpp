/*
 * Finds the registry that answers for a domain by reading DNS TXT records, and decides which
 * registry URLs and redirects are acceptable. A lookup turns the domain into candidates, queries
 * them from the most specific upwards and gives a single matching record to the parser, which
 * checks version, controller key and registry origin. Origin checks first reduce a URL to scheme,
 * host and port, then judge the host as the connection would read it; redirect checks reuse them.
 * Nothing is remembered between calls, and the development switch is read from the environment
 * whenever it is needed.
 */
#include "vrelid/registry/dns_authority.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <libpsl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "base/strings.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/url.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/internal/dns_authority.h"

namespace vrelid {
namespace {

constexpr std::string_view kRecordPrefix = "vrelid=";

// Dots plus one, so "a.b.example.co.uk" has 5. The empty name needs its own case, as the formula
// would give 1. A trailing dot would add a label, so callers pass canonical names.
size_t labelCount(std::string_view d) {
  if (d.empty()) return 0;
  return static_cast<size_t>(std::count(d.begin(), d.end(), '.')) + 1;
}

base::Result<std::string> originOf(const URL& u) {
  return serverOriginOf(u, "server URL must not include a path");
}

base::Result<URL> parseTrimmed(std::string_view url) {
  std::string t = base::Trimmed(url);
  if (t.empty()) return base::Fail("server URL must be non-empty");
  return ParseURL(t);
}

// The IPv4 address a host stands for under the rules the C library and curl apply to numeric
// hosts (inet_aton): one to four dot-separated parts, each decimal, octal (leading "0") or hex
// ("0x"), the last part filling the remaining bytes. So "2130706433", "0x7f000001", "127.1" and
// "017700000001" all connect to 127.0.0.1.
std::optional<uint32_t> parseIPv4Loose(std::string_view host) {
  // Parts are 64 bits wide so that a value beyond 0xFFFFFFFF can be noticed. The check after each
  // digit keeps v within 32 bits, so the next v * base + d cannot overflow.
  uint64_t parts[4];
  size_t n = 0;
  size_t i = 0;
  for (;;) {
    if (n == 4) return std::nullopt;
    unsigned base = 10;
    if (i < host.size() && host[i] == '0') {
      base = 8;  // the 0 itself is an octal digit
      if (i + 1 < host.size() && (host[i + 1] == 'x' || host[i + 1] == 'X')) {
        base = 16;
        i += 2;
      }
    }
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < host.size() && host[i] != '.'; ++i, ++digits) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(host[i])));
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
      // Hex letters are mapped first and judged against the base here, so "08" fails as octal and
      // "1a" fails as decimal.
      if (d >= base) return std::nullopt;
      v = v * base + d;
      if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    // A bare "0x" reads as 0, as the C library reads it.
    if (digits == 0 && base != 16) return std::nullopt;
    parts[n++] = v;
    if (i == host.size()) break;
    if (++i == host.size()) return std::nullopt;  // a dot with nothing after it
  }
  uint32_t addr = 0;
  // Each part but the last is one byte, placed from the top: in "127.1" the 127 becomes
  // 0x7F000000.
  for (size_t k = 0; k + 1 < n; ++k) {
    if (parts[k] > 0xFF) return std::nullopt;
    addr |= static_cast<uint32_t>(parts[k]) << (24 - 8 * k);
  }
  // With n parts, 8 * (n - 1) bits are already taken and the last part may fill the rest.
  // "8.8.2056" has n = 3, so the limit is 0xFFFF; 2056 is 0x0808, which makes the address 8.8.8.8.
  const uint64_t last_max = 0xFFFFFFFFu >> (8 * (n - 1));
  if (parts[n - 1] > last_max) return std::nullopt;
  return addr | static_cast<uint32_t>(parts[n - 1]);
}

// True when the last label is a number: such a host is read as an IPv4 address (or refused) by
// URL parsers, and no registrable domain ends that way.
bool endsInNumber(std::string_view host) {
  size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  // A bare "0x" label counts as a number too, since all_of is true for an empty range.
  // "r.example.0x1f" is caught here even though its other labels are words.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  }
  return std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes the address with its first byte highest. The mask on the second byte covers 172.16 to
// 172.31: 31 is 0x1F, and 0x1F & 0xF0 is 16.
bool isLocalOrReservedIPv4(uint32_t a) {
  uint8_t b0 = a >> 24, b1 = (a >> 16) & 0xFF;
  return b0 == 10 || b0 == 127 || (b0 == 172 && (b1 & 0xF0) == 16) || (b0 == 192 && b1 == 168) ||
         (b0 == 169 && b1 == 254) || (b0 >= 224 && b0 <= 239) || a == 0;
}

// How the connection will read a registry host: nullopt for a name, else whether the address
// it stands for is local or reserved.
std::optional<bool> ipHostIsLocal(std::string_view host, bool bracketed) {
  if (bracketed || host.find(':') != std::string_view::npos) {
    // IPv6, possibly with a zone ("fe80::1%eth0"): judged without the zone; any form that does
    // not parse is still an address literal, never a name.
    std::string addr(host.substr(0, host.find('%')));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, addr.c_str(), buf) != 1) return true;
    // The tests below work on the 16 bytes in network order. fe80::/10 fixes ten bits, hence 0xFE
    // and the mask 0xC0; fc00::/7 leaves the lowest bit of the first byte free, so 0xFC and 0xFD
    // both match.
    static const unsigned char kZero[16] = {0};
    bool unspecified = std::memcmp(buf, kZero, 16) == 0;
    bool loopback = std::memcmp(buf, kZero, 15) == 0 && buf[15] == 1;
    bool link_local = buf[0] == 0xFE && (buf[1] & 0xC0) == 0x80;
    bool multicast = buf[0] == 0xFF;
    bool private_ula = (buf[0] & 0xFE) == 0xFC;
    bool scoped = host.find('%') != std::string_view::npos;
    // An IPv4 address mapped into IPv6 is judged as that IPv4 address.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(buf, kMapped, 12) == 0) {
      uint32_t v4 = uint32_t{buf[12]} << 24 | uint32_t{buf[13]} << 16 | uint32_t{buf[14]} << 8 |
                    uint32_t{buf[15]};
      return isLocalOrReservedIPv4(v4);
    }
    return unspecified || loopback || link_local || multicast || private_ula || scoped;
  }
  if (auto v4 = parseIPv4Loose(host)) return isLocalOrReservedIPv4(*v4);
  if (endsInNumber(host)) return false;
  return std::nullopt;
}

}  // namespace

std::string VRELIDTXTName(std::string_view domain) {
  return "_vrelid." + canonicalizeDomain(domain);
}

base::Result<std::string> canonicalRegistryServerOrigin(std::string_view url) {
  URL u = TRY(parseTrimmed(url));
  // Slashes are stripped from this view only, for the comparison. "/api/" therefore matches, while
  // "/v2" stays in the URL and is refused by originOf.
  std::string_view p = u.path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p == "/api") {
    u.path.clear();
    u.raw_path.clear();
  }
  return originOf(u);
}

bool isExplicitDevelopmentEnvironment() {
  // Unset and blank both come back empty, so a blank APP_ENV falls through to ENVIRONMENT while
  // "staging" does not. Lower-casing lets "Local" count as "local".
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? base::ToLowerASCII(base::TrimSpace(v)) : std::string();
  };
  std::string env = get("APP_ENV");
  if (env.empty()) env = get("ENVIRONMENT");
  return env == "dev" || env == "development" || env == "local";
}

base::Result<std::string> validateRegistryOrigin(std::string_view url) {
  std::string origin = TRY(CanonicalServerOrigin(url));
  URL u = TRY(ParseURL(origin));
  std::string host = base::ToLowerASCII(u.host);
  // The resolver reads one trailing dot as the same name: "localhost." is localhost.
  if (!u.ipv6 && host.ends_with('.')) host.pop_back();
  if (host.empty()) return base::Fail("registry URL must include a host");
  // Development relaxes this check alone; the host checks below still apply.
  if (base::ToLowerASCII(u.scheme) != "https" && !isExplicitDevelopmentEnvironment()) {
    return base::Fail("registry URL must use https unless APP_ENV=development");
  }
  if (host == "localhost" || host.ends_with(".localhost")) {
    return base::Fail("registry URL must not target localhost");
  }
  // Any value here means an address literal and is refused; the value only picks the message.
  // Names give nullopt and pass.
  if (auto local = ipHostIsLocal(host, u.ipv6)) {
    if (*local) return base::Fail("registry URL must not target a local or reserved IP address");
    return base::Fail("registry URL must not use a literal IP address");
  }
  return origin;
}

base::Result<void> checkRegistryRedirect(std::string_view from, std::string_view to) {
  auto refused = [&](std::string_view why) {
    return base::Fail(fmt::format("registry redirect to {} refused: {}", base::Quote(to), why));
  };
  auto source = ParseURL(from);
  auto target = ParseURL(to);
  if (!source || !target) return refused("not an absolute http(s) URL");
  std::string from_scheme = base::ToLowerASCII(source->scheme);
  std::string to_scheme = base::ToLowerASCII(target->scheme);
  if (to_scheme != "http" && to_scheme != "https") return refused("not an absolute http(s) URL");
  if (from_scheme == "https" && to_scheme == "http") return refused("https may not become http");
  // Within the origin the call started at, a redirect reaches nothing new.
  auto from_origin = CanonicalServerOrigin(fmt::format("{}://{}", from_scheme, source->HostPort()));
  // Only scheme, host and port are used, because a URL with a path does not pass as an origin.
  // Default ports vanish in canonical form, so ports left out and written as 443 compare equal
  // under https.
  auto to_origin = CanonicalServerOrigin(fmt::format("{}://{}", to_scheme, target->HostPort()));
  if (!to_origin) return refused(to_origin.error().Message());
  if (from_origin && *from_origin == *to_origin) return {};
  if (auto ok = validateRegistryOrigin(*to_origin); !ok) return refused(ok.error().Message());
  return {};
}

base::Result<DomainAuthority> ParseVRELIDTXTRecord(std::string_view record,
                                                   std::string_view txt_name) {
  std::map<std::string, std::string> fields;
  for (const std::string& raw : base::Split(record, ";")) {
    std::string_view field = base::TrimSpace(raw);
    if (field.empty()) continue;
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first "=", so a value may contain further ones.
    std::string key = base::Trimmed(field.substr(0, eq));
    std::string value = base::Trimmed(field.substr(eq + 1));
    // emplace refuses a key that is already present, which catches repeats of unknown fields as
    // well. Otherwise the order within the record would decide which value counts.
    if (!fields.emplace(key, value).second) {
      return base::Fail(fmt::format("duplicate {} field in vrelid TXT record", key));
    }
  }
  // operator[] yields an empty string for an absent key, so an absent field and an empty one are
  // treated alike, here and below.
  if (fields["vrelid"] != "v1") {
    return base::Fail(fmt::format("unsupported vrelid version: {}", fields["vrelid"]));
  }
  std::string controller = base::Trimmed(fields["controller"]);
  if (controller.empty()) return base::Fail("missing controller field in vrelid TXT record");
  if (!ExtractPublicKey(controller)) {
    return base::Fail(fmt::format("invalid controller DID: {}", controller));
  }
  DomainAuthority out;
  out.controller_did = controller;
  out.dns_name = std::string(txt_name);
  std::string registry = base::Trimmed(fields["registry"]);
  if (registry.empty()) {
    out.registry_url = std::string(kDefaultRegistryURL);
  } else {
    auto origin = validateRegistryOrigin(registry);
    if (!origin) {
      return base::Fail(fmt::format("invalid registry origin in vrelid TXT record: {}", registry));
    }
    out.registry_url = *origin;
  }
  return out;
}

std::string registeredDomainBoundary(std::string_view domain) {
  std::string canonical = canonicalizeDomain(domain);
  // reg points into canonical, which must outlive it. With no suffix list, or for a public suffix
  // such as "co.uk", there is no registrable domain and the name is its own boundary.
  const psl_ctx_t* psl = psl_builtin();
  const char* reg = psl ? psl_registrable_domain(psl, canonical.c_str()) : nullptr;
  if (reg == nullptr || base::IsBlank(reg)) return canonical;
  return canonicalizeDomain(reg);
}

std::vector<std::string> candidateDomainsForLookup(std::string_view domain, bool walk) {
  std::string canonical = canonicalizeDomain(domain);
  if (canonical.empty()) return {};
  if (!walk) return {canonical};
  std::string boundary = registeredDomainBoundary(canonical);
  size_t have = labelCount(canonical), floor = labelCount(boundary);
  // The number of parents to add, guarded because the subtraction is unsigned. "a.b.example.co.uk"
  // has 5 labels and its boundary 3, so n is 2 and the loop yields three names, ending at
  // "example.co.uk".
  size_t n = have > floor ? have - floor : 0;
  std::vector<std::string> out;
  std::string_view rest = canonical;
  for (size_t i = 0; i <= n; ++i) {
    out.emplace_back(rest);
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

base::Result<DomainAuthority> lookupDomainAuthority(const base::Context& ctx, TXTResolver* resolver,
                                                    std::string_view domain, bool walk) {
  std::optional<NetTXTResolver> system;
  // The optional keeps the fallback resolver alive for the whole call and builds it only when none
  // was given.
  if (resolver == nullptr) resolver = &system.emplace();
  std::vector<std::string> candidates = candidateDomainsForLookup(domain, walk);
  if (candidates.empty()) return base::Fail("invalid domain");
  std::string requested = canonicalizeDomain(domain);
  for (const std::string& candidate : candidates) {
    std::string name = VRELIDTXTName(candidate);
    auto answer = resolver->LookupTXT(ctx, name);
    if (!answer) {
      // Only a not-found answer moves the walk upwards. A timeout ends it, since a parent's record
      // might otherwise be used although the child has one of its own that could not be read.
      if (walk && isTXTNotFound(answer.error())) continue;
      return base::Fail(answer.error());
    }
    std::vector<std::string> selected;
    for (const std::string& rec : *answer) {
      std::string_view t = base::TrimSpace(rec);
      if (t.starts_with(kRecordPrefix)) selected.emplace_back(t);
    }
    // Counted before parsing, so a second record blocks the lookup even if it is malformed.
    if (selected.size() > 1) {
      return base::Fail(fmt::format("multiple vrelid TXT records found at {}", name));
    }
    if (selected.size() == 1) {
      DomainAuthority auth = TRY(ParseVRELIDTXTRecord(selected[0], name));
      auth.inherited = canonicalizeDomain(candidate) != requested;
      return auth;
    }
    // While walking, an answer with no matching record is treated like not found and the parent is
    // tried next.
    if (!walk) return base::Fail(fmt::format("no vrelid TXT record found at {}", name));
  }
  // Reached only by a walk, as an exact lookup has returned inside the loop. The controller and
  // DNS name stay empty, which marks the result as a default.
  DomainAuthority none;
  none.registry_url = std::string(kDefaultRegistryURL);
  return none;
}

base::Result<DomainAuthority> VerifyExactDomainAuthority(const base::Context& ctx,
                                                         TXTResolver* resolver,
                                                         std::string_view domain) {
  return lookupDomainAuthority(ctx, resolver, domain, false);
}

base::Result<DomainAuthority> DiscoverAuthoritativeRegistry(const base::Context& ctx,
                                                            TXTResolver* resolver,
                                                            std::string_view domain) {
  return lookupDomainAuthority(ctx, resolver, domain, true);
}

}  // namespace vrelid
