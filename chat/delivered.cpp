/*
 * Remembers which chat message ids were already delivered, in a JSON file that maps each id to the
 * time it was recorded, and filters those messages out of later lists. Both directions first
 * resolve the store path from a directory. A load drops entries past the retention window in
 * memory only; a save, under a lock, loads the survivors, stamps the new ids with the current time
 * and rewrites the file, which is when expired entries leave the disk. Ids are trimmed on both
 * sides, so padding never hides a match.
 */
#include "chat/delivered.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/atomic_file.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "chat/internal/delivered.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/workspace.h"
#include "vrelid/encoding/wire_json.h"

namespace chat {

namespace {

// A store file larger than this is not a list of recent ids: refuse it rather than load it.
constexpr size_t kMaxStoreBytes = 4 * 1024 * 1024;

// Uses lstat, so a symlink counts even if its target is gone, and ".git" may be a file or a
// directory.
bool hasEntry(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Stops when a directory is its own parent: from /a/b it tries /a/b, /a and /, then returns "".
std::string findGitRoot(const std::string& dir) {
  std::string current = dir;
  for (;;) {
    if (hasEntry(vrelconfig::JoinPath({current, ".git"}))) return current;
    std::string parent = base::DirName(current);
    if (parent == current) return "";
    current = parent;
  }
}

std::function<base::SysTime()>& deliveredClock() {
  static std::function<base::SysTime()> now = base::SystemNow;
  return now;
}

base::Result<std::string> workingDir() {
  auto dir = vrelconfig::CurrentDir();
  if (!dir) return base::Fail(base::Errorf("determine working directory: {}", dir.error()));
  return dir;
}

}  // namespace

// An empty function restores the system clock.
void setDeliveredIDsClock(std::function<base::SysTime()> now) {
  deliveredClock() = now ? std::move(now) : std::function<base::SysTime()>(base::SystemNow);
}

// A worktree context or workspace takes precedence over the enclosing git repository; with none of
// them, the cleaned directory itself is the root.
std::string deliveredIDsRoot(std::string_view dir) {
  std::string clean = vrelconfig::CleanPath(dir);
  if (vrelconfig::FindWorktreeContextPath(clean)) return clean;
  if (vrelconfig::FindWorktreeWorkspacePath(clean)) return clean;
  // Relative paths are walked up in absolute form so that ".." does not end the search early.
  std::string start = clean;
  if (!start.starts_with('/')) {
    if (auto cwd = vrelconfig::CurrentDir()) start = vrelconfig::JoinPath({*cwd, clean});
  }
  std::string git = findGitRoot(start);
  return git.empty() ? clean : git;
}

// A non-blank environment value wins and ignores `dir`, so every directory then shares one store.
std::string deliveredIDsPath(std::string_view dir) {
  const char* env = std::getenv(kDeliveredIDsEnv);
  if (env != nullptr) {
    std::string_view trimmed = base::TrimSpace(env);
    if (!trimmed.empty()) return vrelconfig::CleanPath(trimmed);
  }
  return vrelconfig::ChatDeliveredIDsFile(deliveredIDsRoot(dir));
}

// A missing file is an empty store. Other failures are errors, which stops a save before it
// overwrites a store it could not read.
base::Result<std::map<std::string, base::SysTime>> loadDeliveredIDTimes(const std::string& path,
                                                                        base::SysTime now) {
  std::map<std::string, base::SysTime> out;
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::IsNotExist(text.error())) return out;
    return base::Fail(text.error());
  }
  if (text->size() > kMaxStoreBytes) {
    return base::Fail(
        base::Errorf("decode {}: file is larger than {} bytes", path, kMaxStoreBytes));
  }
  auto doc = vrelid::wire::Parse(*text);
  if (!doc) return base::Fail(base::Errorf("decode {}: {}", path, doc.error()));
  if (!doc->is_object()) {
    return base::Fail(base::Errorf("decode {}: not a JSON object of message ids", path));
  }
  // Checked in a pass of its own: one non-string value rejects the whole file, even under a blank
  // key.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it.value().is_string()) {
      return base::Fail(base::Errorf("decode {}: value of {} is not a string", path, it.key()));
    }
  }
  const base::SysTime cutoff = now - kDeliveredIDsRetention;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    std::string key(base::TrimSpace(it.key()));
    if (key.empty()) continue;
    auto when = base::ParseRFC3339(base::TrimSpace(it.value().get<std::string>()));
    // An unreadable time drops only its own entry; a time exactly at the cutoff is kept.
    if (!when || *when < cutoff) continue;
    out[key] = *when;
  }
  return out;
}

