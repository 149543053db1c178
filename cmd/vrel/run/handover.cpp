/*
 * Keeps two records as JSON files, or in memory alone when the path is empty. RunHandover moves
 * entries through a cycle: Add stores text with ids and acknowledgements, Finish strips the text
 * and keeps what is still owed, and Given drops a finished entry once nothing of it is owed. Its
 * changes are built as a new list, written, and only then taken into memory, so a failed write
 * leaves the entries unchanged. RunSetAside works the other way round: it updates memory first,
 * then saves, and it forgives an unreadable file where RunHandover refuses one.
 */
#include "cmd/vrel/run/handover.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace vrelcli {

namespace {

// Open accepts exactly the number write stores, so raising it makes files already on disk be
// refused as damaged unless Open learns to read both.
constexpr int kHandoverVersion = 1;

base::Error unreadable(const std::string& path, std::string_view why) {
  return base::Errorf(
      "the messages handed to an agent run that did not finish cannot be read from {}: {}; the "
      "file is kept as it is: hand its messages over yourself, then move it away",
      path, why);
}

}  // namespace

// Entries are collected in a new object that is returned only on success, so a file with one bad
// entry yields an error and never a partial list.
base::Result<std::shared_ptr<RunHandover>> RunHandover::Open(std::string path) {
  std::shared_ptr<RunHandover> h(new RunHandover(std::move(path)));
  if (h->path_.empty()) return h;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path is refused below as not a
  // regular file. Only ENOENT means nothing was kept; other errors, such as a denied permission,
  // are reported.
  if (::lstat(h->path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return h;
    return base::Fail(
        unreadable(h->path_, std::error_code(errno, std::generic_category()).message()));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(unreadable(h->path_, "not a regular file"));
  auto data = base::ReadFile(h->path_);
  if (!data) return base::Fail(unreadable(h->path_, data.error().Message()));
  if (!base::ValidUTF8(*data) || data->find('\0') != std::string::npos) {
    return base::Fail(unreadable(h->path_, "not text"));
  }
  std::string_view text = base::TrimSpace(*data);
  if (text.empty()) return h;
  if (text.front() != '{') {
    // The plain prompt text an older run kept: one hand-over without ids.
    h->entries_.push_back(Entry{.ids = {}, .text = std::string(text), .acks = {}});
    return h;
  }
  // With exceptions turned off, a syntax error gives a discarded value. It is not an object, so
  // entries stays null and the file is refused.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  // Every field is checked for its type before it is read: a hand-edited file ("version": "1",
  // null, 1.7, true) is refused like a damaged one, never read as something it does not say.
  const nlohmann::json* entries = nullptr;
  if (doc.is_object()) {
    auto version = doc.find("version");
    auto handed = doc.find("handed");
    if (version != doc.end() && version->is_number_integer() &&
        version->get<int64_t>() == kHandoverVersion && handed != doc.end() && handed->is_array()) {
      entries = &*handed;
    }
  }
  if (entries == nullptr) return base::Fail(unreadable(h->path_, "damaged"));
  for (const auto& e : *entries) {
    if (!e.is_object()) return base::Fail(unreadable(h->path_, "damaged"));
    auto text_field = e.find("text");
    if (text_field == e.end() || !text_field->is_string()) {
      return base::Fail(unreadable(h->path_, "damaged"));
    }
    Entry entry{.ids = {}, .text = text_field->get<std::string>(), .acks = {}};
    for (auto [key, into] : {std::pair{"ids", &entry.ids}, std::pair{"acks", &entry.acks}}) {
      auto list = e.find(key);
      // A missing list is read as empty, while one of the wrong type refuses the whole file.
      if (list == e.end()) continue;
      if (!list->is_array()) return base::Fail(unreadable(h->path_, "damaged"));
      for (const auto& v : *list) {
        if (!v.is_string()) return base::Fail(unreadable(h->path_, "damaged"));
        into->push_back(v.get<std::string>());
      }
    }
    h->entries_.push_back(std::move(entry));
  }
  return h;
}

// Takes the list to store as an argument instead of reading entries_, so that callers can save the
// next state before they adopt it.
base::Result<void> RunHandover::write(const std::vector<Entry>& entries) const {
  if (path_.empty()) return {};
  std::error_code ignored;
  // An empty record is stored as no file at all, which Open reads as nothing kept. remove also
  // returns false when there was no file, hence the second check.
  if (entries.empty()) {
    if (!std::filesystem::remove(path_, ignored) && std::filesystem::exists(path_, ignored)) {
      return base::Fail(base::Errorf("remove {}: {}", path_, ignored.message()));
    }
    return {};
  }
  nlohmann::json handed = nlohmann::json::array();
  for (const auto& e : entries) {
    handed.push_back({{"ids", e.ids}, {"text", e.text}, {"acks", e.acks}});
  }
  nlohmann::json doc = {{"version", kHandoverVersion}, {"handed", std::move(handed)}};
  return base::atomicWriteFileMode(path_, doc.dump(2) + "\n", 0600);
}

base::Result<void> RunHandover::Add(std::vector<std::string> ids, std::string_view text,
                                    std::vector<std::string> acks) {
  std::string t = base::Trimmed(text);
  if (t.empty() && ids.empty() && acks.empty()) return {};
  size_t kept = 0;
  for (const auto& e : entries_) kept += e.text.size();
  // The first entry is taken whatever its size, or one oversized message could never be handed
  // over. After that the limit is inclusive: with 1,000,000 bytes kept, 48,576 more reach
  // 1,048,576 and pass, and one byte more is refused. Only text counts, not ids or
  // acknowledgements.
  if (!entries_.empty() && kept + t.size() > kMaxHandoverBytes) {
    return base::Fail(base::Errorf(
        "{} already holds {} bytes of messages no run has finished; new messages stay unread "
        "until one does",
        path_.empty() ? std::string("the hand-over") : path_, kept));
  }
  std::vector<Entry> next = entries_;
  next.push_back(Entry{.ids = std::move(ids), .text = std::move(t), .acks = std::move(acks)});
  TRY(write(next));
  entries_ = std::move(next);
  return {};
}

// Finished entries that still wait for an acknowledgement count too, because Finish keeps their
// ids.
bool RunHandover::Holds(std::string_view id) const {
  if (id.empty()) return false;
  for (const auto& e : entries_) {
    for (const auto& i : e.ids) {
      if (i == id) return true;
    }
  }
  return false;
}

std::vector<std::string> RunHandover::Acks() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.insert(out.end(), e.acks.begin(), e.acks.end());
  return out;
}

std::vector<std::string> RunHandover::OwedAcks(bool finished_only) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    // Empty text is the only mark of a finished entry, so an entry added without text counts as
    // finished from the start.
    if (finished_only && !e.text.empty()) continue;
    for (const auto& a : e.acks) {
      if (!given_.contains(a)) out.push_back(a);
    }
  }
  return out;
}

