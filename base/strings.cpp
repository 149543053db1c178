/*
 * Text helpers that keep no state between calls. TrimSpace, Quote and ValidUTF8 walk their input
 * through one strict UTF-8 decoder, which reports a bad sequence as length 0 and leaves each
 * caller to decide what that means. Case mapping touches ASCII letters only, so multi-byte
 * characters pass through whole. CollapseToSlug and ClosestName first put their input through
 * TrimSpace and ToLowerASCII.
 */
#include "base/strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace base {
namespace {

// Decodes one UTF-8 code point at s[i]; returns its length, or 0 when the bytes are invalid.
size_t decodeRune(std::string_view s, size_t i, char32_t* out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The caller must pass i < s.size(); the bytes after the first are checked against the size
  // below.
  unsigned char c = b(i);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  size_t n;
  char32_t cp, min;
  // The lead byte gives the length n, and min is the smallest code point that needs that many
  // bytes. C0 80 decodes to 0, which is below 0x80, so the overlong form is refused at the end
  // along with surrogates and values past 0x10FFFF.
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return n;
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t r;
    size_t n = decodeRune(s, start, &r);
    if (n == 0 || !isUnicodeSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the previous code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t r;
    size_t n = decodeRune(s, k, &r);
    // k + n must land exactly on end. In "a \x80" the step back stops at the blank, whose length 1
    // falls short of end, so the stray byte and the blank before it both stay.
    if (n == 0 || k + n != end || !isUnicodeSpace(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// With a `keep` that takes letters only, " Foo -- Bar! " becomes "foo-bar-" in the loop and
// "foo-bar" after the ends are cut. `keep` sees single bytes, already lowercased, so a refused
// multi-byte character still gives one "-". A "-" that `keep` accepts is also cut at the ends.
std::string CollapseToSlug(std::string_view s, bool (*keep)(char)) {
  std::string out;
  bool in_run = false;
  for (char c : ToLowerASCII(TrimSpace(s))) {
    if (keep(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Empty parts are kept: "a,,b" on "," gives "a", "", "b", and an empty text gives one empty part.
// With an empty separator the text is cut into single bytes, and an empty text gives no parts.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t k = s.find(sep, pos);
    if (k == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, k - pos));
    pos = k + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = decodeRune(s, i, &r);
    // Only the one bad byte is escaped, and decoding starts again at the next, so valid text after
    // it stays readable.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          // The named escapes were taken by the cases above; the rest of the control range lands
          // here, such as 0x1B as \x1b.
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 ||
                   r == 0xFEFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the shifted index within 0 to 15 for bytes of 0x80 and up.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool HexDecode(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Built apart from *out, so a bad digit halfway leaves the caller's string as it was.
  std::string res;
  res.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    res += static_cast<char>(hi * 16 + lo);
  }
  *out = std::move(res);
  return true;
}

namespace {

// Levenshtein distance of two short ASCII-folded texts.
size_t editDistance(std::string_view a, std::string_view b) {
  // One row stands in for the whole table: after pass i, row[j] is the distance between the first
  // i bytes of a and the first j bytes of b. The starting row is the cost of inserting j bytes.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, since the next column needs the previous pass's value as
      // its diagonal.
      size_t above = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string ClosestName(std::string_view typed, const std::vector<std::string>& names) {
  constexpr size_t kLongest = 64;
  std::string want = ToLowerASCII(TrimSpace(typed));
  if (want.empty() || want.size() > kLongest) return "";
  const std::string* best = nullptr;
  // One more than the largest distance accepted, as the test below is strict. That also lets the
  // earlier name win a tie.
  size_t best_distance = 3;
  for (const auto& name : names) {
    if (name.size() > kLongest) continue;
    size_t d = editDistance(want, ToLowerASCII(name));
    // The second test stops a short word from matching by being wholly replaced: "ab" is 2 edits
    // from "cd", but 2 < 2 fails.
    if (d < best_distance && d < want.size()) {
      best = &name;
      best_distance = d;
    }
  }
  if (best != nullptr) return *best;
  // Catches abbreviations too far off by edits: "wor" is 5 insertions from "worktree" but is its
  // prefix.
  if (want.size() >= 3) {
    for (const auto& name : names) {
      if (name.size() > want.size() && ToLowerASCII(name).starts_with(want)) return name;
    }
  }
  return "";
}

}  // namespace base
