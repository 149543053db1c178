/*
 * Forwards terminal escaping and the control-character check to the base library, which
 * StyledText's rendering also calls directly, so both escape by the same rules.
 */
#include "cmd/vrel/frame/terminal_text.h"

#include "base/strings.h"
#include "base/terminal_text.h"
#include "cmd/vrel/frame/app.h"

namespace vrelcli {

std::string SafeTerminalLine(std::string_view text) { return base::SafeTerminalLine(text); }

std::string SafeTerminalBlock(std::string_view text, std::string_view indent) {
  return base::SafeTerminalBlock(text, indent);
}

base::Result<void> RefuseControlCharacters(std::string_view what, std::string_view value) {
  return base::RefuseControlCharacters(what, value);
}

}  // namespace vrelcli
