// JSON values that keep each number's decimal text as written, for payloads that are signed
// (the signer's canonical text must carry the caller's numbers unchanged) and for response
// bodies shown to the user.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace workspace {

struct RawJSON {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool b = false;
  std::string text;  // a number's decimal text, or a string's value
  std::vector<RawJSON> items;
  std::map<std::string, RawJSON> members;  // sorted bytewise, as the canonical text wants

  static RawJSON String(std::string s) {
    RawJSON v;
    v.kind = Kind::kString;
    v.text = std::move(s);
    return v;
  }
  static RawJSON Number(std::string s) {
    RawJSON v;
    v.kind = Kind::kNumber;
    v.text = std::move(s);
    return v;
  }
};

// Exactly one JSON value (nesting bounded); a second value or other trailing text is the error
// "unexpected trailing data".
base::Result<RawJSON> ParseRawJSON(std::string_view text);

// Keys sorted, no blanks, no HTML escaping, numbers as written.
std::string CanonicalRawJSON(const RawJSON& v);

// Indented by two spaces per level, starting at `depth` levels (for a value inside a record);
// "<", ">" and "&" in strings escaped as \u003c, \u003e, \u0026 like the program's other JSON.
std::string IndentedRawJSON(const RawJSON& v, int depth = 0);

}  // namespace workspace
