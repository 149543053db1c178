// The two canonical JSON writers that every signature in the system covers.
//
// Both are compact (no whitespace), write object keys in ascending bytewise order and never
// escape "<", ">" or "&". They differ on purpose, and the difference is part of the signed
// formats:
//   - the fixed-field writer (message envelopes, announcements, audit-log payloads,
//     certificates, registry mutation headers) writes U+2028/U+2029 raw and turns each invalid
//     UTF-8 byte into the raw bytes EF BF BD;
//   - the general writer (`CanonicalJSONValue`) writes U+2028/U+2029 as \u2028/\u2029, each
//     invalid UTF-8 byte as \ufffd, and numbers as ECMAScript prints a Number.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vrelid {

// Appends `text` escaped for the fixed-field writer, without quotes: \b \t \n \f \r \" \\,
// other code points below U+0020 as \u00xx (lower-case hex), everything else as UTF-8 with
// each invalid byte replaced by U+FFFD.
void writeEscapedString(std::string& sink, std::string_view text);

// `text` escaped by writeEscapedString, in double quotes.
std::string jsonStringValue(std::string_view text);

// Appends `text` as the general writer (CanonicalJSONValue) writes a string, in double quotes.
void writeCanonicalJSONString(std::string& sink, std::string_view text);

// The general canonical text of an object whose members are all texts, given in any order
// (their keys distinct); the array is sorted in place.
std::string CanonicalTextObject(std::span<std::pair<std::string_view, std::string_view>> members);

// The general canonical text of a JSON value. Integers print in decimal, other numbers as
// ECMAScript's Number#toString does (shortest round trip; exponent form below 1e-6 and from
// 1e21 up; -0 prints "0"). Fails for values JSON cannot represent (NaN, infinities, binary).
base::Result<std::string> CanonicalJSONValue(const nlohmann::json& value);

// Builds a fixed-field canonical object: collect members in any order, then Text() writes
// them sorted by key. Keys are written as given (they are the format's own constants);
// values go through the fixed-field escaping or are taken as literal JSON text.
class FixedFieldWriter {
 public:
  FixedFieldWriter& String(std::string_view key, std::string_view value);
  FixedFieldWriter& Int(std::string_view key, int64_t value);
  // A literal JSON token such as true or null.
  FixedFieldWriter& Raw(std::string_view key, std::string_view json_text);

  std::string Text() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;  // key, value as JSON text
};

}  // namespace vrelid
