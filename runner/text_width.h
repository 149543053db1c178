// Characters and terminal columns: UTF-8 decoding that never fails (a stray byte stands for the
// character with its value) and the display width of text, from the C library's Unicode width
// table: wide and fullwidth characters take two columns, combining marks and other zero-width
// characters none, escape sequences none.
#pragma once

#include <string>
#include <string_view>

namespace runner {

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes taken, at least 1 for non-empty input
};

// The character at the start of `s` (not empty). A byte that does not start a well-formed
// sequence is taken alone as the character U+0080..U+00FF with its value.
DecodedRune DecodeRune(std::string_view s);

std::string EncodeRune(char32_t rune);
std::u32string ToRunes(std::string_view s);
std::string FromRunes(std::u32string_view runes);

// Columns one character takes: 2 for wide, 0 for combining and other zero-width characters and
// for control characters, 4 for a tab (drawn as four blanks), else 1.
int RuneWidth(char32_t rune);

// Columns `text` takes; "ESC [ ... final" sequences (colours) and other escapes take none.
int DisplayWidth(std::string_view text);
int DisplayWidth(std::u32string_view runes);

// Text made safe for a terminal at the point where it is written, whatever it holds: every C0
// control but newline and tab, DEL, the C1 controls, the bidirectional overrides and isolates
// (U+202A..U+202E, U+2066..U+2069) and bytes that are not UTF-8 are shown escaped ("\x1b",
// "\r", "\u0085", "\u202e"), so no text can drive the terminal or reorder what follows it.
std::string EscapeTerminalControls(std::string_view text);
// Whether one character is written escaped by EscapeTerminalControls (newline and tab are not).
bool IsEscapedControl(char32_t rune);
// The escaped form of such a character.
std::string EscapedControl(char32_t rune);

}  // namespace runner
