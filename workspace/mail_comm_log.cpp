#include "workspace/mail_comm_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/selection.h"
#include "vrelid/encoding/wire_json.h"
#include "workspace/report.h"

namespace workspace {

namespace {

using vrelid::wire::Opt;
constexpr Opt kOpt = Opt::kOmitEmpty;

// The longest line the readers accept; a longer one ends the read.
constexpr size_t kMaxLogLine = 1 << 20;

WIRE_FIELDS(CommLogEntry) {
  v.Field("ts", r.ts);
  v.Field("dir", r.dir);
  v.Field("ch", r.ch);
  v.Field("msg_id", r.msg_id, kOpt);
  v.Field("session_id", r.session_id, kOpt);
  v.Field("conversation_id", r.conversation_id, kOpt);
  v.Field("from", r.from, kOpt);
  v.Field("to", r.to, kOpt);
  v.Field("subject", r.subject, kOpt);
  v.Field("body", r.body, kOpt);
  v.Field("from_did", r.from_did, kOpt);
  v.Field("to_did", r.to_did, kOpt);
  v.Field("from_stable_id", r.from_stable_id, kOpt);
  v.Field("to_stable_id", r.to_stable_id, kOpt);
  v.Field("signature", r.signature, kOpt);
  v.Field("signing_key_id", r.signing_key_id, kOpt);
  v.Field("verification", r.verification, kOpt);
}

}  // namespace

WIRE_RECORD(CommLogEntry, "CommLogEntry")

void CopySignedFields(const telvo::SignedEnvelope& from, CommLogEntry* entry) {
  entry->from_did = from.from_did;
  entry->to_did = from.to_did;
  entry->from_stable_id = from.from_stable_id;
  entry->to_stable_id = from.to_stable_id;
  entry->signature = from.signature;
  entry->signing_key_id = from.signing_key_id;
  entry->verification = from.verification_status;
}

std::string CompactEscapedJSON(const nlohmann::ordered_json& value) {
  std::string raw = vrelid::wire::Dump(value);
  return base::EscapeHTMLInJSON(raw);
}

namespace {

bool keyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

}  // namespace

std::string SanitizeKeyComponent(std::string_view s) {
  // A "-" of the input is kept as it is, so "a--b" stays while "a@@b" becomes "a-b".
  std::string key = base::CollapseToSlug(s, keyChar);
  return key.empty() ? "x" : key;
}

std::string DefaultLogsDir() {
  auto dir = vrelconfig::CommLogsDir();
  return dir ? *dir : std::string();
}

std::string CommLogNameForSelection(const vrelconfig::Selection* s) {
  if (s == nullptr) return "workspace";
  for (const std::string& v :
       {base::Trimmed(s->stable_id), base::Trimmed(s->did), clientsetup::SelectionAddress(s),
        base::Trimmed(s->alias), base::Trimmed(s->workspace_id)}) {
    std::string t = base::Trimmed(v);
    if (!t.empty()) return SanitizeKeyComponent(t);
  }
  return "workspace";
}

std::string AppendLineToFile(const std::string& dir, const std::string& path,
                             std::string_view line) {
  if (dir.empty()) return "mkdir : no such file or directory";
  if (auto made = base::MkdirAll(dir, 0700); !made) return made.error().Message();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("open {}: {}", path, base::ErrnoText(errno));
  // One write per record: concurrent appenders never interleave inside a line.
  ssize_t n = ::write(fd, line.data(), line.size());
  int write_errno = errno;
  ::close(fd);
  if (n < 0) return fmt::format("write: {}", base::ErrnoText(write_errno));
  if (static_cast<size_t>(n) != line.size()) return "write: short write";
  return "";
}

void AppendCommLog(Report* report, std::string_view dir, std::string_view name,
                   const CommLogEntry& entry) {
  AppendCommLogEntries(report, dir, name, {entry});
}

void AppendCommLogEntries(Report* report, std::string_view dir, std::string_view name,
                          const std::vector<CommLogEntry>& entries) {
  if (entries.empty()) return;
  std::string d(dir);
  std::string path = d.empty()
                         ? std::string(name) + ".jsonl"
                         : (std::filesystem::path(d) / (std::string(name) + ".jsonl")).string();
  std::string lines;
  for (const auto& entry : entries) lines += CompactEscapedJSON(ToJSON(entry)) + "\n";
  std::string failure = AppendLineToFile(d, path, lines);
  if (!failure.empty() && report != nullptr) report->Debug(fmt::format("commlog: {}", failure));
}

base::Result<void> ReadJSONLines(const std::string& path,
                                 const std::function<void(std::string_view)>& line, int* too_long) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return base::Fail(base::PathErrorOf("open", path, e));
  }
  std::string pending;
  char buf[65536];
  bool skipping = false;  // inside a line already found too long: drop up to its end
  auto skipped = [&] {
    if (too_long != nullptr) ++*too_long;
  };
  auto flush = [&](std::string_view text) {
    if (!base::IsBlank(text)) line(base::TrimSpace(text));
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathErrorOf("read", path, e));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (skipping) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) continue;
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
    pending.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLogLine) {
        skipped();
        continue;
      }
      flush(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLogLine) {
      skipped();
      pending.clear();
      skipping = true;
    }
  }
  ::close(fd);
  if (!skipping) flush(pending);
  return {};
}

