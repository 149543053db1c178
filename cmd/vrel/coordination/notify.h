// The text and the hook record of `vrel notify`.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "chat/reading.h"

namespace vrelcli {

// The framed text naming each waiting or unread sender that is not the agent itself; "" when
// there is none.
std::string FormatNotifyOutput(const chat::PendingResult& result, std::string_view alias,
                               std::span<const std::string> self_ids);
// The line padded with blanks (or cut) to 65 code points, then "║\n".
std::string PadNotifyLine(std::string_view line);
// {"hookSpecificOutput":{"additionalContext":<text>,"hookEventName":"PostToolUse"}}, compact,
// without a trailing newline.
std::string FormatHookOutput(std::string_view text);

}  // namespace vrelcli