bool RunHandover::Owing() const { return !OwedAcks(true).empty(); }

base::Result<void> RunHandover::Given(std::string_view ack) {
  if (ack.empty()) return {};
  // Remembered before the write and kept if it fails, so the next call to Given tries again to
  // drop the entry.
  given_.insert(std::string(ack));
  // A finished entry (no text left) goes once every acknowledgement of it has gone out.
  std::vector<Entry> next;
  for (const auto& e : entries_) {
    // A finished entry with acknowledgements a and b stays after Given(a) and goes after Given(b).
    // One that still has text stays even when both went out, since its text may have to be handed
    // over again.
    bool done = e.text.empty() && std::all_of(e.acks.begin(), e.acks.end(),
                                              [&](const auto& a) { return given_.contains(a); });
    if (!done) next.push_back(e);
  }
  // given_ itself is not saved: after a restart, the acknowledgements of entries still kept count
  // as owed again.
  if (next.size() == entries_.size()) return {};
  TRY(write(next));
  entries_ = std::move(next);
  return {};
}

base::Result<void> RunHandover::Finish(const std::vector<std::string>& owed) {
  std::vector<Entry> next;
  for (const auto& e : entries_) {
    Entry kept{.ids = e.ids, .text = {}, .acks = {}};
    for (const auto& a : e.acks) {
      if (std::find(owed.begin(), owed.end(), a) != owed.end()) kept.acks.push_back(a);
    }
    // With acknowledgements a and b and only b owed, the entry stays with its ids and b alone.
    // With none owed it is dropped, ids included.
    if (!kept.acks.empty()) next.push_back(std::move(kept));
  }
  TRY(write(next));
  entries_ = std::move(next);
  // What went is forgotten with its entries; what is owed is not given by definition.
  given_.clear();
  return {};
}

