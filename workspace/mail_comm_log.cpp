#include "workspace/mail_comm_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/atomic_file.h"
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
                                    const std::function<std::string(const LockedLog&)>& compose,
                                    const std::function<void(off_t)>& written) {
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
  if (data.empty()) {
    if (written) written(size);
    return size;
  }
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
  const off_t end = size + static_cast<off_t>(data.size());
  if (written) written(end);
  return end;
}

namespace {

// The index of a log is two files beside it:
//   "<log>.ids"         the recent keys, appended to: one key a line, "@<size>" lines saying how
//                       much of the log the keys above cover, and, after a compaction, a first
//                       line "=<size>" saying that the keys of the log up to that size are in
//                       the compacted file.
//   "<log>.ids.sorted"  the compacted keys: a first line "@<size>" (how much of the log they
//                       cover), then every key once, in byte order, found by a binary search
//                       that reads a few short stretches of the file, and a last line
//                       "=<size>" that shows the file whole.
// Once the recent file grows past kRecentIndexBytes, its keys are merged into a new compacted
// file that replaces the old one whole; the recent file then starts again. So a lookup reads
// at most that much besides its search, and each compaction, which reads every key, comes only
// after that many bytes of new keys. Every state a kill can leave is read back correctly: a
// compacted file replaced while the recent one still holds its keys only repeats them, and a
// recent file that names a compaction its compacted file does not cover has the whole log
// indexed anew.
constexpr off_t kRecentIndexBytes = 64 * 1024;

// The identity of a file as stat shows it; an absent file has size -1.
struct FileSig {
  off_t size = -1;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileSig&) const = default;
};

