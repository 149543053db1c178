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

std::string KeptIdentityLogPath(std::string_view dir) {
  return (std::filesystem::path(vrelconfig::WorktreeStateDir(dir)) / "did-log.json").string();
}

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
  if (head->current_did_key != base::Trimmed(current_did_key)) {
    return base::Fail(fmt::format("the log of {} ends at {}, not at this directory's key {}",
                                  did_vrel, head->current_did_key, current_did_key));
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : *entries) list.push_back(vrelid::DidKeyEvidenceToJSON(e));
  nlohmann::json doc{{"did_vrel", did_vrel}, {"entries", std::move(list)}};
  return base::atomicWriteFileMode(KeptIdentityLogPath(dir), doc.dump(2) + "\n", 0600);
}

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
    if (!e) return std::nullopt;
    entries.push_back(*std::move(e));
  }
  if (!vrelid::VerifyDidLogEntries(did_vrel, entries, base::SystemNow())) return std::nullopt;
  return entries;
}

}  // namespace workspace
