// The worktree's short memory: mail and chat sent and received by its identity, prompts typed
// into the runner and the agent's answers, one JSON line each in <dir>/.vrel/
// interaction-log.jsonl. The runner prints a recap of the last few when it continues earlier
// work. Like the communication log, a failure to write it never changes a command's result.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/vrel/frame/style.h"

namespace vrelcli {

class App;

// Kinds: "mail_out", "mail_in", "chat_out", "chat_in", "user", "agent".
struct InteractionEntry {
  std::string ts;  // RFC 3339; filled with the current UTC time by the append when blank
  std::string kind;
  std::string message_id;  // the key of the duplicate check
  std::string session_id;
  std::string conversation_id;
  std::string from;
  std::string to;
  std::string subject;
  std::string text;
};

nlohmann::ordered_json ToJSON(const InteractionEntry& entry);
base::Result<void> FromJSON(const nlohmann::json& j, InteractionEntry* entry);

// <dir cleaned>/.vrel/interaction-log.jsonl.
std::string InteractionLogPath(std::string_view dir);

// Appends the entry unless its text and subject are both blank or the same kind and message id
// is among the last 200 records. Fills a blank ts in place. Never fails its caller; problems
// show as "[debug] interaction-log: ..." lines when `app` has debug on.
void AppendInteractionLogForDir(App* app, std::string_view dir, InteractionEntry* entry);
// The same for the working directory.
void AppendInteractionLogForCWD(App* app, InteractionEntry* entry);
// Appends several entries in order, each checked as AppendInteractionLogForDir checks one,
// with one write to the file.
void AppendInteractionLogEntriesForDir(App* app, std::string_view dir,
                                       const std::vector<InteractionEntry*>& entries);
void AppendInteractionLogEntriesForCWD(App* app, const std::vector<InteractionEntry*>& entries);

// The records of the file, oldest first; only the last `n` when n > 0.
base::Result<std::vector<InteractionEntry>> ReadInteractionLog(const std::string& path, int n);
bool InteractionEntryExists(const std::string& path, std::string_view kind,
                            std::string_view message_id);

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
StyledText FormatInteractionRecapStyled(const std::vector<InteractionEntry>& entries, int max,
                                        bool styled, int width);

}  // namespace vrelcli
