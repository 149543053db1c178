#include "cmd/vrel/messaging/interaction_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/messaging/comm_log.h"
#include "vrelconfig/layout.h"
#include "vrelid/encoding/wire_json.h"

namespace vrelcli {

namespace {

using vrelid::wire::Opt;
constexpr Opt kOpt = Opt::kOmitEmpty;

// How far back the duplicate check looks.
constexpr int kDuplicateWindow = 200;
constexpr int kSummaryLimit = 140;

constexpr std::string_view kBullet = "●";
constexpr std::string_view kFromStart = "● from ";
constexpr std::string_view kToStart = "● to ";

WIRE_FIELDS(InteractionEntry) {
  v.Field("ts", r.ts);
  v.Field("kind", r.kind);
  v.Field("message_id", r.message_id, kOpt);
  v.Field("session_id", r.session_id, kOpt);
  v.Field("conversation_id", r.conversation_id, kOpt);
  v.Field("from", r.from, kOpt);
  v.Field("to", r.to, kOpt);
  v.Field("subject", r.subject, kOpt);
  v.Field("text", r.text, kOpt);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Code points of UTF-8 text (continuation bytes do not count).
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first `n` code points of the text.
std::string_view firstRunes(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view trimLeftBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view leadingBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(0, i);
}

std::string formatInteractionEntry(const InteractionEntry& e) {
  // What a peer wrote is summarised on one line and shown with its control characters escaped.
  std::string summary = SafeTerminalLine(SummarizeInteractionText(e.text, kSummaryLimit));
  auto party = [](const std::string& p) {
    std::string t = base::Trimmed(p);
    return t.empty() ? std::string("someone") : SafeTerminalLine(t);
  };
  auto mail = [&](std::string_view dir, const std::string& who) {
    std::string label = FormatCommLabel(dir, party(who), "mail");
    std::string subject = SafeTerminalLine(base::Trimmed(e.subject));
    if (!subject.empty()) return fmt::format("{}: {} — {}", label, subject, summary);
    return fmt::format("{}: {}", label, summary);
  };
  if (e.kind == "user") return "> " + summary;
  if (e.kind == "chat_in")
    return fmt::format("{}: {}", FormatCommLabel("from", party(e.from), "chat"), summary);
  if (e.kind == "chat_out")
    return fmt::format("{}: {}", FormatCommLabel("to", party(e.to), "chat"), summary);
  if (e.kind == "mail_in") return mail("from", e.from);
  if (e.kind == "mail_out") return mail("to", e.to);
  return summary;
}

bool isCommKind(std::string_view kind) {
  return kind == "mail_in" || kind == "mail_out" || kind == "chat_in" || kind == "chat_out";
}

StyledText boldCommPrefix(std::string_view line) {
  std::string_view lead = leadingBlanks(line);
  std::string_view rest = line.substr(lead.size());
  if (rest.substr(0, kFromStart.size()) != kFromStart &&
      rest.substr(0, kToStart.size()) != kToStart) {
    return StyledText().Append(line);
  }
  size_t colon = rest.find(':');
  std::string_view label = colon == std::string_view::npos ? rest : rest.substr(0, colon);
  std::string_view tail = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  return StyledText()
      .Append(lead)
      .Append(Style::kGreen, kBullet)
      .Append(Style::kBold, label.substr(kBullet.size()))
      .Append(tail);
}

StyledText maybeBoldCommPrefix(std::string_view text, bool styled) {
  if (!styled || base::IsBlank(text)) return StyledText().Append(text);
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return boldCommPrefix(text);
  return boldCommPrefix(text.substr(0, nl)).Append(text.substr(nl));
}

}  // namespace

WIRE_RECORD(InteractionEntry, "InteractionEntry")

std::string InteractionLogPath(std::string_view dir) { return vrelconfig::InteractionLogFile(dir); }

namespace {

// The kind and message id of the last records of the log this process appended to last, with
// the file's size after that append: while no other process has written to the file, the next
// duplicate check needs no read (an inbox of hundreds of messages appends hundreds of times).
struct RecentRecords {
  std::mutex mu;
  std::string path;
  off_t size = -1;
  std::deque<std::pair<std::string, std::string>> keys;  // oldest first
};

RecentRecords& recentRecords() {
  static RecentRecords* recent = new RecentRecords();  // used until exit
  return *recent;
}

off_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

void AppendInteractionLogForDir(App* app, std::string_view dir, InteractionEntry* e) {
  if (e == nullptr) return;
  std::vector<InteractionEntry*> one{e};
  AppendInteractionLogEntriesForDir(app, dir, one);
}

void AppendInteractionLogEntriesForDir(App* app, std::string_view dir,
                                       const std::vector<InteractionEntry*>& entries) {
  std::vector<InteractionEntry*> kept;
  for (InteractionEntry* e : entries) {
    if (e == nullptr) continue;
    if (base::IsBlank(e->ts)) e->ts = base::FormatRFC3339(base::SystemNow());
    if (base::IsBlank(e->text) && base::IsBlank(e->subject)) continue;
    kept.push_back(e);
  }
  if (kept.empty()) return;
  std::string path = InteractionLogPath(dir);
  RecentRecords& recent = recentRecords();
  std::lock_guard lock(recent.mu);
  off_t size = fileSize(path);
  if (recent.path != path || size < 0 || size != recent.size) {
    recent.path = path;
    recent.keys.clear();
    if (auto read = ReadInteractionLog(path, kDuplicateWindow)) {
      for (auto& r : *read) recent.keys.emplace_back(std::move(r.kind), std::move(r.message_id));
    }
  }
  // Each entry is checked against the window as it stands after the entries before it, as if
  // they had been appended one by one; all go out in one write.
  auto window = recent.keys;
  std::string lines;
  for (InteractionEntry* e : kept) {
    std::string id = base::Trimmed(e->message_id);
    bool duplicate = false;
    if (!id.empty()) {
      for (const auto& [kind, message_id] : window) {
        if (kind == e->kind && message_id == id) duplicate = true;
      }
    }
    if (duplicate) continue;
    lines += CompactEscapedJSON(ToJSON(*e)) + "\n";
    window.emplace_back(e->kind, e->message_id);
    while (window.size() > static_cast<size_t>(kDuplicateWindow)) window.pop_front();
  }
  if (lines.empty()) return;
  std::string failure =
      AppendLineToFile(std::filesystem::path(path).parent_path().string(), path, lines);
  if (!failure.empty()) {
    recent.size = -1;
    if (app != nullptr) app->Debugf("interaction-log: {}", failure);
    return;
  }
  recent.keys = std::move(window);
  // Grown by exactly these lines: no one else wrote in between, the window is the file's.
  recent.size = size >= 0 && fileSize(path) == size + static_cast<off_t>(lines.size())
                    ? size + static_cast<off_t>(lines.size())
                    : -1;
}

void AppendInteractionLogForCWD(App* app, InteractionEntry* e) {
  auto cwd = WorkingDirOr("");
  if (!cwd) {
    if (app != nullptr) app->Debugf("interaction-log: {}", cwd.error());
    return;
  }
  AppendInteractionLogForDir(app, *cwd, e);
}

void AppendInteractionLogEntriesForCWD(App* app, const std::vector<InteractionEntry*>& entries) {
  auto cwd = WorkingDirOr("");
  if (!cwd) {
    if (app != nullptr) app->Debugf("interaction-log: {}", cwd.error());
    return;
  }
  AppendInteractionLogEntriesForDir(app, *cwd, entries);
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

std::string FormatCommLabel(std::string_view direction, std::string_view name,
                            std::string_view channel) {
  return fmt::format("{} {} {} ({})", kBullet, direction, name, channel);
}

std::string SummarizeInteractionText(std::string_view text, int limit) {
  std::string joined;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(text.substr(start, i - start));
    }
  }
  if (joined.empty()) return joined;
  if (limit > 0 && runeCount(joined) > static_cast<size_t>(limit)) {
    return std::string(firstRunes(joined, static_cast<size_t>(limit - 1))) + "…";
  }
  return joined;
}

std::string WrapInteractionCommLine(std::string_view line, int width) {
  if (width <= 0 || runeCount(line) <= static_cast<size_t>(width)) return std::string(line);
  std::string_view lead = leadingBlanks(line);
  std::string_view rest = line.substr(lead.size());
  size_t extra = 3;
  if (rest.substr(0, kFromStart.size()) == kFromStart) {
    extra = 7;
  } else if (rest.substr(0, kToStart.size()) == kToStart) {
    extra = 5;
  }
  std::string indent = std::string(lead) + std::string(extra, ' ');

  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      pieces.push_back(line.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < line.size()) pieces.push_back(line.substr(start));

  std::vector<std::string> lines;
  std::string current;
  for (std::string_view piece : pieces) {
    if (current.empty()) {
      current = std::string(trimLeftBlanks(piece));
      continue;
    }
    std::string candidate = current + std::string(piece);
    if (runeCount(trimRightBlanks(candidate)) > static_cast<size_t>(width)) {
      lines.emplace_back(trimRightBlanks(current));
      current = indent + std::string(trimLeftBlanks(piece));
    } else {
      current = std::move(candidate);
    }
  }
  if (!base::IsBlank(current)) lines.emplace_back(trimRightBlanks(current));
  return base::Join(lines, "\n");
}

StyledText FormatInteractionRecapStyled(const std::vector<InteractionEntry>& entries, int max,
                                        bool styled, int width) {
  StyledText out;
  if (entries.empty()) return out;
  size_t first = 0;
  if (max > 0 && entries.size() > static_cast<size_t>(max)) first = entries.size() - max;
  out.Append("Recent interactions\n\n");
  for (size_t i = first; i < entries.size(); ++i) {
    const InteractionEntry& e = entries[i];
    std::string line = base::Trimmed(formatInteractionEntry(e));
    if (line.empty()) continue;
    bool comm = isCommKind(e.kind);
    if (comm && width > 0) line = WrapInteractionCommLine(line, width);
    if (e.kind == "user" && styled && !base::IsBlank(line)) {
      out.Append(Style::kBold, line);
    } else if (comm) {
      out.Append(maybeBoldCommPrefix(line, styled));
    } else {
      out.Append(line);
    }
    out.Append("\n");
  }
  out.Append("\n");
  return out;
}

}  // namespace vrelcli
