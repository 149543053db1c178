// The local repairs' helpers, exposed for their tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "diagnostics/fix.h"
#include "diagnostics/report.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"

namespace diagnostics {

struct DoctorFileSnapshot {
  std::string digest;  // "sha256:" + lower-case hex of the bytes
  int64_t size = 0;
  int64_t mtime_unix_nano = 0;
};
base::Result<DoctorFileSnapshot> SnapshotLocalFile(const std::string& path);
// The snapshot recorded in the plan's precondition `id`; none when incomplete.
std::optional<DoctorFileSnapshot> SnapshotFromPrecondition(std::string_view id,
                                                           const DoctorFixPlan& plan);
std::string PreconditionDetailString(std::string_view id, std::string_view key,
                                     const DoctorFixPlan& plan);

struct DoctorSelectableReason {
  std::string word;
};
// Whether the certificate a membership's cert_path names under `working_dir` is on disk.
bool MembershipCertificatePresent(std::string_view working_dir, std::string_view cert_path);
// The team id of the binding's one well-formed membership whose certificate is on disk under
// `working_dir`, or why there is none: a membership whose certificate is gone (a team left) is
// never selected.
std::variant<std::string, DoctorSelectableReason> LocalSelectableActiveTeam(
    const vrelconfig::WorktreeWorkspace* ws, std::string_view working_dir);
// teams.yaml repaired with `team` active: every membership of `previous` is kept as it was (a
// team joined with `id team add` is listed there alone), and the binding's memberships whose
// certificate is on disk are added when missing.
vrelconfig::TeamState TeamStateRepairFromWorkspaceMemberships(
    const vrelconfig::WorktreeWorkspace& ws, std::string_view team,
    const vrelconfig::TeamState* previous, std::string_view working_dir);

// teams.yaml rebuilt from what outlives it: the binding's memberships whose certificate is on
// disk, then every certificate in team-certs/ named after its team and issued to this worktree's
// key, with `active` as the active team. `skipped` names the certificates left out and why.
struct RebuiltTeamState {
  vrelconfig::TeamState state;
  std::vector<std::string> skipped;  // "<file> (<why>)"
  // How the active team was chosen when the binding alone does not say; blank otherwise.
  std::string active_note;
};
RebuiltTeamState RebuildTeamStateFromBinding(const vrelconfig::WorktreeWorkspace& ws,
                                             const std::string& working_dir,
                                             std::string_view active);

// The handlers for local.teams.active_team, local.workspace.active_membership,
// local.workspace.telvo_url_syntax and local.identity_yaml.registry_url_syntax.
DoctorFixRegistry BuiltinDoctorFixRegistry();

}  // namespace diagnostics
