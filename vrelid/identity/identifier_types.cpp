/*
 * Turns raw text into checked identifier values. A Parse typically bounds the raw length,
 * canonicalises, runs checkCommon and then its own character rule, and only then calls the private
 * constructor, so non-empty text in a value has passed its checks. TeamID and Address split their
 * text, let the part types parse each side, and join the canonical parts. Errors quote a bounded
 * excerpt, and a part's error is nested inside the whole's.
 */
#include "vrelid/identity/identifier_types.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"

namespace vrelid {
namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The value as an error shows it: quoted, at most 64 characters of it.
std::string shown(std::string_view text) {
  // The limit counts bytes. Backing up over continuation bytes keeps a multi-byte character from
  // being split, so an excerpt may be a little shorter than 64.
  constexpr size_t kShown = 64;
  if (text.size() <= kShown) return base::Quote(text);
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return base::Quote(text.substr(0, cut)) + "…";
}

base::Error invalid(std::string_view what, std::string_view text, std::string_view why) {
  return base::Error::New(fmt::format("invalid {} {}: {}", what, shown(text), why));
}

// The checks every identifier shares, on the text as it will be kept.
base::Result<void> checkCommon(std::string_view what, std::string_view text, size_t max) {
  // Emptiness is settled first because checkSlug reads text.front() without testing for it. Length
  // comes next, so the scans below run on bounded text.
  if (text.empty()) return base::Fail(invalid(what, text, "must not be empty"));
  if (text.size() > max) {
    return base::Fail(invalid(what, text, fmt::format("longer than {} characters", max)));
  }
  if (base::HasControlCharacter(text)) {
    return base::Fail(invalid(what, text, "must not contain control characters"));
  }
  if (text.find_first_of("/\\") != std::string_view::npos) {
    return base::Fail(invalid(what, text, "must not contain a path separator"));
  }
  // Types that allow "." depend on this, since checkSlug would accept "a..b". For a domain it also
  // means that a doubled dot in the middle is reported here and not as an empty label.
  if (text.find("..") != std::string_view::npos) {
    return base::Fail(invalid(what, text, "must not contain \"..\""));
  }
  return {};
}

// An ASCII letter or digit, then letters, digits and the characters of `extra`.
base::Result<void> checkSlug(std::string_view what, std::string_view text, std::string_view extra) {
  // Needs non-empty text, so callers run checkCommon first.
  if (!isAlnum(text.front())) {
    return base::Fail(invalid(what, text, "must start with a letter or digit"));
  }
  for (char c : text) {
    if (!isAlnum(c) && extra.find(c) == std::string_view::npos) {
      return base::Fail(invalid(
          what, text,
          fmt::format("may contain only letters, digits and the characters \"{}\"", extra)));
    }
  }
  return {};
}

}  // namespace

// The raw limit is 4 * 253 = 1012 bytes, which leaves room for surrounding space that
// canonicalising removes. The exact limit of 253 is applied to the canonical text by checkCommon.
base::Result<Domain> Domain::Parse(std::string_view text) {
  // Bound before canonicalising: the raw text may be anything.
  if (text.size() > 4 * kMaxDomainLength) {
    return base::Fail(
        invalid("domain", text, fmt::format("longer than {} characters", kMaxDomainLength)));
  }
  std::string d = canonicalizeDomain(text);
  // From here on the canonical text is what is judged, quoted in errors and kept.
  TRY(checkCommon("domain", d, kMaxDomainLength));
  size_t start = 0;
  // The <= lets the loop run once more when the text ends in a dot. "example.test.." loses one dot
  // in canonicalising and becomes "example.test." (13 bytes); after "test", start is 13, the label
  // is empty and the domain is refused. With < it would be accepted.
  while (start <= d.size()) {
    size_t dot = d.find('.', start);
    std::string_view label = std::string_view(d).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty()) return base::Fail(invalid("domain", d, "has an empty label"));
    if (label.size() > 63) {
      return base::Fail(invalid("domain", d, "has a label longer than 63 characters"));
    }
    for (char c : label) {
      if (!isAlnum(c) && c != '-') {
        return base::Fail(
            invalid("domain", d, "may contain only letters, digits, \"-\" and \".\""));
      }
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return Domain(std::move(d));
}

base::Result<TeamName> TeamName::Parse(std::string_view text) {
  if (text.size() > 4 * kMaxNameLength) {
    return base::Fail(
        invalid("team name", text, fmt::format("longer than {} characters", kMaxNameLength)));
  }
  std::string n = base::ToLowerASCII(base::TrimSpace(text));
  TRY(checkCommon("team name", n, kMaxNameLength));
  // Has to follow checkCommon, which rules out the empty text that checkSlug cannot take.
  TRY(checkSlug("team name", n, "._-"));
  return TeamName(std::move(n));
}

// The base is initialised before the members, so the joined text is built while name and domain
// are still whole; only afterwards are they moved into place. Reading either parameter in a later
// initialiser would see a moved-from value.
TeamID::TeamID(TeamName name, vrelid::Domain domain)
    : CheckedIdentifier(name.String() + ":" + domain.String()),
      name_(std::move(name)),
      domain_(std::move(domain)) {}

// Cannot fail and parses nothing again, because both arguments already carry canonical text.
TeamID TeamID::Of(const TeamName& name, const vrelid::Domain& domain) {
  return TeamID(name, domain);
}

base::Result<TeamID> TeamID::Parse(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // The limit is 64 + 1 + 253 + 8 = 326 bytes, 8 more than the longest canonical id. The parts'
  // own limits decide the exact lengths.
  if (t.size() > kMaxNameLength + 1 + kMaxDomainLength + 8) {
    return base::Fail(invalid("team id", t, "too long"));
  }
  // Splitting at the first colon leaves any further one in the domain, which refuses it:
  // "a:b:c.test" gives the domain "b:c.test". Blank sides are caught here so that the error shows
  // the expected shape, not a complaint about one part.
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || base::IsBlank(t.substr(0, colon)) ||
      base::IsBlank(t.substr(colon + 1))) {
    return base::Fail(invalid("team id", t, "expected name:domain"));
  }
  auto name = TeamName::Parse(t.substr(0, colon));
  if (!name) return base::Fail(base::Errorf("invalid team id {}: {}", shown(t), name.error()));
  auto domain = vrelid::Domain::Parse(t.substr(colon + 1));
  if (!domain) return base::Fail(base::Errorf("invalid team id {}: {}", shown(t), domain.error()));
  return TeamID(std::move(*name), std::move(*domain));
}

