#include "vrelid/registry/dns_authority.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <libpsl.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "base/strings.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/url.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"

namespace vrelid {
namespace {

constexpr std::string_view kRecordPrefix = "vrelid=";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

size_t labelCount(std::string_view d) {
  if (d.empty()) return 0;
  return static_cast<size_t>(std::count(d.begin(), d.end(), '.')) + 1;
}

base::Result<std::string> originOf(const URL& u) {
  return serverOriginOf(u, "server URL must not include a path");
}

base::Result<URL> parseTrimmed(std::string_view url) {
  std::string t = trimmed(url);
  if (t.empty()) return base::Fail("server URL must be non-empty");
  return ParseURL(t);
}

// Address classes that are never acceptable registry hosts.
bool isLocalOrReservedIP(const std::string& host, bool* is_ip) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    *is_ip = true;
    uint8_t a = buf[0], b = buf[1];
    return a == 10 || a == 127 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) ||
           (a == 169 && b == 254) || (a >= 224 && a <= 239) ||
           (a == 0 && b == 0 && buf[2] == 0 && buf[3] == 0);
  }
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    *is_ip = true;
    static const unsigned char kZero[16] = {0};
    bool unspecified = std::memcmp(buf, kZero, 16) == 0;
    bool loopback = std::memcmp(buf, kZero, 15) == 0 && buf[15] == 1;
    bool link_local = buf[0] == 0xFE && (buf[1] & 0xC0) == 0x80;
    bool multicast = buf[0] == 0xFF;
    bool private_ula = (buf[0] & 0xFE) == 0xFC;
    // An IPv4 address mapped into IPv6 is judged as that IPv4 address.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(buf, kMapped, 12) == 0) {
      std::string v4 = fmt::format("{}.{}.{}.{}", buf[12], buf[13], buf[14], buf[15]);
      return isLocalOrReservedIP(v4, is_ip);
    }
    return unspecified || loopback || link_local || multicast || private_ula;
  }
  *is_ip = false;
  return false;
}

}  // namespace

std::string VRELIDTXTName(std::string_view domain) {
  return "_vrelid." + canonicalizeDomain(domain);
}

base::Result<std::string> canonicalServerOrigin(std::string_view url) {
  URL u = TRY(parseTrimmed(url));
  return originOf(u);
}

base::Result<std::string> canonicalRegistryServerOrigin(std::string_view url) {
  URL u = TRY(parseTrimmed(url));
  std::string_view p = u.path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p == "/api") {
    u.path.clear();
    u.raw_path.clear();
  }
  return originOf(u);
}

bool isExplicitDevelopmentEnvironment() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? base::ToLowerASCII(base::TrimSpace(v)) : std::string();
  };
  std::string env = get("APP_ENV");
  if (env.empty()) env = get("ENVIRONMENT");
  return env == "dev" || env == "development" || env == "local";
}

base::Result<std::string> validateRegistryOrigin(std::string_view url) {
  std::string origin = TRY(canonicalServerOrigin(url));
  URL u = TRY(ParseURL(origin));
  std::string host = base::ToLowerASCII(u.host);
  if (host.empty()) return base::Fail("registry URL must include a host");
  if (base::ToLowerASCII(u.scheme) != "https" && !isExplicitDevelopmentEnvironment()) {
    return base::Fail("registry URL must use https unless APP_ENV=development");
  }
  if (host == "localhost" || host.ends_with(".localhost")) {
    return base::Fail("registry URL must not target localhost");
  }
  bool is_ip = false;
  if (isLocalOrReservedIP(host, &is_ip)) {
    return base::Fail("registry URL must not target a local or reserved IP address");
  }
  if (is_ip) return base::Fail("registry URL must not use a literal IP address");
  return origin;
}

base::Result<DomainAuthority> ParseVRELIDTXTRecord(std::string_view record,
                                                   std::string_view txt_name) {
  std::map<std::string, std::string> fields;
  for (const std::string& raw : base::Split(record, ";")) {
    std::string_view field = base::TrimSpace(raw);
    if (field.empty()) continue;
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = trimmed(field.substr(0, eq));
    std::string value = trimmed(field.substr(eq + 1));
    if (!fields.emplace(key, value).second) {
      return base::Fail(fmt::format("duplicate {} field in vrelid TXT record", key));
    }
  }
  if (fields["vrelid"] != "v1") {
    return base::Fail(fmt::format("unsupported vrelid version: {}", fields["vrelid"]));
  }
  std::string controller = trimmed(fields["controller"]);
  if (controller.empty()) return base::Fail("missing controller field in vrelid TXT record");
  if (!ExtractPublicKey(controller)) {
    return base::Fail(fmt::format("invalid controller DID: {}", controller));
  }
  DomainAuthority out;
  out.controller_did = controller;
  out.dns_name = std::string(txt_name);
  std::string registry = trimmed(fields["registry"]);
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
  if (resolver == nullptr) resolver = &system.emplace();
  std::vector<std::string> candidates = candidateDomainsForLookup(domain, walk);
  if (candidates.empty()) return base::Fail("invalid domain");
  std::string requested = canonicalizeDomain(domain);
  for (const std::string& candidate : candidates) {
    std::string name = VRELIDTXTName(candidate);
    auto answer = resolver->LookupTXT(ctx, name);
    if (!answer) {
      if (walk && isTXTNotFound(answer.error())) continue;
      return base::Fail(answer.error());
    }
    std::vector<std::string> selected;
    for (const std::string& rec : *answer) {
      std::string_view t = base::TrimSpace(rec);
      if (t.starts_with(kRecordPrefix)) selected.emplace_back(t);
    }
    if (selected.size() > 1) {
      return base::Fail(fmt::format("multiple vrelid TXT records found at {}", name));
    }
    if (selected.size() == 1) {
      DomainAuthority auth = TRY(ParseVRELIDTXTRecord(selected[0], name));
      auth.inherited = canonicalizeDomain(candidate) != requested;
      return auth;
    }
    if (!walk) return base::Fail(fmt::format("no vrelid TXT record found at {}", name));
  }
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
