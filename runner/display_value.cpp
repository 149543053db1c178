/*
 * Builds the display text of a parsed JSON value by recursing through arrays and objects, with
 * numbers laid out by hand from their shortest round-trip digits. Nothing is kept between calls.
 * The recursion goes as deep as the value is nested, so callers must bound the depth of what they
 * pass in.
 */
#include "runner/display_value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace runner {

std::string NumberText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // The shortest digits that read back as the same value, in scientific form "d.ddde±x".
  char buf[64];
  // The longest such form of a double has 24 characters, so the buffer always suffices and the
  // error code needs no check.
  auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // The exponent text has a sign and at least two digits, such as "+06", which atoi reads as 6.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 21) {
    std::string mantissa = digits.substr(0, 1);
    // Appended piece by piece, not `"." + ...`: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
    if (digits.size() > 1) mantissa.append(".").append(digits, 1);
    return fmt::format("{}{}e{}{:02d}", sign, mantissa, exp < 0 ? '-' : '+', std::abs(exp));
  }
  // For 0.00025 the digits are "25" and the exponent is -4, so three zeros go between the point
  // and the digits.
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  size_t int_len = static_cast<size_t>(exp) + 1;
  // For 1000000 the only digit is "1" and int_len is 7, so six zeros are appended.
  if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0');
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::string ValueText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "<nil>";
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers take the same path as fractions, so 1000000 and 1e6 print alike.
      return NumberText(value.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ' ';
        first = false;
        // Strings inside a list stay unquoted: ["-a",2,true] becomes [-a 2 true].
        out += ValueText(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      // nlohmann::json keeps object keys sorted, which is the order wanted here.
      std::string out = "map[";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + ValueText(it.value());
      }
      return out + "]";
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  return "";
}

}  // namespace runner
