/*
 * Turns URL text into a URL record, and a record back into host and port, by cutting pieces off
 * one view of the input in a fixed order: fragment, scheme, query, authority, path. Each cut
 * narrows what the next step searches, so a delimiter inside a later component is not mistaken for
 * an earlier one. The splitting helpers return false or nullopt and fill a shared reason string,
 * which ParseURL wraps with the quoted input. A half-filled record is dropped on failure.
 */
#include "vrelid/encoding/url.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <optional>

#include "base/strings.h"

namespace vrelid {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; the reason for the failure otherwise.
std::optional<std::string> unescape(std::string_view s, std::string* reason) {
  size_t bad_at = 0;
  auto out = PercentDecode(s, &bad_at);
  if (!out) *reason = fmt::format("invalid URL escape {}", base::Quote(s.substr(bad_at, 3)));
  return out;
}

// A port text after the host: empty, or ":" followed by digits of a value up to 65535.
bool validOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  std::string_view digits = colon_port.substr(1);
  // Five digits keep the sum at 99999 at most, so it cannot overflow. Leading zeros count:
  // ":00080" passes, ":000080" does not. A lone ":" passes as an empty port.
  if (digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Splits the authority's host part into host and port; the reason for a failure otherwise.
bool parseHost(std::string_view h, URL* u, std::string* reason) {
  if (h.starts_with('[')) {
    size_t close = h.rfind(']');
    if (close == std::string_view::npos) {
      *reason = "missing ']' in host";
      return false;
    }
    std::string_view colon_port = h.substr(close + 1);
    if (!validOptionalPort(colon_port)) {
      *reason = fmt::format("invalid port {} after host", base::Quote(colon_port));
      return false;
    }
    std::string_view inside = h.substr(1, close - 1);
    // An IPv6 address, optionally followed by an escaped zone ("%25eth0").
    size_t zone = inside.find("%25");
    // Copied because inet_pton needs a zero-terminated string, while the view runs on into the
    // rest of the URL.
    std::string addr(inside.substr(0, zone));
    in6_addr scratch;
    if (inet_pton(AF_INET6, addr.c_str(), &scratch) != 1) {
      *reason = fmt::format("invalid IPv6 host {}", base::Quote(inside));
      return false;
    }
    std::string host = addr;
    if (zone != std::string_view::npos) {
      // Decoded with its marker, "%25eth0" becomes "%eth0"; fewer than two bytes means a "%" with
      // no zone name after it.
      auto z = unescape(inside.substr(zone), reason);
      if (!z || z->size() < 2) {
        if (z) *reason = fmt::format("invalid IPv6 host {}", base::Quote(inside));
        return false;
      }
      host += *z;
    }
    u->host = std::move(host);
    u->ipv6 = true;
    if (!colon_port.empty()) u->port = std::string(colon_port.substr(1));
    return true;
  }
  std::string_view host = h;
  // The last colon starts the port, so "a:b:80" leaves the host "a:b", whose own colon the loop
  // below refuses: an IPv6 address needs its brackets.
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view colon_port = h.substr(colon);
    if (!validOptionalPort(colon_port)) {
      *reason = fmt::format("invalid port {} after host", base::Quote(colon_port));
      return false;
    }
    host = h.substr(0, colon);
    u->port = std::string(colon_port.substr(1));
  }
  for (char c : host) {
    auto uc = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept as written. "%" is in neither set, so a host outside brackets
    // has no escapes to decode.
    if (uc >= 0x80 || isUnreserved(c) || isSubDelim(c)) continue;
    *reason =
        fmt::format("invalid character {} in host name", base::Quote(std::string_view(&c, 1)));
    return false;
  }
  u->host = std::string(host);
  return true;
}

bool parseAuthority(std::string_view authority, URL* u, std::string* reason) {
  // The last "@" ends the user information: "a@b@h" gives user "a@b" and host "h".
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!parseHost(host, u, reason)) return false;
  if (at == std::string_view::npos) return true;
  std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@') continue;
    *reason = "invalid userinfo";
    return false;
  }
  std::string ignored;
  // Decoded just to check the escapes; the stored text stays escaped, so a "%3A" in a name remains
  // distinct from the ":" before a password.
  if (!unescape(userinfo, &ignored)) {
    *reason = "invalid userinfo";
    return false;
  }
  u->user = std::string(userinfo);
  u->has_user = true;
  return true;
}

// The scheme of a URL and the rest after its ":"; no scheme when the text before the first ":"
// is not a valid scheme.
bool splitScheme(std::string_view raw, std::string* scheme, std::string_view* rest,
                 std::string* reason) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so "1a:b" counts as having none, and ParseURL then
      // refuses its colon.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *reason = "missing protocol scheme";
        return false;
      }
      *scheme = base::ToLowerASCII(raw.substr(0, i));
      *rest = raw.substr(i + 1);
      return true;
    }
    break;
  }
  scheme->clear();
  *rest = raw;
  return true;
}

}  // namespace

std::string URL::HostPort() const {
  std::string out;
  if (ipv6 || host.find(':') != std::string::npos) {
    out.push_back('[');  // not `out = "["`: GCC 12 at -O3 warns falsely (-Wrestrict) on it
    for (char c : host) {
      // Reverses the zone decoding of parseHost: "fe80::1%eth0" is written as "fe80::1%25eth0".
      if (c == '%') {
        out += "%25";
      } else {
        out += c;
      }
    }
    out += "]";
  } else {
    out = host;
  }
  if (!port.empty()) out += ":" + port;
  return out;
}

base::Result<URL> ParseURL(std::string_view raw) {
  std::string reason;
  auto fail = [&]() { return base::Fail(fmt::format("parse {}: {}", base::Quote(raw), reason)); };

  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      reason = "invalid control character in URL";
      return fail();
    }
  }

  URL u;
  std::string_view rest = raw;
  // The fragment goes first because it may contain the other delimiters: "a#b?c" has no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), &reason);
    if (!frag) return fail();
    u.fragment = std::move(*frag);
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }

  // The input view is passed by value, so writing the new rest over the old one does not disturb
  // the scan.
  if (!splitScheme(rest, &u.scheme, &rest, &reason)) return fail();

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "cache_object:foo/bar" is a malformed scheme, not a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      reason = "first path segment in URL cannot contain colon";
      return fail();
    }
  }

  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    u.has_authority = true;
    if (!parseAuthority(authority, &u, &reason)) return fail();
  }

  auto path = unescape(rest, &reason);
  if (!path) return fail();
  u.path = std::move(*path);
  // Kept beside the decoded path, where the escaped slash of "/a%2Fb" can no longer be told from a
  // separator.
  u.raw_path = std::string(rest);
  return u;
}

std::optional<std::string> PercentDecode(std::string_view s, size_t* bad_at) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // For "%4", i + 2 equals the size, so the test fails the escape before reading past the end.
    if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
      if (bad_at != nullptr) *bad_at = i;
      return std::nullopt;
    }
    out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace vrelid
