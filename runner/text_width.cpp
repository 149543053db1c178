#include "runner/text_width.h"

#include <locale.h>
#include <wchar.h>

#include <cstdio>

#include "base/terminal_text.h"

namespace runner {
namespace {

// The width table of a UTF-8 locale, whatever the process's own locale is.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) {
      l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    }
    return l;
  }();
  return loc;
}

int tableWidth(char32_t rune) {
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(0)) return 1;
  locale_t old = uselocale(loc);
  int w = wcwidth(static_cast<wchar_t>(rune));
  uselocale(old);
  return w;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    return {static_cast<char32_t>(((c & 0x1Fu) << 6) | (b(1) & 0x3Fu)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r =
        ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {c, 1};
}

std::string EncodeRune(char32_t r) {
  std::string out;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

std::string FromRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) out += EncodeRune(r);
  return out;
}

int RuneWidth(char32_t rune) {
  if (rune == '\t') return 4;
  if (rune < 0x20 || (rune >= 0x7F && rune < 0xA0)) return 0;
  if (rune < 0x7F) return 1;
  int w = tableWidth(rune);
  return w < 0 ? 0 : w;
}

int DisplayWidth(std::string_view text) {
  int width = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\33') {
      ++i;
      if (i < text.size() && text[i] == '[') {
        // Parameters and intermediates up to the final byte (0x40..0x7E).
        ++i;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      }
      if (i < text.size()) ++i;
      continue;
    }
    DecodedRune d = DecodeRune(text.substr(i));
    width += RuneWidth(d.rune);
    i += d.size;
  }
  return width;
}

int DisplayWidth(std::u32string_view runes) {
  int width = 0;
  for (char32_t r : runes) width += RuneWidth(r);
  return width;
}

bool IsEscapedControl(char32_t r) {
  if (r == '\n' || r == '\t') return false;
  return r < 0x20 || (r >= 0x7F && r < 0xA0) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

std::string EscapedControl(char32_t r) {
  char buf[16];
  if (r == '\r') return "\\r";
  if (r == '\n') return "\\n";
  if (r < 0x80) {
    std::snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(r));
  }
  return buf;
}

std::string EscapeTerminalControls(std::string_view text) {
  // The one escaping the command program's writers use, so both show a peer's text alike.
  if (base::IsTerminalSafe(text)) return std::string(text);
  return base::SafeTerminalBlock(text, "");
}

}  // namespace runner
