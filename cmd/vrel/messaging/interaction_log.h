// The interaction log as the runner's recap shows it: the communication labels, one-line
// summaries of what was said and the wrapped, optionally styled recap text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/vrel/frame/style.h"
#include "workspace/mail_interaction_log.h"

namespace vrelcli {

// "● from alice (chat)": the one-line communication label shared with the runner's display.
std::string FormatCommLabel(std::string_view direction, std::string_view name,
                            std::string_view channel);
// Words joined by single blanks, cut to `limit` code points with "…" as the last one.
std::string SummarizeInteractionText(std::string_view text, int limit);
// Wraps a communication line at `width` code points; continuation lines are indented under
// the label's name.
std::string WrapInteractionCommLine(std::string_view line, int width);
// "Recent interactions" and one line per entry (the last `max` when max > 0); `styled` adds
// terminal bold and colour; `width` > 0 wraps communication lines.
StyledText FormatInteractionRecapStyled(const std::vector<workspace::InteractionEntry>& entries,
                                        int max, bool styled, int width);

}  // namespace vrelcli
