// URLs and the addresses and origins built on them: any text parses or fails cleanly, and a
// canonical origin is its own canonical form.
#include "vrelid/encoding/url.h"

#include "fuzz/fuzz_target.h"
#include "vrelconfig/selection.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/dns_authority.h"

VREL_FUZZ_TARGET(url) {
  if (auto u = vrelid::ParseURL(input)) {
    (void)u->HostPort();
    (void)vrelid::serverOriginOf(*u, "has a path");
    auto path = vrelid::PercentDecode(u->raw_path);
    FUZZ_CHECK(path && *path == u->path, u->raw_path);
  }
  size_t bad_at = 0;
  if (auto decoded = vrelid::PercentDecode(input, &bad_at)) {
    FUZZ_CHECK(decoded->size() <= input.size(), "percent-decoding made the text longer");
  } else {
    FUZZ_CHECK(bad_at < input.size() && input[bad_at] == '%', "bad escape offset");
  }

  // An origin is its own canonical form, when it is plain ASCII without IPv6 zone: the origin
  // holds a zone decoded ("[fe80::1%eth0]", not URL syntax), as other URL libraries write it,
  // and a host may end in a non-ASCII space that a second reading trims.
  auto plain = [](std::string_view origin) {
    for (char c : origin) {
      if (c == '%' || static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  };
  if (auto origin = vrelid::CanonicalServerOrigin(input); origin && plain(*origin)) {
    auto again = vrelid::CanonicalServerOrigin(*origin);
    FUZZ_CHECK(again && *again == *origin, *origin);
  }
  (void)vrelid::canonicalRegistryServerOrigin(input);
  if (auto origin = vrelid::validateRegistryOrigin(input); origin && plain(*origin)) {
    auto again = vrelid::validateRegistryOrigin(*origin);
    FUZZ_CHECK(again && *again == *origin, *origin);
  }
  // A redirect: the first line is where the call went, the rest where it is sent.
  if (size_t nl = input.find('\n'); nl != std::string_view::npos) {
    (void)vrelid::checkRegistryRedirect(input.substr(0, nl), input.substr(nl + 1));
  }

  (void)vrelconfig::DeriveServerNameFromURL(input);
  (void)vrelconfig::ValidateBaseURL(input);
  (void)vrelid::ParseNetworkAddress(input);
  (void)vrelid::NormalizeHostedHandleAddress(input);
  if (auto team = vrelid::ParseTeamID(input)) {
    (void)vrelid::BuildTeamID(team->domain, team->name);
  }
}
