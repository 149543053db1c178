#include "workspace/mail_comm_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "base/file_lock.h"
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

namespace {

base::Error logPathError(std::string_view op, const std::string& path, int code) {
  // O_NOFOLLOW reports a symbolic link as a loop: say what it is.
  if (code == ELOOP) return base::Errorf("{} {}: is a symbolic link", op, path);
  return base::PathErrorOf(std::string(op), path, code);
}

// Opens a log file without following a symbolic link at its name and without waiting on a
// FIFO, and accepts only a regular file: a log in a cloned repository may be anything.
base::Result<int> openLogFile(const std::string& path, int flags, mode_t mode = 0) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(logPathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::PathErrorOf("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::Errorf("open {}: not a regular file", path));
  }
  // Reads and writes of a regular file never wait anyway; the flag only guarded the open.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

base::Result<off_t> AppendToLogFile(const std::string& dir, const std::string& path,
                                    const std::function<std::string(const LockedLog&)>& compose) {
  if (dir.empty()) return base::Fail("mkdir : no such file or directory");
  if (auto made = base::MkdirAll(dir, 0700); !made) return base::Fail(made.error());
  int raw = TRY(openLogFile(path, O_RDWR | O_APPEND | O_CREAT, 0600));
  // Writers take turns: the duplicate check and the append see the same file.
  base::FileLock lock = TRY(base::LockExclusiveOpenFile(raw, path));
  const int fd = lock.fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathErrorOf("stat", path, errno));
  const off_t size = st.st_size;
  std::string data = compose(LockedLog{fd, path, size});
  if (data.empty()) return size;
  // A line cut short by an earlier failure is closed first, so that it never swallows the
  // next record.
  if (size > 0) {
    char last = 0;
    ssize_t got = ::pread(fd, &last, 1, size - 1);
    if (got == 1 && last != '\n') data.insert(0, "\n");
  }
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      // Nothing half-written stays behind: the file goes back to its previous end.
      (void)::ftruncate(fd, size);
      return base::Fail(base::PathErrorOf("write", path, e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return size + static_cast<off_t>(data.size());
}

void AppendCommLog(Report* report, std::string_view dir, std::string_view name,
                   const CommLogEntry& entry) {
  AppendCommLogEntries(report, dir, name, {entry});
}

namespace {

// How far back the duplicate check of received messages looks.
constexpr int kCommDuplicateWindow = 200;

// "recv" records by channel and message id among the last lines of the log.
std::set<std::pair<std::string, std::string>> recentReceived(const LockedLog& log) {
  std::set<std::pair<std::string, std::string>> out;
  int lines = 0;
  (void)ReadJSONLinesBackwardFrom(log.fd, log.path, log.size, [&](std::string_view text) {
    if (text.find("\"msg_id\"") != std::string_view::npos) {
      auto j = vrelid::wire::Parse(text);
      CommLogEntry e;
      if (j && j->is_object() && FromJSON(*j, &e) && e.dir == "recv" && !e.msg_id.empty()) {
        out.emplace(e.ch, e.msg_id);
      }
    }
    return ++lines < kCommDuplicateWindow;
  });
  return out;
}

}  // namespace

void AppendCommLogEntries(Report* report, std::string_view dir, std::string_view name,
                          const std::vector<CommLogEntry>& entries) {
  auto appended = WriteCommLogEntries(dir, name, entries);
  if (!appended && report != nullptr) {
    report->Warn(
        fmt::format("Warning: communication log not written: {}", appended.error().Message()));
  }
}

base::Result<void> WriteCommLogEntries(std::string_view dir, std::string_view name,
                                       const std::vector<CommLogEntry>& entries) {
  if (entries.empty()) return {};
  std::string d(dir);
  std::string path = d.empty()
                         ? std::string(name) + ".jsonl"
                         : (std::filesystem::path(d) / (std::string(name) + ".jsonl")).string();
  bool received = false;
  for (const auto& entry : entries) received = received || entry.dir == "recv";
  auto appended = AppendToLogFile(d, path, [&](const LockedLog& log) {
    // A received message is logged once, however many listings showed it at the same time.
    std::set<std::pair<std::string, std::string>> seen;
    if (received) seen = recentReceived(log);
    std::string lines;
    for (const auto& entry : entries) {
      if (entry.dir == "recv" && !entry.msg_id.empty() &&
          !seen.emplace(entry.ch, entry.msg_id).second) {
        continue;
      }
      lines += CompactEscapedJSON(ToJSON(entry)) + "\n";
    }
    return lines;
  });
  if (!appended) return base::Fail(appended.error());
  return {};
}

base::Result<void> ReadJSONLines(const std::string& path,
                                 const std::function<void(std::string_view)>& line, int* too_long) {
  int fd = TRY(openLogFile(path, O_RDONLY));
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
  int fd = TRY(openLogFile(path, O_RDONLY));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::PathErrorOf("stat", path, e));
  }
  auto read = ReadJSONLinesBackwardFrom(fd, path, st.st_size, line, too_long);
  ::close(fd);
  return read;
}

base::Result<void> ReadJSONLinesBackwardFrom(int fd, const std::string& path, off_t size,
                                             const std::function<bool(std::string_view)>& line,
                                             int* too_long) {
  // `tail` holds the bytes between the read position and the end of the lines not yet handed
  // out; its first line may still be cut at the front. A line that grows past the limit is
  // dropped as it is read and only counted once its start is found.
  auto off = static_cast<uint64_t>(size < 0 ? 0 : size);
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