std::string RunHandover::Text() const {
  std::string out;
  for (const auto& e : entries_) {
    // Skipping finished entries keeps them from adding stray separators.
    if (e.text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += e.text;
  }
  return out;
}

base::Result<void> RunHandover::Clear() { return Finish({}); }

std::shared_ptr<RunSetAside> RunSetAside::Open(std::string path) {
  std::shared_ptr<RunSetAside> r(new RunSetAside(std::move(path)));
  if (r->path_.empty()) return r;
  auto data = base::ReadFile(r->path_);
  if (!data) return r;
  auto doc = nlohmann::json::parse(*data, nullptr, false);
  auto list = doc.is_object() ? doc.find("set_aside") : doc.end();
  if (list == doc.end() || !list->is_array()) return r;
  auto text = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto through = base::ParseRFC3339(text(doc, "reported_through"))) {
    r->reported_through_ = *through;
  }
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    RunSetAsideEntry entry{.message_id = text(e, "message_id"),
                           .reason = text(e, "reason"),
                           .created_at = text(e, "created_at")};
    // The blank test comes first so that a blank id never enters ids_; the failed insert then
    // filters out duplicates, keeping the first.
    if (base::IsBlank(entry.message_id) || !r->ids_.insert(entry.message_id).second) continue;
    r->entries_.push_back(std::move(entry));
    if (r->entries_.size() == kMaxSetAside) break;
  }
  return r;
}

bool RunSetAside::Holds(std::string_view message_id, std::string_view created_at) const {
  if (message_id.empty()) return false;
  if (ids_.contains(std::string(message_id))) return true;
  // Without a time only the id can match. With a mark of 10:00, an unlisted mail of 10:00 or
  // earlier counts as reported and one of 10:01 does not.
  if (!reported_through_ || base::IsBlank(created_at)) return false;
  auto t = base::ParseRFC3339(base::TrimSpace(created_at));
  return t && *t <= *reported_through_;
}

base::Result<void> RunSetAside::Add(const std::vector<RunSetAsideEntry>& entries) {
  bool added = false;
  for (const auto& e : entries) {
    // ids_ grows inside the loop, so an id repeated within one batch is also skipped.
    if (e.message_id.empty() || Holds(e.message_id, e.created_at)) continue;
    if (entries_.size() >= kMaxSetAside) {
      // The oldest entry goes; what was listed up to its time was reported.
      if (auto t = base::ParseRFC3339(base::TrimSpace(entries_.front().created_at))) {
        // The mark only moves forward: letting go of an entry of 10:00 and then one of 09:00
        // leaves it at 10:00. An entry whose time cannot be parsed does not move it.
        if (!reported_through_ || *t > *reported_through_) reported_through_ = *t;
      }
      ids_.erase(entries_.front().message_id);
      entries_.erase(entries_.begin());
    }
    entries_.push_back(e);
    ids_.insert(e.message_id);
    added = true;
  }
  if (!added || path_.empty()) return {};
  // The full list is written each time, so a later Add that records something also saves what a
  // failed write left out.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries_) {
    nlohmann::json o = {{"message_id", e.message_id}, {"reason", e.reason}};
    if (!e.created_at.empty()) o["created_at"] = e.created_at;
    list.push_back(std::move(o));
  }
  nlohmann::json doc = {{"version", 1}, {"set_aside", std::move(list)}};
  // Fractions of a second matter here: a mark cut from 10:00:00.5 to 10:00:00 would make that same
  // mail look newer than the mark after a restart.
  if (reported_through_) doc["reported_through"] = base::FormatRFC3339Nano(*reported_through_);
  return base::atomicWriteFileMode(path_, doc.dump(2) + "\n", 0600);
}

}  // namespace vrelcli
