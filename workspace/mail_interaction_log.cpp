#include "workspace/mail_interaction_log.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>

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

// How far back the duplicate check looks.
constexpr int kDuplicateWindow = 200;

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

// The last records of the log this process appended to last, with the file's size after that
// append: while no other process has written to the file, the next duplicate check needs no
// read (an inbox of hundreds of messages appends hundreds of times). A record read from the
// file is kept as its line, with the message id a look at the text finds in it; the line is
// decoded only when that id is the one a check looks for (or when the look is not sure).
struct RecentRecord {
  std::string line{};  // as read; empty for a record this process appended
  bool decoded = false;
  std::string kind{}, message_id{};  // once decoded
  bool seen = false;                 // `seen_id` is the id the decoded record would have
  std::string seen_id{};
};

struct RecentRecords {
  std::mutex mu;
  std::string path;
  off_t size = -1;
  std::deque<RecentRecord> records;  // oldest first
};

void decodeRecord(RecentRecord& r) {
  r.decoded = true;
  auto j = vrelid::wire::Parse(r.line);
  InteractionEntry e;
  if (!j || !j->is_object() || !FromJSON(*j, &e)) return;  // not a record: matches nothing
  r.kind = std::move(e.kind);
  r.message_id = std::move(e.message_id);
}

// A quote inside a JSON string is escaped, so the key's text with its quotes appears in a line
// only as a key. One such key with a value free of escapes is the id the record has, if the
// line is a record at all; a line that names no message_id anywhere and has no escapes has no
// id.
void lookAtRecord(RecentRecord& r) {
  constexpr std::string_view kKey = "\"message_id\":\"";
  size_t at = r.line.find(kKey);
  if (at == std::string::npos) {
    // Written another way (spaced, or escaped): decoded if a check needs it.
    r.seen =
        r.line.find("message_id") == std::string::npos && r.line.find('\\') == std::string::npos;
    return;
  }
  size_t start = at + kKey.size();
  size_t end = r.line.find('"', start);
  if (end == std::string::npos || r.line.find(kKey, end) != std::string::npos) return;
  std::string_view value = std::string_view(r.line).substr(start, end - start);
  if (value.find('\\') != std::string_view::npos) return;
  r.seen = true;
  r.seen_id = std::string(value);
}

bool inWindow(std::deque<RecentRecord>& window, std::string_view kind, std::string_view id) {
  for (RecentRecord& r : window) {
    if (!r.decoded) {
      if (r.seen && r.seen_id != id) continue;
      decodeRecord(r);
    }
    if (r.kind == kind && r.message_id == id) return true;
  }
  return false;
}

// The last `n` lines of the open log, oldest first (a line that turns out not to be a record
// still takes its place in the window).
std::deque<RecentRecord> readRecentLines(const LockedLog& log, int n) {
  std::deque<RecentRecord> out;
  (void)ReadJSONLinesBackwardFrom(log.fd, log.path, log.size, [&](std::string_view text) {
    out.push_front(RecentRecord{.line = std::string(text)});
    lookAtRecord(out.front());
    return out.size() < static_cast<size_t>(n);
  });
  return out;
}

RecentRecords& recentRecords() {
  static RecentRecords* recent = new RecentRecords();  // used until exit
  return *recent;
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
    if (base::IsBlank(e->ts)) e->ts = base::FormatRFC3339(base::SystemNow());
    if (base::IsBlank(e->text) && base::IsBlank(e->subject)) continue;
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  std::string path = InteractionLogPath(dir);
  RecentRecords& recent = recentRecords();
  std::lock_guard lock(recent.mu);
  // The check and the append run under the file's lock, so that listings racing for the same
  // messages log each one once.
  auto appended = AppendToLogFile(
      std::filesystem::path(path).parent_path().string(), path, [&](const LockedLog& log) {
        if (recent.path != path || log.size != recent.size) {
          recent.path = path;
          recent.records = readRecentLines(log, kDuplicateWindow);
        }
        recent.size = -1;  // until the append is known to have gone through
        // Each entry is checked against the window as it stands after the entries before it,
        // as if they had been appended one by one; all go out in one write.
        std::deque<RecentRecord>& window = recent.records;
        std::string lines;
        for (InteractionEntry* e : kept) {
          std::string id = base::Trimmed(e->message_id);
          if (!id.empty() && inWindow(window, e->kind, id)) continue;
          lines += CompactEscapedJSON(ToJSON(*e)) + "\n";
          window.push_back(
              RecentRecord{.decoded = true, .kind = e->kind, .message_id = e->message_id});
          while (window.size() > static_cast<size_t>(kDuplicateWindow)) window.pop_front();
        }
        return lines;
      });
  if (!appended) {
    // The window may now hold records the file does not: it is read again next time.
    recent.size = -1;
    return base::Fail(appended.error());
  }
  // Whoever writes next sees this size only if no one else wrote in between.
  recent.size = *appended;
  return {};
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
    decode(text);
    return out.size() < static_cast<size_t>(n);
  }));
  std::reverse(out.begin(), out.end());
  return out;
}

bool InteractionEntryExists(const std::string& path, std::string_view kind,
                            std::string_view message_id) {
  std::string id = base::Trimmed(message_id);
  if (id.empty()) return false;
  auto entries = ReadInteractionLog(path, kDuplicateWindow);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.kind == kind && e.message_id == id) return true;
  }
  return false;
}

}  // namespace workspace
