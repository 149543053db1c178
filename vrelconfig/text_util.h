// Small text helpers used across this package.
#pragma once

#include <string>
#include <string_view>

#include "base/strings.h"

namespace vrelconfig {

inline std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Equality without regard to ASCII letter case.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Text with trailing newlines removed and exactly one appended.
inline std::string WithOneNewline(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out(text);
  out += '\n';
  return out;
}

}  // namespace vrelconfig
