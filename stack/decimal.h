// Numbers from a request (a limit, a cursor's position): parsed without exceptions, so that no
// text a caller sends can end its request in a 500.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace stack {

// The value of `text` when it is a decimal count (digits only) of at most `max`; nullopt for
// anything else, a count past `max` or past what 64 bits hold included.
inline std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max = UINT64_MAX) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

}  // namespace stack
