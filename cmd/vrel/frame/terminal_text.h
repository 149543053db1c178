// Text from peers and from files shown on a terminal. A teammate's subject, body, alias or
// resource key can hold escape sequences that clear the screen, move the cursor, retitle the
// window or write the clipboard of whoever reads it, or a newline that forges a second item in a
// list. Every text formatter passes such text through one of these before printing it; `--json`
// output needs neither (JSON escapes control characters itself).
//
// Shown escaped: C0 control characters but tab (and newline, where a variant keeps it), DEL, the
// C1 controls U+0080..U+009F, the bidirectional controls, the invisible format characters
// (right-to-left marks, zero-width characters, the byte-order mark, tag characters; see
// base::IsInvisibleFormatCharacter), the line and paragraph separators U+2028 and U+2029, and bytes
// that are not UTF-8 (a lone 0x9B is CSI to an 8-bit terminal). Escapes read "\xNN" for a byte and
// "\uNNNN" for a character, with "\n" and "\r" for newline and carriage return. Everything else, a
// backslash included, is unchanged.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelcli {

// A single-line field (alias, address, subject, resource key, title, label): newlines are
// escaped too, so the field can never end the line it is printed on.
std::string SafeTerminalLine(std::string_view text);

// A multi-line body: newlines stay, and every non-empty line after the first starts with
// `indent`, so no line of the body can pass for a new item of the list around it.
std::string SafeTerminalBlock(std::string_view text, std::string_view indent);

// A usage error (exit status 2) naming `what` when a name given to this program (an alias, a role
// name, a resource key) holds a control character, a tab included: such a name would reach the
// terminal of every teammate who lists it.
base::Result<void> RefuseControlCharacters(std::string_view what, std::string_view value);

}  // namespace vrelcli
