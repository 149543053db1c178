#include "base/terminal_text.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/cli_error.h"
#include "base/strings.h"

namespace base {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF are not).
size_t utf8Length(std::string_view s, uint32_t* cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    *cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (*cp < 0x800 || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    *cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (*cp < 0x10000 || *cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// The characters past ASCII that are shown escaped: the C1 controls, the bidirectional controls,
// the invisible format characters, and the line and paragraph separators, which some terminals
// and most editors and web views take for a line break (so a single-line field could still end
// its line).
bool isEscapedCharacter(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || IsBidiControl(cp) || IsInvisibleFormatCharacter(cp) ||
         cp == 0x2028 || cp == 0x2029;
}

// Appends `text` with every control character escaped; a newline is kept when `keep_newline`,
// and then `indent` follows it before a non-empty line.
void appendSafe(std::string* out, std::string_view text, bool keep_newline,
                std::string_view indent) {
  out->reserve(out->size() + text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t n = utf8Length(text.substr(i), &cp);
    if (n == 0) {
      *out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp == '\n' && keep_newline) {
      *out += '\n';
      if (i + 1 < text.size() && text[i + 1] != '\n') out->append(indent);
    } else if (cp == '\n') {
      *out += "\\n";
    } else if (cp == '\r') {
      *out += "\\r";
    } else if ((cp < 0x20 && cp != '\t') || cp == 0x7F) {
      *out += fmt::format("\\x{:02x}", cp);
    } else if (isEscapedCharacter(cp)) {
      *out += fmt::format("\\u{:04x}", cp);
    } else {
      out->append(text.substr(i, n));
    }
    i += n;
  }
}

}  // namespace

bool IsBidiControl(uint32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

bool IsInvisibleFormatCharacter(uint32_t cp) {
  return cp == 0x00AD ||                      // soft hyphen
         cp == 0x061C ||                      // Arabic letter mark
         cp == 0x180E ||                      // Mongolian vowel separator
         (cp >= 0x200B && cp <= 0x200F) ||    // zero-width space, (non-)joiner, LRM, RLM
         (cp >= 0x2060 && cp <= 0x2064) ||    // word joiner, invisible operators
         (cp >= 0x206A && cp <= 0x206F) ||    // deprecated shaping and digit controls
         cp == 0xFEFF ||                      // zero-width no-break space (byte-order mark)
         (cp >= 0xFFF9 && cp <= 0xFFFB) ||    // interlinear annotation marks
         (cp >= 0x1BCA0 && cp <= 0x1BCA3) ||  // shorthand format controls
         (cp >= 0x1D173 && cp <= 0x1D17A) ||  // musical formatting controls
         cp == 0xE0001 ||                     // language tag
         (cp >= 0xE0020 && cp <= 0xE007F);    // tag characters (invisible ASCII)
}

namespace {

// Whether every character of `text` is well-formed UTF-8 and none is a control character (other
// than newline and tab when `allow_layout`), DEL, a bidirectional control or an invisible format
// character.
bool onlyPlainCharacters(std::string_view text, bool allow_layout) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {  // the common case: printable ASCII
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8Length(text.substr(i), &cp);
    if (n == 0) return false;
    if (cp < 0x20 && !(allow_layout && (cp == '\n' || cp == '\t'))) return false;
    if (cp == 0x7F || isEscapedCharacter(cp)) return false;
    i += n;
  }
  return true;
}

}  // namespace

bool IsTerminalSafe(std::string_view text) { return onlyPlainCharacters(text, true); }

bool HasControlCharacter(std::string_view text) { return !onlyPlainCharacters(text, false); }

std::string SafeJSONText(std::string_view json) {
  if (IsTerminalSafe(json)) return std::string(json);
  std::string out;
  out.reserve(json.size() + 16);
  size_t i = 0;
  while (i < json.size()) {
    uint32_t cp = 0;
    size_t n = utf8Length(json.substr(i), &cp);
    if (n == 0) {
      out += "\\ufffd";  // a stray byte: the JSON encoders here never write one
      ++i;
      continue;
    }
    bool plain = cp == '\n' || cp == '\t' || (cp >= 0x20 && cp != 0x7F && !isEscapedCharacter(cp));
    if (plain) {
      out.append(json.substr(i, n));
    } else {
      out += fmt::format("\\u{:04x}", cp);
    }
    i += n;
  }
  return out;
}

std::string SafeTerminalLine(std::string_view text) {
  std::string out;
  appendSafe(&out, text, false, "");
  return out;
}

std::string SafeTerminalBlock(std::string_view text, std::string_view indent) {
  std::string out;
  appendSafe(&out, text, true, indent);
  return out;
}

Result<void> RefuseControlCharacters(std::string_view what, std::string_view value) {
  if (value.find('\t') == std::string_view::npos && SafeTerminalLine(value) == value) return {};
  return Fail(UsageErrorf("{} must not contain control characters: {}", what, Quote(value)));
}

}  // namespace base
