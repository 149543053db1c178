/*
 * Keeps one JSON document on disk that maps each key to the furthest log head seen for it. Loading
 * and recording share readHeads for the document and headOf for a single entry. Loading takes no
 * lock and turns a read failure into a miss, while recording passes the failure on and leaves the
 * file as it was.
 */
#include "vrelid/identity/log_head_store.h"

#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/file_lock.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/json.h"

namespace vrelid {

namespace {

using json = nlohmann::json;

// The file holds one small object per identity met; a few MiB is far beyond any real use.
constexpr size_t kMaxHeadFileBytes = size_t{4} << 20;

base::Result<json> readHeads(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxHeadFileBytes);
  if (!text) {
    // A file that is not there yet counts as an empty map, so the first record can create it.
    if (base::IsNotExist(text.error())) return json::object();
    return base::Fail(text.error());
  }
  // With exceptions off, malformed text gives a discarded value, which the is_object test then
  // refuses.
  json doc = json::parse(*text, nullptr, false, true);
  if (!doc.is_object() || !doc.contains("heads") || !doc["heads"].is_object()) {
    return base::Fail(base::Error::New(path + ": not a log head record"));
  }
  return std::move(doc["heads"]);
}

std::optional<VerifiedLogHead> headOf(const json& heads, std::string_view key) {
  auto it = heads.find(std::string(key));
  if (it == heads.end() || !it->is_object()) return std::nullopt;
  const json& h = *it;
  auto seq = h.find("seq");
  auto hash = h.find("entry_hash");
  // An entry lacking an integer seq or a string entry_hash counts as absent, so the next record
  // replaces it. The other two members may be missing and then stay empty.
  if (seq == h.end() || !seq->is_number_integer() || hash == h.end() || !hash->is_string()) {
    return std::nullopt;
  }
  VerifiedLogHead out;
  out.seq = seq->get<int64_t>();
  out.entry_hash = hash->get<std::string>();
  if (auto s = h.find("state_hash"); s != h.end() && s->is_string()) {
    out.state_hash = s->get<std::string>();
  }
  if (auto k = h.find("current_did_key"); k != h.end() && k->is_string()) {
    out.current_did_key = k->get<std::string>();
  }
  return out;
}

}  // namespace

std::optional<VerifiedLogHead> LoadSeenLogHead(const std::string& path, std::string_view key) {
  if (path.empty()) return std::nullopt;
  auto heads = readHeads(path);
  if (!heads) return std::nullopt;
  return headOf(*heads, key);
}

base::Result<void> RecordSeenLogHead(const std::string& path, std::string_view key,
                                     const VerifiedLogHead& head) {
  if (path.empty()) return {};
  base::FileLock lock = TRY(base::LockExclusive(path + ".lock"));
  json heads = TRY(readHeads(path));
  // With seq 2 on file, a head at 1 or 2 returns success without writing, and 3 replaces the
  // entry.
  if (auto seen = headOf(heads, key); seen && seen->seq >= head.seq) return {};
  heads[std::string(key)] = json{{"seq", head.seq},
                                 {"entry_hash", head.entry_hash},
                                 {"state_hash", head.state_hash},
                                 {"current_did_key", head.current_did_key}};
  json doc{{"heads", std::move(heads)}};
  return base::atomicWriteFileMode(path, doc.dump(2) + "\n", 0600);
}

}  // namespace vrelid
