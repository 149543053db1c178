// Identifiers as value types. A domain, team name, team id, alias, address or invite token that
// comes from a flag, a service or registry reply or a file read back is parsed into one of these
// where it enters, checked once, and everything below takes the type: a value of the type is
// known to be in its form, which also makes it safe as a file-name component, a URL path segment
// and a word on a terminal.
//
// Every type refuses control characters (tab and newline included), DEL, C1 controls,
// bidirectional overrides and isolates, bytes that are not UTF-8, path separators, "..", and text
// longer than its bound; on top of that each has the form below. The error names the value
// (escaped and cut to 64 characters) and what is wrong with it.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelid {

inline constexpr size_t kMaxDomainLength = 253;
inline constexpr size_t kMaxNameLength = 64;
inline constexpr size_t kMaxInviteIDLength = 128;
inline constexpr size_t kMaxInviteTokenLength = 4096;

// The part every type shares: the checked text.
class CheckedIdentifier {
 public:
  const std::string& String() const { return text_; }
  bool Empty() const { return text_.empty(); }
  friend bool operator==(const CheckedIdentifier&, const CheckedIdentifier&) = default;
  friend auto operator<=>(const CheckedIdentifier&, const CheckedIdentifier&) = default;

 protected:
  CheckedIdentifier() = default;
  explicit CheckedIdentifier(std::string text) : text_(std::move(text)) {}

 private:
  std::string text_;
};

// A canonical domain (trimmed, lower-cased, one trailing "." removed): dot-separated labels of
// ASCII letters, digits and "-", each 1 to 63 characters, 253 in all. "local" (no dot) is a
// domain; whether a command needs a fully qualified one is the command's rule.
class Domain : public CheckedIdentifier {
 public:
  Domain() = default;
  static base::Result<Domain> Parse(std::string_view text);

 private:
  using CheckedIdentifier::CheckedIdentifier;
};

// A team name: trimmed and lower-cased; an ASCII letter or digit, then up to 63 letters, digits,
// ".", "_" or "-".
class TeamName : public CheckedIdentifier {
 public:
  TeamName() = default;
  static base::Result<TeamName> Parse(std::string_view text);

 private:
  using CheckedIdentifier::CheckedIdentifier;
};

// A team id "name:domain" (a TeamName and a Domain). Because neither part holds ":" and a domain
// holds no "_", the certificate file name derived from it ("__" doubled, ":" written "__") is one
// to one: "a_:x.test" and "a:_x.test" cannot both exist.
class TeamID : public CheckedIdentifier {
 public:
  TeamID() = default;
  // Trims, splits at the first ":", and parses both parts.
  static base::Result<TeamID> Parse(std::string_view text);
  static TeamID Of(const TeamName& name, const Domain& domain);

  const TeamName& Name() const { return name_; }
  const vrelid::Domain& GetDomain() const { return domain_; }

 private:
  TeamID(TeamName name, vrelid::Domain domain);
  TeamName name_;
  vrelid::Domain domain_;
};

// An alias of a team member or worktree: trimmed, letter case kept; an ASCII letter or digit,
// then up to 63 letters, digits, "_" or "-".
class Alias : public CheckedIdentifier {
 public:
  Alias() = default;
  static base::Result<Alias> Parse(std::string_view text);

 private:
  using CheckedIdentifier::CheckedIdentifier;
};

// The name part of a network address: an Alias, lower-cased.
class AddressName : public CheckedIdentifier {
 public:
  AddressName() = default;
  static base::Result<AddressName> Parse(std::string_view text);

 private:
  using CheckedIdentifier::CheckedIdentifier;
};

// A network address "domain/name" (a hosted handle "@domain/name" is normalised first).
class Address : public CheckedIdentifier {
 public:
  Address() = default;
  static base::Result<Address> Parse(std::string_view text);

  const vrelid::Domain& GetDomain() const { return domain_; }
  const AddressName& Name() const { return name_; }

 private:
  Address(vrelid::Domain domain, AddressName name);
  vrelid::Domain domain_;
  AddressName name_;
};

// The id of a team invite: an ASCII letter or digit, then up to 127 letters, digits, ".", "_"
// or "-" (a bare file name: it names the stored invite).
class InviteID : public CheckedIdentifier {
 public:
  InviteID() = default;
  static base::Result<InviteID> Parse(std::string_view text);

 private:
  using CheckedIdentifier::CheckedIdentifier;
};

// An invite token: unpadded URL-safe base64 (letters, digits, "-", "_"), at most 4096
// characters. Only its form is checked here; decoding it is the invite code's.
class InviteToken : public CheckedIdentifier {
 public:
  InviteToken() = default;
  static base::Result<InviteToken> Parse(std::string_view text);

 private:
  using CheckedIdentifier::CheckedIdentifier;
};

}  // namespace vrelid