base::Result<void> ReadJSONLinesBackward(const std::string& path,
                                         const std::function<bool(std::string_view)>& line,
                                         int* too_long) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return base::Fail(base::PathErrorOf("open", path, e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::PathErrorOf("stat", path, e));
  }
  // `tail` holds the bytes between the read position and the end of the lines not yet handed
  // out; its first line may still be cut at the front. A line that grows past the limit is
  // dropped as it is read and only counted once its start is found.
  auto off = static_cast<uint64_t>(st.st_size);
  std::string tail;
  bool too_long_line = false;
  bool more = true;
  auto emit = [&](std::string_view text) {
    if (too_long_line) {
      too_long_line = false;
      if (too_long != nullptr) ++*too_long;
      return;
    }
    if (text.size() > kMaxLogLine) {
      if (too_long != nullptr) ++*too_long;
      return;
    }
    if (!base::IsBlank(text)) more = line(base::TrimSpace(text));
  };
  char buf[65536];
  while (more && off > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, off));
    off -= n;
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        int e = r < 0 ? errno : EIO;
        ::close(fd);
        return base::Fail(base::PathErrorOf("read", path, e));
      }
      got += static_cast<size_t>(r);
    }
    tail.insert(0, buf, n);
    // Every line after a line feed in `tail` is whole.
    for (size_t nl; more && (nl = tail.rfind('\n')) != std::string::npos;) {
      emit(std::string_view(tail).substr(nl + 1));
      tail.resize(nl);
    }
    if (tail.size() > kMaxLogLine) {
      tail.clear();
      too_long_line = true;
    }
  }
  ::close(fd);
  if (more && off == 0) emit(tail);
  return {};
}

base::Result<std::vector<CommLogEntry>> ReadCommLog(const std::string& path, int n, int* too_long) {
  std::vector<CommLogEntry> out;
  TRY(ReadJSONLines(
      path,
      [&](std::string_view text) {
        auto j = vrelid::wire::Parse(text);
        if (!j || !j->is_object()) return;
        CommLogEntry e;
        if (FromJSON(*j, &e)) out.push_back(std::move(e));
      },
      too_long));
  if (n > 0 && out.size() > static_cast<size_t>(n)) {
    out.erase(out.begin(), out.end() - n);
  }
  return out;
}

std::vector<CommLogEntry> FilterCommLog(const std::vector<CommLogEntry>& entries,
                                        std::string_view channel, std::string_view from) {
  if (channel.empty() && from.empty()) return entries;
  std::vector<CommLogEntry> out;
  for (const auto& e : entries) {
    if (!channel.empty() && e.ch != channel) continue;
    if (!from.empty() && e.from.find(from) == std::string::npos) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace workspace
