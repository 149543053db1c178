// Small text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Removes leading and trailing Unicode white space (as Go's strings.TrimSpace does).
std::string_view TrimSpace(std::string_view s);
// TrimSpace as an owned string.
inline std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// ASCII case mapping; other bytes are unchanged.
std::string ToLowerASCII(std::string_view s);
// `s` trimmed and lowercased, each run of characters `keep` refuses turned into one "-", with
// no "-" at either end; empty when nothing is kept.
std::string CollapseToSlug(std::string_view s, bool (*keep)(char));
std::string ToUpperASCII(std::string_view s);
// Equality without regard to ASCII letter case; other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// A double-quoted text with backslash escapes, as Go's %q prints it: printable Unicode stays,
// \a \b \f \n \r \t \v \\ \" are escaped, other control characters and invalid bytes as
// \xHH / \uHHHH.
std::string Quote(std::string_view s);

// The name of `names` a user most likely meant by `typed`, for a "did you mean" hint: the
// nearest by edit distance (ASCII case ignored) within 2 edits and fewer edits than `typed` has
// characters, else the first name `typed` is a prefix of (3 characters or more); empty when
// none is close. Texts past 64 bytes are never close.
std::string ClosestName(std::string_view typed, const std::vector<std::string>& names);

// True when `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);

// Lower-case hexadecimal of bytes, and its inverse (false on odd length or a bad digit).
std::string HexEncode(std::string_view bytes);
bool HexDecode(std::string_view hex, std::string* out);

}  // namespace base