FileSig fileSig(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return FileSig{
      .size = st.st_size,
      .ino = st.st_ino,
      .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The recent keys of one log as this process last read or wrote them: while neither the log nor
// its index files changed since, the next append needs no read of the recent file.
struct CachedIndex {
  std::string path;
  FileSig recent = {};
  FileSig sorted = {};
  off_t log_size = -1;
  std::unordered_set<std::string> keys = {};
};

std::mutex& indexMutex() {
  static std::mutex* mu = new std::mutex();  // used until exit
  return *mu;
}

CachedIndex& cachedIndex() {
  static CachedIndex* cached = new CachedIndex();  // used until exit
  return *cached;
}

// A key is one line of the index: one with a control character is not indexed (its record is
// then never found a duplicate, which logs it again rather than losing it), nor is one starting
// with a mark of the index's own lines.
bool indexableKey(std::string_view key) {
  if (key.empty() || key.front() == '@' || key.front() == '=') return false;
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The number after a mark ("@123"), or -1.
off_t markedSize(std::string_view digits) {
  if (digits.empty()) return -1;
  off_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || n > (static_cast<off_t>(1) << 50)) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The whole of a (small) index file; "" when it does not exist.
base::Result<std::string> readIndexFile(const std::string& path) {
  auto fd = openLogFile(path, O_RDONLY);
  if (!fd) {
    if (base::IsNotExist(fd.error())) return std::string();
    return base::Fail(fd.error());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(*fd);
      return base::Fail(base::PathErrorOf("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  return out;
}

// Calls `line` for every whole line of the open log between `from` and `to`.
void forEachLineBetween(int fd, off_t from, off_t to,
                        const std::function<void(std::string_view)>& line) {
  std::string pending;
  bool skipping = false;
  char buf[65536];
  off_t at = from;
  while (at < to) {
    size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(sizeof buf), to - at));
    ssize_t n = ::pread(fd, buf, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (!skipping) pending.append(chunk);
        if (pending.size() > kMaxLogLine) {
          pending.clear();
          skipping = true;
        }
        break;
      }
      if (!skipping) {
        pending.append(chunk.substr(0, nl));
        if (!base::IsBlank(pending)) line(base::TrimSpace(pending));
      }
      pending.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
}

std::string recentIndexPath(const std::string& log_path) { return log_path + ".ids"; }
std::string sortedIndexPath(const std::string& log_path) { return log_path + ".ids.sorted"; }

// Writes all of `data` at the end of the open file; false when a write fails.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The compacted keys of a log, searched in place.
class SortedIndex {
 public:
  SortedIndex() = default;
  SortedIndex(const SortedIndex&) = delete;
  SortedIndex& operator=(const SortedIndex&) = delete;
  ~SortedIndex() { Close(); }

  // Opens the file: absent leaves this closed and valid; a file that is no whole compacted
  // index (no header, cut short) opens as invalid.
  void Open(const std::string& path) {
    Close();
    auto fd = openLogFile(path, O_RDONLY);
    if (!fd) {
      valid_ = base::IsNotExist(fd.error());
      return;
    }
    fd_ = *fd;
    struct stat st {};
    valid_ = false;
    if (::fstat(fd_, &st) != 0 || st.st_size < 3) return;
    char last = 0;
    if (::pread(fd_, &last, 1, st.st_size - 1) != 1 || last != '\n') return;
    std::string header;
    off_t after = lineAt(0, st.st_size, &header);
    if (!header.starts_with('@')) return;
    covers_ = markedSize(std::string_view(header).substr(1));
    if (covers_ < 0) return;
    // The last line repeats the header behind "=": a file cut after any of its lines lacks it.
    std::string trailer = "=" + header.substr(1) + "\n";
    auto trailer_at = st.st_size - static_cast<off_t>(trailer.size());
    if (trailer_at < after) return;
    std::string last_line(trailer.size(), '\0');
    if (::pread(fd_, last_line.data(), last_line.size(), trailer_at) !=
            static_cast<ssize_t>(last_line.size()) ||
        last_line != trailer || (trailer_at > after && !endsLineAt(trailer_at))) {
      return;
    }
    begin_ = after;
    end_ = trailer_at;
    valid_ = true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    covers_ = -1;
    begin_ = end_ = 0;
    probes_.clear();
  }

  bool present() const { return fd_ >= 0; }
  bool valid() const { return valid_; }
  // The size of the log its keys cover; -1 when closed.
  off_t covers() const { return present() && valid_ ? covers_ : -1; }

  bool Contains(std::string_view key) const {
    if (covers() < 0) return false;
    off_t lo = begin_, hi = end_;  // both at the start of a line
    while (lo < hi) {
      const Probe* p = probe(lo + (hi - lo) / 2);
      if (p->start >= hi) p = probe(lo);      // no line starts in [mid, hi): compare the first one
      if (p->next <= p->start) return false;  // a failed read: logged again rather than lost
      int c = p->line.compare(key);
      if (c == 0) return true;
      if (c < 0) {
        lo = p->next;
      } else {
        hi = p->start;
      }
    }
    return false;
  }

  // Every key, in order.
  std::vector<std::string> All() const {
    std::vector<std::string> keys;
    if (covers() < 0) return keys;
    forEachLineBetween(fd_, begin_, end_, [&](std::string_view l) { keys.emplace_back(l); });
    return keys;
  }

 private:
  // Reads from `at` to the next line feed before `end`, into `*line` (when given) without it;
  // returns the offset after the line feed (`end` when there is none, `at` on a failed read).
  off_t lineAt(off_t at, off_t end, std::string* line) const {
    if (line != nullptr) line->clear();
    char buf[256];
    off_t pos = at;
    while (pos < end) {
      size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(sizeof buf), end - pos));
      ssize_t n = ::pread(fd_, buf, want, pos);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return at;
      std::string_view chunk(buf, static_cast<size_t>(n));
      size_t nl = chunk.find('\n');
      if (nl != std::string_view::npos) {
        if (line != nullptr) line->append(chunk.substr(0, nl));
        return pos + static_cast<off_t>(nl) + 1;
      }
      if (line != nullptr) line->append(chunk);
      pos += n;
    }
    return end;
  }

  // The first line that starts at or after an offset: its start (end_ when none), the offset
  // after its line feed (its start again when a read failed), and its text.
  struct Probe {
    off_t start;
    off_t next;
    std::string line;
  };

  // Probes at an offset, remembered: the lookups of one batch share the first steps of their
  // searches, and each step costs one short read.
  const Probe* probe(off_t at) const {
    if (auto it = probes_.find(at); it != probes_.end()) return &it->second;
    if (probes_.size() > 4096) probes_.clear();
    return &probes_.emplace(at, probeAt(at)).first->second;
  }

  Probe probeAt(off_t at) const {
    const off_t from = at == begin_ ? at : at - 1;  // a line starts after a line feed
    std::string data;
    auto more = [&] {
      off_t pos = from + static_cast<off_t>(data.size());
      if (pos >= end_) return false;
      char buf[512];
      size_t want =
          static_cast<size_t>(std::min<off_t>(static_cast<off_t>(sizeof buf), end_ - pos));
      ssize_t n;
      do {
        n = ::pread(fd_, buf, want, pos);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      return true;
    };
    size_t i = 0;
    if (at != begin_) {
      for (;;) {
        if (size_t nl = data.find('\n', i); nl != std::string::npos) {
          i = nl + 1;
          break;
        }
        i = data.size();
        if (!more()) return Probe{end_, end_, {}};
      }
    }
    const off_t start = from + static_cast<off_t>(i);
    if (start >= end_) return Probe{end_, end_, {}};
    for (size_t scanned = i;;) {
      if (size_t nl = data.find('\n', scanned); nl != std::string::npos) {
        return Probe{start, from + static_cast<off_t>(nl) + 1, data.substr(i, nl - i)};
      }
      scanned = data.size();
      if (!more()) return Probe{start, start, {}};
    }
  }

  // Whether the byte before `at` ends a line.
  bool endsLineAt(off_t at) const {
    char c = 0;
    return ::pread(fd_, &c, 1, at - 1) == 1 && c == '\n';
  }

  int fd_ = -1;
  bool valid_ = true;
  off_t covers_ = -1;
  off_t begin_ = 0;
  off_t end_ = 0;
  mutable std::unordered_map<off_t, Probe> probes_;
};

}  // namespace

bool HeldKeys::contains(const std::string& key) const {
  return added_.contains(key) || recent_->contains(key) || (older_ && older_(key));
}

bool HeldKeys::insert(const std::string& key) {
  if (recent_->contains(key) || (older_ && older_(key))) return false;
  return added_.insert(key).second;
}

base::Result<void> AppendIndexedLog(const std::string& dir, const std::string& path,
                                    const LogLineKey& key_of,
                                    const std::function<IndexedLines(HeldKeys& held)>& compose) {
  std::lock_guard guard(indexMutex());
  CachedIndex& cache = cachedIndex();
  const std::string recent_path = recentIndexPath(path);
  const std::string sorted_path = sortedIndexPath(path);
  SortedIndex sorted;
  std::vector<std::string> found;  // keys of log lines the index did not cover yet
  std::vector<std::string> added;
  bool rewrite = false;
  off_t covered = 0;  // how much of the log the index files say they cover
  auto appended = AppendToLogFile(
      dir, path,
      [&](const LockedLog& log) {
        const FileSig recent_sig = fileSig(recent_path);
        const FileSig sorted_sig = fileSig(sorted_path);
        sorted.Open(sorted_path);
        HeldKeys held(&cache.keys, [&](const std::string& k) { return sorted.Contains(k); });
        auto composed = [&] {
          IndexedLines out = compose(held);
          added = std::move(out.keys);
          return std::move(out.lines);
        };
        if (cache.path == path && cache.recent == recent_sig && cache.sorted == sorted_sig &&
            cache.log_size == log.size && recent_sig.size >= 0) {
          covered = log.size;
          return composed();
        }
        cache = CachedIndex{.path = path};
        off_t compacted_at = -1;  // the "=<size>" of the recent file
        auto text = readIndexFile(recent_path);
        if (text) {
          std::string_view rest = *text;
          while (!rest.empty()) {
            size_t nl = rest.find('\n');
            // A last line without its end was cut short: it is not trusted.
            if (nl == std::string_view::npos) break;
            std::string_view l = rest.substr(0, nl);
            rest.remove_prefix(nl + 1);
            if (l.starts_with('@')) {
              off_t n = markedSize(l.substr(1));
              if (n >= 0 && n <= log.size) covered = std::max(covered, n);
              if (n > log.size) rewrite = true;  // the log was cut or replaced
            } else if (l.starts_with('=')) {
              compacted_at = std::max(compacted_at, markedSize(l.substr(1)));
              if (compacted_at < 0) rewrite = true;
            } else if (!l.empty()) {
              cache.keys.emplace(l);
            }
          }
        } else {
          rewrite = true;
        }
        // The compacted keys count only when they are whole, of this log, and cover the
        // compaction the recent file names.
        if (sorted.present() && (!sorted.valid() || sorted.covers() > log.size)) rewrite = true;
        if (compacted_at >= 0 && sorted.covers() < compacted_at) rewrite = true;
        covered = std::max(covered, sorted.covers());
        if (rewrite) {
          sorted.Close();
          cache.keys.clear();
          covered = 0;
        }
        forEachLineBetween(log.fd, covered, log.size, [&](std::string_view line) {
          std::string key = key_of(line);
          if (indexableKey(key) && !held.contains(key)) {
            cache.keys.insert(key);
            found.push_back(std::move(key));
          }
        });
        covered = log.size;
        return composed();
      },
      [&](off_t log_size) {
        // Still under the log's lock: the index says what the log holds up to `log_size`.
        auto fail = [&] { cache = CachedIndex{}; };
        std::string lines;
        if (rewrite) {
          // Keys of another log, or of a compaction the recent file no longer matches, go.
          if (::unlink(sorted_path.c_str()) != 0 && errno != ENOENT) return fail();
          for (const auto& k : cache.keys) lines += k + "\n";
        } else {
          for (const auto& k : found) lines += k + "\n";
        }
        for (const auto& k : added) {
          if (indexableKey(k)) lines += k + "\n";
        }
        lines += fmt::format("@{}\n", log_size);
        if (found.empty() && added.empty() && !rewrite && covered == log_size) {
          // Nothing new to say: a read that adds nothing leaves the index as it is.
          cache.recent = fileSig(recent_path);
          cache.sorted = fileSig(sorted_path);
          cache.log_size = log_size;
          return;
        }
        auto fd = openLogFile(recent_path, O_RDWR | O_APPEND | O_CREAT, 0600);
        if (!fd) return fail();
        struct stat st {};
        off_t before = ::fstat(*fd, &st) == 0 ? st.st_size : 0;
        if (rewrite && ::ftruncate(*fd, 0) == 0) before = 0;
        // A last line a crash cut short is closed off first, as the logs do: appended onto, it
        // would fuse with the next key into one that names neither.
        char last = '\n';
        if (before > 0 && ::pread(*fd, &last, 1, before - 1) == 1 && last != '\n') {
          lines.insert(0, "\n");
        }
        if (!writeAll(*fd, lines)) {
          // A half-written index is cut back; the log's unindexed end is read next time.
          (void)::ftruncate(*fd, before);
          ::close(*fd);
          return fail();
        }
        for (const auto& k : added) {
          if (indexableKey(k)) cache.keys.insert(k);
        }
        off_t recent_size = ::fstat(*fd, &st) == 0 ? st.st_size : -1;
        if (recent_size > kRecentIndexBytes) {
          // Compaction: every key into a new compacted file, which takes the old one's place
          // whole; only then does the recent file start again, naming it.
          std::vector<std::string> keys = sorted.All();
          size_t old_count = keys.size();
          keys.insert(keys.end(), cache.keys.begin(), cache.keys.end());
          std::sort(keys.begin() + static_cast<ptrdiff_t>(old_count), keys.end());
          std::inplace_merge(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(old_count),
                             keys.end());
          keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
          std::string data = fmt::format("@{}\n", log_size);
          for (const auto& k : keys) data += k + "\n";
          data += fmt::format("={}\n", log_size);
          sorted.Close();
          // Not synced: a compacted file a machine crash leaves incomplete fails its check
          // (header and last line), and the index is then built again from the log.
          if (base::atomicWriteFileMode(sorted_path, data, 0600, base::FileSync::kNoSync)) {
            if (::ftruncate(*fd, 0) == 0 &&
                writeAll(*fd, fmt::format("={}\n@{}\n", log_size, log_size))) {
              cache.keys.clear();
            }
            // A failed restart leaves recent keys the compacted file also holds: harmless.
          }
          recent_size = ::fstat(*fd, &st) == 0 ? st.st_size : -1;
        }
        ::close(*fd);
        cache.recent = fileSig(recent_path);
        cache.sorted = fileSig(sorted_path);
        cache.log_size = log_size;
        if (cache.recent.size != recent_size) fail();
      });
  if (!appended) {
    cache = CachedIndex{};
    return base::Fail(appended.error());
  }
  return {};
}

void AppendCommLog(Report* report, std::string_view dir, std::string_view name,
                   const CommLogEntry& entry) {
  AppendCommLogEntries(report, dir, name, {entry});
}

namespace {

// A received record's channel and message id: a message shown again is not logged again.
std::string commKey(std::string_view ch, std::string_view dir, std::string_view msg_id) {
  if (dir != "recv" || msg_id.empty()) return "";
  return fmt::format("{} {}", ch, msg_id);
}

std::string commLineKey(std::string_view text) {
  if (text.find("msg_id") == std::string_view::npos) return "";
  auto j = vrelid::wire::Parse(text);
  CommLogEntry e;
  if (!j || !j->is_object() || !FromJSON(*j, &e)) return "";
  return commKey(e.ch, e.dir, e.msg_id);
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

base::Result<std::unordered_set<std::string>> LoggedReceivedKeys(
    std::string_view dir, std::string_view name,
    const std::vector<std::pair<std::string, std::string>>& messages) {
  std::unordered_set<std::string> logged;
  if (messages.empty()) return logged;
  std::string d(dir);
  std::string path = d.empty()
                         ? std::string(name) + ".jsonl"
                         : (std::filesystem::path(d) / (std::string(name) + ".jsonl")).string();
  TRY(AppendIndexedLog(d, path, commLineKey, [&](HeldKeys& held) {
    for (const auto& [ch, id] : messages) {
      std::string key = commKey(ch, "recv", id);
      if (!key.empty() && held.contains(key)) logged.insert(std::move(key));
    }
    return IndexedLines{};
  }));
  return logged;
}

base::Result<void> WriteCommLogEntries(std::string_view dir, std::string_view name,
                                       const std::vector<CommLogEntry>& entries) {
  if (entries.empty()) return {};
  std::string d(dir);
  std::string path = d.empty()
                         ? std::string(name) + ".jsonl"
                         : (std::filesystem::path(d) / (std::string(name) + ".jsonl")).string();
  return AppendIndexedLog(d, path, commLineKey, [&](HeldKeys& held) {
    // A received message is logged once, however many listings showed it, and whenever.
    IndexedLines out;
    for (const auto& entry : entries) {
      std::string key = commKey(entry.ch, entry.dir, entry.msg_id);
      if (!key.empty()) {
        if (!held.insert(key)) continue;
        out.keys.push_back(key);
      }
      out.lines += CompactEscapedJSON(ToJSON(entry)) + "\n";
    }
    return out;
  });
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
