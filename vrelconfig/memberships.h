// Team-membership lists as teams.yaml and workspace.yaml both keep them: lookup by team id
// (trimmed, ASCII case ignored), the distinct ids, and the checks every list must pass.
// Works on any membership record with `team_id` and `cert_path` text fields.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "vrelconfig/text_util.h"
#include "vrelid/identity/identifier_types.h"

namespace vrelconfig {

// The membership for `team_id`, or nullptr (also for a blank id).
template <class M>
M* FindMembership(std::vector<M>& memberships, std::string_view team_id) {
  std::string want = Trimmed(team_id);
  if (want.empty()) return nullptr;
  for (M& m : memberships) {
    if (base::EqualFoldASCII(Trimmed(m.team_id), want)) return &m;
  }
  return nullptr;
}

// The distinct non-blank team ids, sorted; of ids that differ only in case the first is kept.
template <class M>
std::vector<std::string> MembershipTeamIDs(const std::vector<M>& memberships) {
  std::vector<std::string> ids;
  for (const M& m : memberships) {
    std::string id = Trimmed(m.team_id);
    if (id.empty()) continue;
    bool dup = std::any_of(ids.begin(), ids.end(),
                           [&](const std::string& have) { return base::EqualFoldASCII(have, id); });
    if (!dup) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Every membership has a team_id and a cert_path, and no team appears twice. `file` names the
// file in the messages ("teams.yaml").
template <class M>
base::Result<void> CheckMemberships(const std::vector<M>& memberships, std::string_view file) {
  std::vector<std::string> seen;
  for (const M& m : memberships) {
    if (m.team_id.empty()) return base::Fail(fmt::format("{} membership is missing team_id", file));
    if (m.cert_path.empty()) {
      return base::Fail(
          base::Errorf("{} membership {} is missing cert_path", file, base::Quote(m.team_id)));
    }
    std::string id = Trimmed(m.team_id);
    // A team id read back names files and goes into requests: only one in its form is used.
    if (auto team = vrelid::TeamID::Parse(id); !team) {
      return base::Fail(base::Errorf("{} membership: {}", file, team.error()));
    }
    for (const std::string& earlier : seen) {
      if (base::EqualFoldASCII(earlier, id)) {
        return base::Fail(
            base::Errorf("{} contains duplicate membership for {}", file, base::Quote(m.team_id)));
      }
    }
    seen.push_back(std::move(id));
  }
  return {};
}

}  // namespace vrelconfig
