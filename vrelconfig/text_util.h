// Small text helpers used across this package.
#pragma once

#include <string>
#include <string_view>

#include "base/strings.h"

namespace vrelconfig {

using base::Trimmed;

// Text with trailing newlines removed and exactly one appended.
inline std::string WithOneNewline(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out(text);
  out += '\n';
  return out;
}

}  // namespace vrelconfig
