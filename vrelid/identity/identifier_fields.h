// Checks of the identifiers in a decoded service or registry reply, so that a reply carrying a
// hostile value (control characters, bidirectional controls, a path separator, "..", an
// over-long text, a team id or domain out of its form) is refused where it enters, with an
// error naming the record and field, before anything below can use it.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/error.h"

namespace vrelid {

enum class IdentifierKind {
  kTeamID,       // TeamID's form ("name:domain")
  kDomain,       // Domain's form
  kName,         // an alias or address name: at most 64 characters, none of the above
  kAddress,      // "domain/name" (a leading "@" allowed): a Domain, then a kName
  kInviteID,     // InviteID's form
  kInviteToken,  // InviteToken's form
};

struct IdentifierField {
  std::string_view key;
  std::string_view value;
  IdentifierKind kind;
};

// The first field whose value is not blank and not in its kind's form fails with
// "<record>.<key>: invalid ...". A blank value passes: whether a field may be empty is the
// caller's rule.
base::Result<void> CheckIdentifierFields(std::string_view record,
                                         std::initializer_list<IdentifierField> fields);

// One value of a kind, as CheckIdentifierFields checks it.
base::Result<void> CheckIdentifier(IdentifierKind kind, std::string_view value);

}  // namespace vrelid

// WIRE_RECORD for a reply record whose identifiers are checked once decoded: the list names
// the fields of `r` (a pointer to the decoded record), e.g.
//   WIRE_RECORD_CHECKED(Team, "Team", {"team_id", r->team_id, vrelid::IdentifierKind::kTeamID})
// Use after WIRE_FIELDS(Record) in a file that includes vrelid/encoding/wire_json.h.
#define WIRE_RECORD_CHECKED(Record, Name, ...)                                               \
  nlohmann::ordered_json ToJSON(const Record& r) { return ::vrelid::wire::EncodeFields(r); } \
  base::Result<void> FromJSON(const nlohmann::json& j, Record* r) {                          \
    if (auto d = ::vrelid::wire::DecodeFields(j, Name, r); !d) return d;                     \
    return ::vrelid::CheckIdentifierFields(Name, {__VA_ARGS__});                             \
  }
