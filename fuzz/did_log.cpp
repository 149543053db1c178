// Audit-log entries as the registry serves them: a key lookup with its log head, or a whole log
// to replay ({"did_vrel": ..., "entries": [...]}). Any document is refused cleanly or checked;
// the seeds are real logs of a fixed identity, so the checks run to their end.
#include "vrelid/identity/did_log.h"

#include <vector>

#include "base/json.h"
#include "fuzz/fuzz_parties.h"
#include "fuzz/fuzz_target.h"
#include "vrelid/encoding/wire_json.h"

VREL_FUZZ_TARGET(did_log) {
  auto j = vrelid::wire::Parse(input);
  if (!j) return;
  base::SysTime now = fuzz::IssueTime() + std::chrono::hours(24);

  if (auto entry = vrelid::DidKeyEvidenceFromJSON(*j)) {
    auto again = vrelid::DidKeyEvidenceFromJSON(vrelid::DidKeyEvidenceToJSON(*entry));
    FUZZ_CHECK(again && *again == *entry, vrelid::wire::Dump(*j));
  }

  if (auto res = vrelid::DidKeyResolutionFromJSON(*j)) {
    (void)vrelid::wire::Dump(vrelid::DidKeyResolutionToJSON(*res));
    auto check = vrelid::VerifyDidKeyResolution(&*res, nullptr, now);
    FUZZ_CHECK(check.error.has_value() == (check.outcome == vrelid::kOutcomeHardError),
               check.outcome);
    if (check.head) {
      // The head just verified is the one cached for the next lookup, which gives the same
      // answer.
      auto same = vrelid::VerifyDidKeyResolution(&*res, &*check.head, now);
      FUZZ_CHECK(same.outcome == vrelid::kOutcomeOKVerified,
                 same.error ? same.error->Message() : same.outcome);
    }
  }

  if (j->is_object() && j->contains("entries") && (*j)["entries"].is_array()) {
    std::vector<vrelid::DidKeyEvidence> entries;
    for (const auto& item : (*j)["entries"]) {
      auto entry = vrelid::DidKeyEvidenceFromJSON(item);
      if (!entry) return;
      entries.push_back(std::move(*entry));
    }
    std::string did_vrel;
    if (auto it = j->find("did_vrel"); it != j->end() && it->is_string()) did_vrel = *it;
    if (auto head = vrelid::VerifyDidLogEntries(did_vrel, entries, now)) {
      FUZZ_CHECK(!entries.empty() && head->seq == entries.back().seq, did_vrel);
    }
  }
}
