/*
 * Judges identifier text from decoded records by kind and answers pass or fail, never handing back
 * a cleaned value. CheckIdentifierFields walks a record's fields in list order and sends each
 * non-blank one to CheckIdentifier, which dispatches to a checked type's Parse or to the looser
 * name and address checks here. A failure travels back up as nested text, gaining the record and
 * key at the top.
 */
#include "vrelid/identity/identifier_fields.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "vrelid/identity/identifier_types.h"

namespace vrelid {
namespace {

// Cuts on a UTF-8 boundary: text[cut] is the first byte dropped, so while it is a continuation
// byte the cut moves back. A three-byte character at bytes 63 to 65 makes the cut step from 64 to
// 63, dropping it whole.
std::string fieldShown(std::string_view text) {
  constexpr size_t kShown = 64;
  if (text.size() <= kShown) return base::Quote(text);
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return base::Quote(text.substr(0, cut)) + "…";
}

template <class T>
base::Result<void> parsed(std::string_view value) {
  if (auto r = T::Parse(value); !r) return base::Fail(r.error());
  return {};
}

bool fieldIsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An alias or address name as services send them: the Alias form, with "." also allowed (a
// hosted signup's alias may hold one), so nothing that could end a line, steer a terminal, run
// in a shell or name another file.
base::Result<void> checkName(std::string_view what, std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  auto invalid = [&](std::string_view why) {
    return base::Fail(base::Error::New(fmt::format("invalid {} {}: {}", what, fieldShown(v), why)));
  };
  // Must come before v.front() below, which is undefined on an empty view.
  if (v.empty()) return invalid("must not be empty");
  if (v.size() > kMaxNameLength) {
    return invalid(fmt::format("longer than {} characters", kMaxNameLength));
  }
  if (base::HasControlCharacter(v)) return invalid("must not contain control characters");
  if (v.find_first_of("/\\") != std::string_view::npos) {
    return invalid("must not contain a path separator");
  }
  // The loop below allows single dots, so "a..b" would pass without this test. The control and
  // separator tests overlap with the loop and give a more exact reason.
  if (v.find("..") != std::string_view::npos) return invalid("must not contain \"..\"");
  if (!fieldIsAlnum(v.front())) return invalid("must start with a letter or digit");
  for (char c : v) {
    if (!fieldIsAlnum(c) && c != '.' && c != '_' && c != '-') {
      return invalid("may contain only letters, digits and the characters \"._-\"");
    }
  }
  return {};
}

base::Result<void> checkAddress(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v.starts_with('@')) v.remove_prefix(1);
  // Splits at the first slash, so in "a.test/b/c" the name is "b/c" and checkName refuses it for
  // the separator. A dotless domain passes as it stands, with no hosted suffix added.
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) {
    return base::Fail(base::Error::New(
        fmt::format("invalid address {}: expected domain/name", fieldShown(value))));
  }
  if (auto d = Domain::Parse(v.substr(0, slash)); !d) {
    return base::Fail(base::Errorf("invalid address {}: {}", fieldShown(value), d.error()));
  }
  if (auto n = checkName("address name", v.substr(slash + 1)); !n) {
    return base::Fail(base::Errorf("invalid address {}: {}", fieldShown(value), n.error()));
  }
  return {};
}

}  // namespace

base::Result<void> CheckIdentifier(IdentifierKind kind, std::string_view value) {
  // With no default case, a compiler that warns on switches can point at a kind added to the enum
  // but not handled here.
  switch (kind) {
    case IdentifierKind::kTeamID:
      return parsed<TeamID>(value);
    case IdentifierKind::kDomain:
      return parsed<Domain>(value);
    case IdentifierKind::kName:
      return checkName("name", value);
    case IdentifierKind::kAddress:
      return checkAddress(value);
    case IdentifierKind::kInviteID:
      return parsed<InviteID>(value);
    case IdentifierKind::kInviteToken:
      return parsed<InviteToken>(value);
  }
  return {};
}

base::Result<void> CheckIdentifierFields(std::string_view record,
                                         std::initializer_list<IdentifierField> fields) {
  for (const IdentifierField& f : fields) {
    if (base::IsBlank(f.value)) continue;
    // A team_id of "nocolon" in record "Team" fails as: Team.team_id: invalid team id "nocolon":
    // expected name:domain. Later fields are then not looked at.
    if (auto r = CheckIdentifier(f.kind, f.value); !r) {
      return base::Fail(base::Errorf("{}.{}: {}", record, f.key, r.error()));
    }
  }
  return {};
}

}  // namespace vrelid
