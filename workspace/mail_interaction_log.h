// The worktree's short memory: mail and chat sent and received by its identity, prompts typed
// into the runner and the agent's answers, one JSON line each in the worktree's interaction log
// (vrelconfig::InteractionLogFile). The runner prints a recap of the last few when it continues
// earlier work. Like the communication log, a failure to write it never changes a command's
// result.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vrelconfig {
struct Selection;
}

namespace workspace {

class Report;
struct CommLogEntry;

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

// The interaction log of the worktree at `dir` (cleaned).
std::string InteractionLogPath(std::string_view dir);

// Appends the entry unless its text and subject are both blank or the log holds a record of the
// same kind and message id already, however old (the log keeps an index of them). Fills a blank ts
// in place. Never fails its caller; problems show as "interaction-log: ..." debug lines in `report`
// (when given).
void AppendInteractionLogForDir(Report* report, std::string_view dir, InteractionEntry* entry);
// The same for the working directory.
void AppendInteractionLogForCWD(Report* report, InteractionEntry* entry);
// Appends several entries in order, each checked as AppendInteractionLogForDir checks one,
// with one write to the file.
void AppendInteractionLogEntriesForDir(Report* report, std::string_view dir,
                                       const std::vector<InteractionEntry*>& entries);
void AppendInteractionLogEntriesForCWD(Report* report,
                                       const std::vector<InteractionEntry*>& entries);
// AppendInteractionLogEntriesForDir that returns its failure (nothing of the entries is then
// left in the file) instead of reporting it: for a reader that acknowledges a message only once
// it is logged.
base::Result<void> WriteInteractionLogEntriesForDir(std::string_view dir,
                                                    const std::vector<InteractionEntry*>& entries);

// Writes the records of received messages with one write to each log: the communication log of
// `selection`'s identity and the interaction log of the working directory. Returns whether both
// hold them; a message is acknowledged only once they do. A log that could not be written (a
// full disk, a file-size limit) is left as it was, with a warning.
bool WriteReceivedLogs(Report& report, const vrelconfig::Selection* selection,
                       const std::vector<CommLogEntry>& comm,
                       std::vector<InteractionEntry>& interactions);

// The records of the file, oldest first; only the last `n` when n > 0.
base::Result<std::vector<InteractionEntry>> ReadInteractionLog(const std::string& path, int n);
bool InteractionEntryExists(const std::string& path, std::string_view kind,
                            std::string_view message_id);

}  // namespace workspace
