/*
 * Keeps a per-directory log of message records, one JSON line each, and reads it back. The ForCWD
 * calls resolve the working directory and hand over to the ForDir ones, which end in
 * WriteInteractionLogEntriesForDir. That function drops blank entries, then gives AppendIndexedLog
 * one callback to name the key of a stored line and one to build the new lines. Both callbacks
 * form keys through interactionKey, so stored and new records compare alike.
 */
#include "workspace/mail_interaction_log.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/selection.h"
#include "vrelconfig/layout.h"
#include "vrelid/encoding/wire_json.h"
#include "workspace/mail_comm_log.h"
#include "workspace/report.h"

namespace workspace {

namespace {

using vrelid::wire::Opt;
constexpr Opt kInteractionOpt = Opt::kOmitEmpty;

// ts and kind are written even when empty; the other fields are left out then, so a typed prompt
// becomes {"ts":"t","kind":"user","text":"typed"}.
WIRE_FIELDS(InteractionEntry) {
  v.Field("ts", r.ts);
  v.Field("kind", r.kind);
  v.Field("message_id", r.message_id, kInteractionOpt);
  v.Field("session_id", r.session_id, kInteractionOpt);
  v.Field("conversation_id", r.conversation_id, kInteractionOpt);
  v.Field("from", r.from, kInteractionOpt);
  v.Field("to", r.to, kInteractionOpt);
  v.Field("subject", r.subject, kInteractionOpt);
  v.Field("text", r.text, kInteractionOpt);
}

}  // namespace

WIRE_RECORD(InteractionEntry, "InteractionEntry")

std::string InteractionLogPath(std::string_view dir) { return vrelconfig::InteractionLogFile(dir); }

namespace {

// Kind "mail_in" with id " m1 " gives "mail_in m1", while "mail_out" with the same id gives a
// different key. A blank id gives "", which callers take as having no key.
std::string interactionKey(std::string_view kind, std::string_view message_id) {
  std::string id = base::Trimmed(message_id);
  if (id.empty()) return "";
  return fmt::format("{} {}", kind, id);
}

std::string interactionLineKey(std::string_view text) {
  // Spares the parse for lines without an id, since an empty one is not written. The name may also
  // occur inside a message's text, so a match still has to be decoded.
  if (text.find("message_id") == std::string_view::npos) return "";
  auto j = vrelid::wire::Parse(text);
  InteractionEntry e;
  if (!j || !j->is_object() || !FromJSON(*j, &e)) return "";
  return interactionKey(e.kind, e.message_id);
}

}  // namespace

void AppendInteractionLogForDir(Report* report, std::string_view dir, InteractionEntry* e) {
  if (e == nullptr) return;
  std::vector<InteractionEntry*> one{e};
  AppendInteractionLogEntriesForDir(report, dir, one);
}

void AppendInteractionLogEntriesForDir(Report* report, std::string_view dir,
                                       const std::vector<InteractionEntry*>& entries) {
  auto appended = WriteInteractionLogEntriesForDir(dir, entries);
  if (!appended && report != nullptr) {
    report->Warn(
        fmt::format("Warning: interaction log not written: {}", appended.error().Message()));
  }
}

base::Result<void> WriteInteractionLogEntriesForDir(std::string_view dir,
                                                    const std::vector<InteractionEntry*>& entries) {
  std::vector<InteractionEntry*> kept;
  for (InteractionEntry* e : entries) {
    if (e == nullptr) continue;
    // Done before the blank check, so the caller's entry gets its time even when it is then
    // dropped.
    if (base::IsBlank(e->ts)) e->ts = base::FormatRFC3339(base::SystemNow());
    if (base::IsBlank(e->text) && base::IsBlank(e->subject)) continue;
    kept.push_back(e);
  }
  // Returning here keeps a batch of blanks from creating the file.
  if (kept.empty()) return {};
  std::string path = InteractionLogPath(dir);
  // The check and the append run under the file's lock, so that listings racing for the same
  // messages log each one once; the log's index knows every message it holds.
  return AppendIndexedLog(std::filesystem::path(path).parent_path().string(), path,
                          interactionLineKey, [&](HeldKeys& held) {
                            IndexedLines out;
                            for (InteractionEntry* e : kept) {
                              std::string key = interactionKey(e->kind, e->message_id);
                              // Entries without an id skip the check and are logged as often as
                              // they come.
                              if (!key.empty()) {
                                // The insert fails for a key already held and otherwise adds it,
                                // so a repeat within the batch is dropped too: of "m1" and " m1 "
                                // under one kind, only the first is written.
                                if (!held.insert(key)) continue;
                                out.keys.push_back(key);
                              }
                              // JSON escapes line breaks inside strings, so a record with
                              // multi-line text still takes one line.
                              out.lines += CompactEscapedJSON(ToJSON(*e)) + "\n";
                            }
                            return out;
                          });
}

void AppendInteractionLogForCWD(Report* report, InteractionEntry* e) {
  auto cwd = clientsetup::WorkingDirOr("");
  if (!cwd) {
    if (report != nullptr) report->Debug(fmt::format("interaction-log: {}", cwd.error()));
    return;
  }
  AppendInteractionLogForDir(report, *cwd, e);
}

void AppendInteractionLogEntriesForCWD(Report* report,
                                       const std::vector<InteractionEntry*>& entries) {
  auto cwd = clientsetup::WorkingDirOr("");
  if (!cwd) {
    if (report != nullptr) report->Debug(fmt::format("interaction-log: {}", cwd.error()));
    return;
  }
  AppendInteractionLogEntriesForDir(report, *cwd, entries);
}

base::Result<std::vector<InteractionEntry>> ReadInteractionLog(const std::string& path, int n) {
  std::vector<InteractionEntry> out;
  auto decode = [&](std::string_view text) {
    auto j = vrelid::wire::Parse(text);
    if (!j || !j->is_object()) return;
    InteractionEntry e;
    if (FromJSON(*j, &e)) out.push_back(std::move(e));
  };
  if (n <= 0) {
    TRY(ReadJSONLines(path, decode));
    return out;
  }
  // The last n records: read from the end, as far back as they go.
  TRY(ReadJSONLinesBackward(path, [&](std::string_view text) {
    // Only decoded records count towards n. With n = 2 and lines A, B, damaged, D, it takes D,
    // skips the damaged one, takes B and stops; the reverse below then gives B, D.
    decode(text);
    return out.size() < static_cast<size_t>(n);
  }));
  std::reverse(out.begin(), out.end());
  return out;
}

bool InteractionEntryExists(const std::string& path, std::string_view kind,
                            std::string_view message_id) {
  std::string key = interactionKey(kind, message_id);
  if (key.empty()) return false;
  bool found = false;
  (void)ReadJSONLines(path, [&](std::string_view text) {
    if (!found && interactionLineKey(text) == key) found = true;
  });
  return found;
}

bool WriteReceivedLogs(Report& report, const vrelconfig::Selection* selection,
                       const std::vector<CommLogEntry>& comm,
                       std::vector<InteractionEntry>& interactions) {
  bool ok = true;
  if (auto written =
          WriteCommLogEntries(DefaultLogsDir(), CommLogNameForSelection(selection), comm);
      !written) {
    report.Warn(
        fmt::format("Warning: communication log not written: {}", written.error().Message()));
    // Only noted, so that the interaction log is still tried.
    ok = false;
  }
  auto cwd = clientsetup::WorkingDirOr("");
  if (!cwd) {
    report.Debug(fmt::format("interaction-log: {}", cwd.error()));
    return ok;
  }
  std::vector<InteractionEntry*> pointers;
  // The pointers refer to the caller's records, so blank times are filled in there.
  for (auto& i : interactions) pointers.push_back(&i);
  if (auto written = WriteInteractionLogEntriesForDir(*cwd, pointers); !written) {
    report.Warn(fmt::format("Warning: interaction log not written: {}", written.error().Message()));
    ok = false;
  }
  return ok;
}

}  // namespace workspace
