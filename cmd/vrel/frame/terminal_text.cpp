#include "cmd/vrel/frame/terminal_text.h"

#include "base/terminal_text.h"

namespace vrelcli {

std::string SafeTerminalLine(std::string_view text) { return base::SafeTerminalLine(text); }

std::string SafeTerminalBlock(std::string_view text, std::string_view indent) {
  return base::SafeTerminalBlock(text, indent);
}

}  // namespace vrelcli
