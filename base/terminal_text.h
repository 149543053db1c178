// Text from peers and from files shown on a terminal, by the command program and by the agent
// runner alike. A teammate's subject, body, alias or resource key can hold escape sequences that
// clear the screen, move the cursor, retitle the window or write the clipboard of whoever reads it,
// or a newline that forges a second item in a list. Every text formatter passes such text through
// one of these before printing it; `--json` output needs neither (JSON escapes control characters
// itself).
//
// Shown escaped: C0 control characters but tab (and newline, where a variant keeps it), DEL, the
// C1 controls U+0080..U+009F, the bidirectional embeddings, overrides and isolates (U+202A..U+202E,
// U+2066..U+2069: they reorder what follows them, so "exe.txt" can display as "txt.exe"), the
// invisible format characters (see IsInvisibleFormatCharacter: a right-to-left mark, a
// zero-width space or joiner, a byte-order mark, tag characters; they hide text, make two
// different names look alike, or carry words the reader cannot see), the line and paragraph
// separators U+2028 and U+2029 (taken for a line break by some terminals and
// by most editors and web views), and bytes that are not UTF-8 (a lone 0x9B is CSI to an 8-bit
// terminal). Escapes read "\xNN" for a byte and "\uNNNN" for a character, with "\n" and "\r" for
// newline and carriage return. Everything else, a backslash included, is unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// U+202A..U+202E and U+2066..U+2069.
bool IsBidiControl(uint32_t cp);

// The format characters (Unicode category Cf) that show nothing of their own: U+00AD, U+061C,
// U+180E, U+200B..U+200F, U+2060..U+2064, U+206A..U+206F, U+FEFF, U+FFF9..U+FFFB,
// U+1BCA0..U+1BCA3, U+1D173..U+1D17A, U+E0001 and U+E0020..U+E007F. The bidirectional controls
// are IsBidiControl's. Visible format signs of some scripts (the Arabic number signs,
// U+0600..U+0605) are left out.
bool IsInvisibleFormatCharacter(uint32_t cp);

// Whether `text` is shown as it is by SafeTerminalBlock: well-formed UTF-8 without a control
// character (newline and tab allowed), DEL, a bidirectional control, an invisible format
// character or a line or paragraph separator.
bool IsTerminalSafe(std::string_view text);

// Whether `text` holds a control character (tab and newline included), DEL, a C1 control, a
// bidirectional control, an invisible format character, a line or paragraph separator or a byte
// sequence that is not UTF-8: what no identifier may hold.
bool HasControlCharacter(std::string_view text);

// JSON text for a terminal: every character SafeTerminalBlock would escape is written as a
// "\uNNNN" escape instead, which JSON reads back as the same value. The encoders escape C0
// controls themselves but pass DEL, C1 and bidirectional controls through; those can only occur
// inside strings, where the escape is exact.
std::string SafeJSONText(std::string_view json);

// A single-line field (alias, address, subject, resource key, title, label): newlines are
// escaped too, so the field can never end the line it is printed on.
std::string SafeTerminalLine(std::string_view text);

// A multi-line body: newlines stay, and every non-empty line after the first starts with
// `indent`, so no line of the body can pass for a new item of the list around it.
std::string SafeTerminalBlock(std::string_view text, std::string_view indent);

// A usage error (exit status 2) naming `what` when a name given to this program (an alias, a role
// name, a resource key) holds a control character, a tab included: such a name would reach the
// terminal of every teammate who lists it.
Result<void> RefuseControlCharacters(std::string_view what, std::string_view value);

}  // namespace base