base::Result<void> writeDeliveredIDs(const std::string& path,
                                     const std::map<std::string, base::SysTime>& entries) {
  // Keys ascending (std::map over nlohmann's sorted object), indent 2, one final newline.
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [id, when] : entries) {
    std::string key(base::TrimSpace(id));
    if (key.empty()) continue;
    doc[key] = base::FormatRFC3339Nano(when);
  }
  // With `replace`, invalid UTF-8 in an id becomes U+FFFD; the strict default would throw.
  std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  return base::atomicWriteFileMode(path, text, 0600);
}

base::Result<void> saveDeliveredIDsAt(std::string_view dir, const std::vector<std::string>& ids,
                                      base::SysTime now) {
  if (ids.empty()) return {};
  std::string path = deliveredIDsPath(dir);
  // Several processes of one worktree record ids at once (parallel opens, the runner): the
  // read, the merge and the rename happen under one lock so that no save drops another's ids.
  base::FileLock lock = TRY(base::LockExclusive(path + ".lock"));
  auto entries = TRY(loadDeliveredIDTimes(path, now));
  for (const auto& id : ids) {
    std::string key(base::TrimSpace(id));
    // An id already stored gets the new time, so its retention restarts with each save.
    if (!key.empty()) entries[key] = now;
  }
  TRY(writeDeliveredIDs(path, entries));
  // Closed explicitly so that a failure to release reaches the caller.
  return lock.Close();
}

base::Result<std::set<std::string>> LoadDeliveredIDsForDir(std::string_view dir) {
  auto entries = TRY(loadDeliveredIDTimes(deliveredIDsPath(dir), deliveredClock()()));
  std::set<std::string> out;
  for (const auto& [id, when] : entries) out.insert(id);
  return out;
}

base::Result<std::set<std::string>> LoadDeliveredIDs() {
  return LoadDeliveredIDsForDir(TRY(workingDir()));
}

base::Result<void> SaveDeliveredIDsForDir(std::string_view dir,
                                          const std::vector<std::string>& ids) {
  return saveDeliveredIDsAt(dir, ids, deliveredClock()());
}

base::Result<void> SaveDeliveredIDs(const std::vector<std::string>& ids) {
  // Tested before the working directory is looked up, so an empty save succeeds even where that
  // lookup would fail.
  if (ids.empty()) return {};
  return SaveDeliveredIDsForDir(TRY(workingDir()), ids);
}

// Keeps first-seen order: " a", "b", "a", "" gives "a", "b".
std::vector<std::string> DeliveredMessageIDs(const std::vector<telvo::ChatMessage>& messages) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& m : messages) {
    std::string id(base::TrimSpace(m.message_id));
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

std::vector<telvo::ChatMessage> FilterDeliveredMessages(
    const std::vector<telvo::ChatMessage>& messages) {
  if (messages.empty()) return {};
  auto delivered = LoadDeliveredIDs();
  // An unreadable store hides nothing: messages may be shown twice rather than lost.
  if (!delivered || delivered->empty()) return messages;
  std::vector<telvo::ChatMessage> out;
  for (const auto& m : messages) {
    std::string id(base::TrimSpace(m.message_id));
    // A message without an id cannot be matched, so it is always kept.
    if (id.empty() || !delivered->contains(id)) out.push_back(m);
  }
  return out;
}

}  // namespace chat
