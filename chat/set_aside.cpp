/*
 * Keeps a bounded JSON record of chat messages that could not be opened, and works out which
 * sessions are due another try. A change takes the lock, reads the whole record, merges removals,
 * key updates and additions into it, trims it to the bound and writes it back. Entries stay in the
 * order they were added, and the trimming relies on this to find a sender's oldest. The text made
 * from the keys held is stored with an entry and later compared as plain text to decide whether to
 * try again.
 */
#include "chat/set_aside.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "base/atomic_file.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "chat/internal/delivered.h"
#include "telvo/client.h"
#include "telvo/inbound.h"
#include "vrelconfig/fs_util.h"
#include "vrelid/encoding/wire_json.h"

namespace chat {

namespace {

// A record of kMaxSetAsideChats entries is far below this.
constexpr size_t kMaxRecordBytes = 4 * 1024 * 1024;

// The session and message ids alone identify an entry, so a release or retry finds it even when
// its keys or reason differ from those recorded.
bool sameMessage(const SetAsideChat& a, const SetAsideChat& b) {
  return a.session_id == b.session_id && a.message_id == b.message_id;
}

// A missing file is an empty record, not an error. Other failures are returned, though both
// callers here turn them into an empty list.
base::Result<std::vector<SetAsideChat>> readRecord(const std::string& path) {
  std::vector<SetAsideChat> out;
  auto text = base::ReadFile(path, kMaxRecordBytes);
  if (!text) {
    if (base::IsNotExist(text.error())) return out;
    return base::Fail(text.error());
  }
  auto doc = TRY(vrelid::wire::Parse(*text));
  auto list = doc.is_object() ? doc.find("set_aside") : doc.end();
  if (list == doc.end() || !list->is_array()) {
    return base::Fail(base::Errorf("read {}: not a record of chat set aside", path));
  }
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    auto field = [&](const char* name) {
      auto it = e.find(name);
      return it != e.end() && it->is_string() ? base::Trimmed(it->get<std::string>())
                                              : std::string();
    };
    SetAsideChat c{.session_id = field("session_id"),
                   .message_id = field("message_id"),
                   .reason = field("reason"),
                   .keys = field("keys"),
                   .from = field("from")};
    // An entry without both ids could never be matched, so it is skipped without giving up the
    // rest.
    if (c.session_id.empty() || c.message_id.empty()) continue;
    if (out.size() == kMaxSetAsideChats) break;
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<void> writeRecord(const std::string& path, const std::vector<SetAsideChat>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) {
    list.push_back({{"session_id", e.session_id},
                    {"message_id", e.message_id},
                    {"reason", e.reason},
                    {"keys", e.keys},
                    {"from", e.from}});
  }
  nlohmann::json doc = {{"version", 1}, {"set_aside", std::move(list)}};
  // With the replace handler, invalid UTF-8 in a field becomes a replacement character; the
  // default handler would throw.
  std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return base::atomicWriteFileMode(path, text, 0600);
}

}  // namespace

std::string ChatSetAsidePath(std::string_view dir) {
  return base::DirName(deliveredIDsPath(dir)) + "/chat-set-aside.json";
}

std::string ChatSetAsidePathHere() {
  auto dir = vrelconfig::CurrentDir();
  return dir ? ChatSetAsidePath(*dir) : std::string();
}

std::vector<SetAsideChat> LoadSetAsideChats(const std::string& path) {
  if (path.empty()) return {};
  return readRecord(path).value_or(std::vector<SetAsideChat>{});
}

base::Result<std::set<std::string>> ChangeSetAsideChats(const std::string& path,
                                                        const SetAsideChange& change,
                                                        std::vector<SetAsideChat>* let_go) {
  std::set<std::string> added;
  if (path.empty()) {
    if (change.add.empty()) return added;
    return base::Fail("no worktree to record chat set aside in");
  }
  if (change.add.empty() && change.retried.empty() && change.released.empty()) return added;
  TRY(base::MkdirAll(base::DirName(path), 0700));
  // Taken before the read and held past the write: otherwise two processes could merge into the
  // same old record and the later write would lose the other's change.
  base::FileLock lock = TRY(base::LockExclusive(path + ".lock"));
  // A record that cannot be read is started afresh: at worst its messages stay closed until a
  // read of their session sets them aside again.
  std::vector<SetAsideChat> entries = readRecord(path).value_or(std::vector<SetAsideChat>{});
  auto find = [&](const SetAsideChat& c) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const SetAsideChat& e) { return sameMessage(e, c); });
  };
  for (const auto& r : change.released) {
    if (auto it = find(r); it != entries.end()) entries.erase(it);
  }
  // A retried message no longer recorded is passed over, not added back, so a release made
  // meanwhile by another process stands.
  for (const auto& r : change.retried) {
    if (auto it = find(r); it != entries.end()) it->keys = r.keys;
  }
  // Catches repeats within `change.add` as well as messages already recorded, since each accepted
  // pair joins the set at once.
  std::set<std::pair<std::string, std::string>> present;
  for (const auto& e : entries) present.emplace(e.session_id, e.message_id);
  for (const auto& a : change.add) {
    if (a.session_id.empty() || a.message_id.empty() ||
        !present.emplace(a.session_id, a.message_id).second) {
      continue;
    }
    entries.push_back(a);
    added.insert(a.message_id);
  }
  // Full: the sender holding the most loses its oldest, until the record is within its bound.
  // A sender holding fewer than another never loses one, so a flood passes only its own
  // sender's chats; a session is never stopped by it.
  std::vector<SetAsideChat> gone;
  if (entries.size() > kMaxSetAsideChats) {
    std::map<std::string, std::deque<size_t>> by_sender;  // each sender's entries, oldest first
    for (size_t i = 0; i < entries.size(); ++i) by_sender[entries[i].from].push_back(i);
    std::vector<bool> drop(entries.size(), false);
    // Each round drops one entry and counts again. With 1 entry from alice, 2 from carol and 4100
    // from dave, the excess is 4103 - 4096 = 7, and dave's first seven go. On a tie the sender
    // first in name order loses one.
    for (size_t excess = entries.size() - kMaxSetAsideChats; excess > 0; --excess) {
      auto most = by_sender.begin();
      for (auto it = by_sender.begin(); it != by_sender.end(); ++it) {
        if (it->second.size() > most->second.size()) most = it;
      }
      drop[most->second.front()] = true;
      most->second.pop_front();
    }
    std::vector<SetAsideChat> kept_entries;
    kept_entries.reserve(kMaxSetAsideChats);
    for (size_t i = 0; i < entries.size(); ++i) {
      (drop[i] ? gone : kept_entries).push_back(std::move(entries[i]));
    }
    entries = std::move(kept_entries);
    // An id let go in the same call is not reported as added, unless an entry with that id remains
    // under another session.
    std::set<std::string> kept;
    for (const auto& e : entries) kept.insert(e.message_id);
    for (const auto& g : gone) {
      if (!kept.contains(g.message_id)) added.erase(g.message_id);
    }
  }
  // A failed write returns here, before `let_go` is filled, so the caller never reports as given
  // up what the file may still hold.
  TRY(writeRecord(path, entries));
  TRY(lock.Close());
  if (let_go != nullptr) *let_go = std::move(gone);
  return added;
}

std::string HeldKeysTag(const telvo::Client& client) {
  std::vector<std::string> held =
      telvo::HeldE2EEKeyIDs(telvo::InboundLocalIdentity(client.Service()));
  // Sorted and without repeats, so the same keys give the same text in whatever order they are
  // listed: k2, k1, k2 becomes "k1,k2".
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  return base::Join(held, ",");
}

std::vector<std::string> SetAsideSessionsToTry(const std::string& path, std::string_view keys) {
  std::vector<std::string> out;
  for (const auto& e : LoadSetAsideChats(path)) {
    // Any difference counts, a key lost as well as one gained.
    if (e.keys == keys) continue;
    if (std::find(out.begin(), out.end(), e.session_id) == out.end()) out.push_back(e.session_id);
  }
  return out;
}

}  // namespace chat
