/*
 * Keeps a local copy of a did:vrel's key log in the worktree state directory, and the entry of a
 * key rotation in a rotation directory. KeepIdentityLog fills the copy from the registry, and
 * KeepPendingRotationEntry extends it with the saved entry. A log is verified as a whole before it
 * is written and again after it is read, while a lone entry is verified only once joined to a log.
 * The loaders answer every failure with no value, so callers see an unusable file as an absent
 * one.
 */
#include "workspace/identity_log_keep.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelconfig/layout.h"
#include "vrelid/encoding/wire_json.h"

namespace workspace {

namespace {

// A kept log is a few entries per rotation; this is far above any real one.
constexpr size_t kMaxKeptLogBytes = size_t{1} << 20;

}  // namespace

namespace {

// Does no checking, so the caller must have verified the entries. The did is stored with them so
// that LoadKeptIdentityLog can turn down another identity's log; it is compared exactly there,
// hence written trimmed.
base::Result<void> writeKeptLog(std::string_view dir, std::string_view did_vrel,
                                const std::vector<vrelid::DidKeyEvidence>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) list.push_back(vrelid::DidKeyEvidenceToJSON(e));
  nlohmann::json doc{{"did_vrel", std::string(did_vrel)}, {"entries", std::move(list)}};
  return base::atomicWriteFileMode(KeptIdentityLogPath(dir), doc.dump(2) + "\n", 0600);
}

}  // namespace

std::string KeptIdentityLogPath(std::string_view dir) {
  return (std::filesystem::path(vrelconfig::WorktreeStateDir(dir)) / "did-log.json").string();
}

// The file is written only after fetch, verification and key check have passed, so a failure
// before that leaves an earlier copy untouched.
base::Result<void> KeepIdentityLog(const base::Context& ctx, vrelid::RegistryClient& registry,
                                   std::string_view registry_url, std::string_view dir,
                                   std::string_view did_vrel_in, std::string_view current_did_key) {
  std::string did_vrel = base::Trimmed(did_vrel_in);
  auto entries = registry.GetDIDLog(ctx, registry_url, did_vrel);
  if (!entries)
    return base::Fail(base::Errorf("read the log of {}: {}", did_vrel, entries.error()));
  auto head = vrelid::VerifyDidLogEntries(did_vrel, *entries, base::SystemNow());
  if (!head) {
    return base::Fail(base::Errorf("the log of {} does not verify: {}", did_vrel, head.error()));
  }
  // A log can verify and still end at another key, for example after a rotation made elsewhere;
  // keeping it would pair this directory's key with a log that does not lead to it.
  if (head->current_did_key != base::Trimmed(current_did_key)) {
    return base::Fail(fmt::format("the log of {} ends at {}, not at this directory's key {}",
                                  did_vrel, head->current_did_key, current_did_key));
  }
  return writeKeptLog(dir, did_vrel, *entries);
}

// `did_vrel` is compared as given, without trimming. An empty entry list counts as no log.
std::optional<std::vector<vrelid::DidKeyEvidence>> LoadKeptIdentityLog(std::string_view dir,
                                                                       std::string_view did_vrel) {
  auto text = base::ReadRegularFile(KeptIdentityLogPath(dir), kMaxKeptLogBytes);
  if (!text) return std::nullopt;
  auto doc = vrelid::wire::Parse(*text);
  if (!doc || !doc->is_object() || vrelid::wire::TextOr(*doc, "did_vrel") != did_vrel) {
    return std::nullopt;
  }
  auto list = doc->find("entries");
  if (list == doc->end() || !list->is_array() || list->empty()) return std::nullopt;
  std::vector<vrelid::DidKeyEvidence> entries;
  for (const auto& item : *list) {
    auto e = vrelid::DidKeyEvidenceFromJSON(item);
    // One undecodable entry rejects the whole log, since leaving it out would break the chain of
    // hashes.
    if (!e) return std::nullopt;
    entries.push_back(*std::move(e));
  }
  if (!vrelid::VerifyDidLogEntries(did_vrel, entries, base::SystemNow())) return std::nullopt;
  return entries;
}

// For "did:vrel:abc" the file is pending/did-vrel-abc.entry.json. Slashes would otherwise split
// the name into directories, and a colon is not allowed in Windows file names. There is one file
// for each identity, so a later save replaces the earlier entry.
std::string PendingRotationEntryPath(std::string_view rotation_dir, std::string_view did_vrel) {
  std::string base = base::Trimmed(did_vrel);
  for (char& c : base) {
    if (c == ':' || c == '/' || c == '\\') c = '-';
  }
  return (std::filesystem::path(rotation_dir) / "pending" / (base + ".entry.json")).string();
}

base::Result<void> SavePendingRotationEntry(std::string_view rotation_dir,
                                            std::string_view did_vrel,
                                            const vrelid::DidKeyEvidence& entry) {
  return base::atomicWriteFileMode(PendingRotationEntryPath(rotation_dir, did_vrel),
                                   vrelid::DidKeyEvidenceToJSON(entry).dump(2) + "\n", 0600);
}

// Only decodes the entry; ContinuedIdentityLog checks whether it fits a log.
std::optional<vrelid::DidKeyEvidence> LoadPendingRotationEntry(std::string_view rotation_dir,
                                                               std::string_view did_vrel) {
  auto text =
      base::ReadRegularFile(PendingRotationEntryPath(rotation_dir, did_vrel), kMaxKeptLogBytes);
  if (!text) return std::nullopt;
  auto doc = vrelid::wire::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto e = vrelid::DidKeyEvidenceFromJSON(*doc);
  if (!e) return std::nullopt;
  return *std::move(e);
}

// The entry must name the hash of the log's last entry as its predecessor. A log ending at hash H2
// takes an entry whose prev_entry_hash is H2 and refuses one that names H1. The extended log is
// then verified from the start.
std::optional<std::vector<vrelid::DidKeyEvidence>> ContinuedIdentityLog(
    std::vector<vrelid::DidKeyEvidence> log, const vrelid::DidKeyEvidence& entry,
    std::string_view did_vrel) {
  if (log.empty() ||
      base::Trimmed(entry.prev_entry_hash.value_or("")) != base::Trimmed(log.back().entry_hash)) {
    return std::nullopt;
  }
  log.push_back(entry);
  if (!vrelid::VerifyDidLogEntries(did_vrel, log, base::SystemNow())) return std::nullopt;
  return log;
}

// Succeeds without writing when the entry or the log is unusable or the two do not join. That
// makes a repeat harmless: after the first run the log ends at the entry itself, whose
// prev_entry_hash no longer matches the end. Only a failed write is an error.
base::Result<void> KeepPendingRotationEntry(std::string_view dir, std::string_view rotation_dir,
                                            std::string_view did_vrel_in) {
  std::string did_vrel = base::Trimmed(did_vrel_in);
  auto entry = LoadPendingRotationEntry(rotation_dir, did_vrel);
  auto kept = LoadKeptIdentityLog(dir, did_vrel);
  if (!entry || !kept) return {};
  auto continued = ContinuedIdentityLog(*std::move(kept), *entry, did_vrel);
  if (!continued) return {};
  return writeKeptLog(dir, did_vrel, *continued);
}

}  // namespace workspace
