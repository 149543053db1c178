// The text and the hook record of `vrel notify`, and where its cooldown stamp lives.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "chat/reading.h"

namespace vrelcli {

// <state dir>/notify/vrel-notify-<16 hex digits of SHA-256(alias "\n" state dir)>.
std::string NotifyStampPath(std::string_view alias, std::string_view state_dir);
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
