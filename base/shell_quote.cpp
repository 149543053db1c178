/*
 * Turns argument lists into text a shell reads back as the same words, quoting just the words that
 * need it.
 */
#include "base/shell_quote.h"

namespace base {

std::string ShellQuote(std::string_view value) {
  if (value.empty()) return "''";
  bool special = value.front() == '=';
  for (unsigned char c : value) {
    if (special) break;
    if (c < 0x20 || c == 0x7f ||
        std::string_view(" '\"\\$`()[]{}*?<>|&;!#~").find(c) != std::string_view::npos) {
      special = true;
    }
  }
  if (!special) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Closes the quoted part, adds a double-quoted ' and opens a new part: it's becomes
      // 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string FormatShellCommand(std::span<const std::string> args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += ShellQuote(a);
  }
  return out;
}

}  // namespace base
