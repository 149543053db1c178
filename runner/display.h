// What the runner shows of an agent run: short display lines of a few kinds (the agent's text,
// one line per tool call, a line per coordination command the agent runs through this
// program, the user's prompts, the error line of a failed run). Everything here is pure.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runner/provider.h"

namespace runner {

// The kind of a display line; the screen styles lines by kind.
enum class DisplayKind {
  kPlain,
  kAgentText,
  kTool,
  kToolDetail,
  kCommunication,
  kTaskActivity,
  kUserInput,
  kDone,
  kInfo,
  kHint,
  kPrompt,
  kSeparator,
  kProviderStdout,
  kProviderStderr,
};
// "plain", "agent_text", "tool", "tool_detail", ...
std::string_view DisplayKindName(DisplayKind kind);

struct DisplayLine {
  DisplayKind kind = DisplayKind::kPlain;
  std::string text;  // without a line end

  bool operator==(const DisplayLine&) const = default;
};

// Display limits: a failed run's error text, a tool's description and each tool argument, and
// a whole tool line.
inline constexpr size_t kToolTextLimit = 160;
inline constexpr size_t kToolLineLimit = 220;

// The line shown when a run ends: "error" or "done", the duration ("12.3s") when above zero,
// the cost ("$0.0457") when reported, and for an error its text; joined by two blanks.
std::string FormatDone(const Event& event);

// Exactly one line for a tool call: a coordination label when it is a Bash call of this
// program's chat, mail or task commands, else "· <name> <args> — <description>". `input` holds
// compact JSON texts per key, as in ToolCall.
std::vector<DisplayLine> FormatToolCallDisplay(std::string_view name,
                                               const std::map<std::string, std::string>& input);

// The label of a shell command that runs this program's chat send-and-wait/send-and-leave,
// mail send or task create/close/update; false when the command is none of those.
bool FormatVRELCoordinationCommand(std::string_view command, DisplayLine* out);

// "●", then the direction, the name and "(channel)", each when not blank:
// "● from alice (chat)".
std::string FormatCommLabel(std::string_view direction, std::string_view name,
                            std::string_view channel);

// The user's prompt as echoed: "> " before the first line, two blanks before the others.
std::vector<DisplayLine> FormatUserInputDisplay(std::string_view text);

// One line of `kind` per line of `text`; carriage returns and trailing newlines dropped.
std::vector<DisplayLine> SplitDisplayText(DisplayKind kind, std::string_view text);

// Assistant text ready for the screen: Codex messages are rendered as Markdown (Claude text
// arrives in small streamed pieces and is shown as it comes), then marked with "● " where a
// message starts and indented by two blanks on its further lines. `starts_line` says the text
// begins a new agent message line rather than continuing one already on the screen.
std::string RenderAssistantText(std::string_view provider, std::string_view text, bool starts_line);

// The marker and indent of RenderAssistantText, alone.
std::string PrefixAssistantDisplayText(std::string_view text, bool starts_line);

// A cost in dollars with `decimals` decimals ("$0.2500"); "" for a negative or non-finite
// value, and "$>1000000" from kMaxShownCost on.
inline constexpr double kMaxShownCost = 1e6;
std::string FormatCost(double usd, int decimals);

}  // namespace runner