base::Result<Alias> Alias::Parse(std::string_view text) {
  if (text.size() > 4 * kMaxNameLength) {
    return base::Fail(
        invalid("alias", text, fmt::format("longer than {} characters", kMaxNameLength)));
  }
  // No lower-casing, so "Ops" and "ops" are different aliases. The set passed to checkSlug leaves
  // out ".", which the kName field check admits.
  std::string a = base::Trimmed(text);
  TRY(checkCommon("alias", a, kMaxNameLength));
  TRY(checkSlug("alias", a, "_-"));
  return Alias(std::move(a));
}

base::Result<AddressName> AddressName::Parse(std::string_view text) {
  if (text.size() > 4 * kMaxNameLength) {
    return base::Fail(
        invalid("address name", text, fmt::format("longer than {} characters", kMaxNameLength)));
  }
  std::string n = base::ToLowerASCII(base::TrimSpace(text));
  TRY(checkCommon("address name", n, kMaxNameLength));
  TRY(checkSlug("address name", n, "_-"));
  return AddressName(std::move(n));
}

// As in TeamID, the base text is joined before the parts are moved from.
Address::Address(vrelid::Domain domain, AddressName name)
    : CheckedIdentifier(domain.String() + "/" + name.String()),
      domain_(std::move(domain)),
      name_(std::move(name)) {}

base::Result<Address> Address::Parse(std::string_view text) {
  // Measured before trimming, unlike in TeamID::Parse, so outer spaces count towards the 326
  // bytes.
  if (text.size() > kMaxDomainLength + 1 + kMaxNameLength + 8) {
    return base::Fail(invalid("address", text, "too long"));
  }
  // Checked once, on the text as given: trimming the parts afterwards must not turn a control
  // character hidden inside ("example.com\r./alice") into an accepted address.
  std::string_view t = base::TrimSpace(text);
  if (base::HasControlCharacter(t)) {
    return base::Fail(invalid("address", t, "must not contain control characters"));
  }
  // "@domain/name" is the handle form: a domain without a dot names a hosted one.
  bool handle = t.starts_with('@');
  // Spaces left around either part are dropped by that part's own Parse, which is why "@
  // example.com / alice" is accepted.
  std::string_view body = handle ? t.substr(1) : t;
  size_t slash = body.find('/');
  if (slash == std::string_view::npos || base::IsBlank(body.substr(0, slash)) ||
      base::IsBlank(body.substr(slash + 1))) {
    return base::Fail(invalid("address", t, "expected domain/name"));
  }
  auto domain = vrelid::Domain::Parse(body.substr(0, slash));
  // "@acme/bob" gets the hosted suffix after "acme", while a plain "local/bob" keeps the domain
  // "local". The joined text is parsed again because the suffix can push it past the length limit;
  // a failure there lands in the same error branch as a bad domain.
  if (domain && handle && domain->String().find('.') == std::string::npos) {
    domain = vrelid::Domain::Parse(domain->String() + std::string(kHostedDomainSuffix));
  }
  if (!domain) {
    return base::Fail(base::Errorf("invalid address {}: {}", shown(t), domain.error()));
  }
  // Everything after the first slash goes in, so "a.test/b/c" fails here on the separator in
  // "b/c".
  auto name = AddressName::Parse(body.substr(slash + 1));
  if (!name) {
    return base::Fail(base::Errorf("invalid address {}: {}", shown(t), name.error()));
  }
  return Address(std::move(*domain), std::move(*name));
}

base::Result<InviteID> InviteID::Parse(std::string_view text) {
  if (text.size() > 4 * kMaxInviteIDLength) {
    return base::Fail(
        invalid("invite id", text, fmt::format("longer than {} characters", kMaxInviteIDLength)));
  }
  // Letter case is kept, so ids differing only in case stay distinct.
  std::string id = base::Trimmed(text);
  TRY(checkCommon("invite id", id, kMaxInviteIDLength));
  TRY(checkSlug("invite id", id, "._-"));
  return InviteID(std::move(id));
}

base::Result<InviteToken> InviteToken::Parse(std::string_view text) {
  // Trimming a view copies nothing, so no raw limit is needed before it; checkCommon refuses over
  // 4096 bytes before the loop runs, and a string is made only for an accepted token.
  std::string_view t = base::TrimSpace(text);
  TRY(checkCommon("invite token", t, kMaxInviteTokenLength));
  // A token may start with "-" or "_", which base64 text can do, so checkSlug's rule for the first
  // character does not fit. "=" is outside the set, which refuses padded text.
  for (char c : t) {
    if (!isAlnum(c) && c != '-' && c != '_') {
      return base::Fail(invalid("invite token", t, "is not URL-safe base64"));
    }
  }
  return InviteToken(std::string(t));
}

}  // namespace vrelid
