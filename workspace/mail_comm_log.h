// The communication log: every mail and chat message this program sends or shows for an
// identity, one JSON line each, in ~/.config/vrel/logs/<identity>.jsonl, read back by `vrel log`
// without asking the service. Nothing but `vrel log` reads it, and a failure to write it never
// changes the result of the command that wrote it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "telvo/signed_envelope.h"

namespace vrelconfig {
struct Selection;
}

namespace workspace {

class Report;

// One logged message. Every field is text; all but ts, dir and ch are left out when empty.
struct CommLogEntry {
  std::string ts;   // RFC 3339: the logging time of a message just sent, else the message's own
  std::string dir;  // "send" or "recv"
  std::string ch;   // "mail" or "chat"
  std::string msg_id;
  std::string session_id;
  std::string conversation_id;
  std::string from;
  std::string to;
  std::string subject;
  std::string body;
  std::string from_did;
  std::string to_did;
  std::string from_stable_id;
  std::string to_stable_id;
  std::string signature;
  std::string signing_key_id;
  std::string verification;
};

// Copies the identities, signature and verification word of a received message's envelope.
void CopySignedFields(const telvo::SignedEnvelope& from, CommLogEntry* entry);

nlohmann::ordered_json ToJSON(const CommLogEntry& entry);
base::Result<void> FromJSON(const nlohmann::json& j, CommLogEntry* entry);

// The compact JSON line of a record with "<", ">" and "&" escaped, without the line end.
std::string CompactEscapedJSON(const nlohmann::ordered_json& value);

// Lower case, each run of characters other than [a-z0-9._-] one "-", no "-" at either end; "x"
// when nothing is left.
std::string SanitizeKeyComponent(std::string_view s);

// ~/.config/vrel/logs, or "" when the home directory is unknown.
std::string DefaultLogsDir();
// The file name (without ".jsonl") of the selection's log: the first non-blank of stable id,
// did:key, address, alias and workspace id, made file-name safe; "workspace" without one.
std::string CommLogNameForSelection(const vrelconfig::Selection* selection);

// Appends one record to <dir>/<name>.jsonl (directory 0700, new file 0600) with one write. A
// received record ("recv") whose channel and message id the log holds already, however long
// ago it was written, is left out (the log's index, below, knows every id it holds). A failure
// shows as a warning in `report` (when given) and changes nothing else.
void AppendCommLog(Report* report, std::string_view dir, std::string_view name,
                   const CommLogEntry& entry);
// Appends several records in order with one write; a failure is returned, with nothing of the
// records left in the file, for a reader that acknowledges a message only once it is logged.
// Which of the received messages named by (channel, message id) the communication log `name`
// in `dir` holds already: those an earlier reader showed and logged. The keys are "<ch> <id>".
base::Result<std::unordered_set<std::string>> LoggedReceivedKeys(
    std::string_view dir, std::string_view name,
    const std::vector<std::pair<std::string, std::string>>& messages);

base::Result<void> WriteCommLogEntries(std::string_view dir, std::string_view name,
                                       const std::vector<CommLogEntry>& entries);
// Appends several records in order with one write.
void AppendCommLogEntries(Report* report, std::string_view dir, std::string_view name,
                          const std::vector<CommLogEntry>& entries);

// The file's records, oldest first; only the last `n` when n > 0. Blank and undecodable lines
// are skipped, and so are lines over 1 MiB, counted in `*too_long` when given.
base::Result<std::vector<CommLogEntry>> ReadCommLog(const std::string& path, int n,
                                                    int* too_long = nullptr);
// Records whose ch equals `channel` (when not empty) and whose from contains `from` (when not
// empty), both case-sensitive.
std::vector<CommLogEntry> FilterCommLog(const std::vector<CommLogEntry>& entries,
                                        std::string_view channel, std::string_view from);
// Reads a JSON Lines file line by line, calling `line` for each non-blank (trimmed) line. A
// line over 1 MiB (one huge message) is skipped without being held in memory, and counted in
// `*too_long` when given; the lines around it are still read. Shared by the two message logs.
base::Result<void> ReadJSONLines(const std::string& path,
                                 const std::function<void(std::string_view)>& line,
                                 int* too_long = nullptr);

// The same lines from the last to the first, until `line` returns false: reads only the end of
// the file that the caller needs (a duplicate check over the last records of a log that only
// grows). Lines over 1 MiB are skipped and counted the same way.
base::Result<void> ReadJSONLinesBackward(const std::string& path,
                                         const std::function<bool(std::string_view)>& line,
                                         int* too_long = nullptr);

// The log file an append holds open and locked: its descriptor, path and size before the
// append.
struct LockedLog {
  int fd;
  const std::string& path;
  off_t size;
};

// Appends to the log at `path`, creating the directory `dir` (0700) and the file (0600). The
// file is opened without following a symbolic link or waiting on a FIFO, must be a regular
// file, and is locked against other appenders while `compose` decides, from the file as it is,
// which whole lines to add (none: nothing is written). A file that does not end in a line feed
// gets one first; a failed write is undone by cutting the file back to its previous size.
// Returns the file's size after the append.
// `written` (when given) is called with that size while the file is still locked.
base::Result<off_t> AppendToLogFile(const std::string& dir, const std::string& path,
                                    const std::function<std::string(const LockedLog&)>& compose,
                                    const std::function<void(off_t)>& written = nullptr);

// The duplicate key of one line of a log ("" when the line has none, or is no record).
using LogLineKey = std::function<std::string(std::string_view line)>;

// What an indexed append adds: whole lines, and the keys of the records among them.
struct IndexedLines {
  std::string lines;
  std::vector<std::string> keys;
};

// The keys a log holds, as an indexed append's `compose` sees them: those of the index (looked
// up, never listed whole) and those `compose` added for the records it returns.
class HeldKeys {
 public:
  HeldKeys(const std::unordered_set<std::string>* recent,
           std::function<bool(const std::string&)> older)
      : recent_(recent), older_(std::move(older)) {}
  bool contains(const std::string& key) const;
  // Adds the key of a record about to be appended; false when the log holds it already.
  bool insert(const std::string& key);

 private:
  const std::unordered_set<std::string>* recent_;
  std::function<bool(const std::string&)> older_;
  std::unordered_set<std::string> added_;
};

// Appends to a log that keeps an index of the keys its records hold, in "<path>.ids" and
// "<path>.ids.sorted" beside it (0600): the keys written since the last compaction, and the
// compacted rest in byte order, searched without being read whole. A log grown by a writer that
// did not index it (an older program, a hand edit) has the rest of its lines read once and
// indexed; a missing or stale index is rebuilt from the log. So a duplicate is found however
// old its first record is, while an append reads only a bounded part of the index (and, once
// in a while, compacts it).
// `compose` gets the keys the log holds, adds those of the records it returns to them (so that
// a batch also drops its own repeats), and returns the lines to add.
base::Result<void> AppendIndexedLog(const std::string& dir, const std::string& path,
                                    const LogLineKey& key_of,
                                    const std::function<IndexedLines(HeldKeys& held)>& compose);

// ReadJSONLinesBackward over the first `size` bytes of an open file.
base::Result<void> ReadJSONLinesBackwardFrom(int fd, const std::string& path, off_t size,
                                             const std::function<bool(std::string_view)>& line,
                                             int* too_long = nullptr);

}  // namespace workspace
