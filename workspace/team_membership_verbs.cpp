/*
 * Switches, lists and leaves the teams a directory belongs to, working on its stored team state
 * and its worktree binding. Each public function first loads the state and gives up if that fails.
 * Switching and leaving change the loaded copy, save it, then pass the change on to the binding;
 * listing saves nothing. A team can be active without being usable here, which is reported as a
 * warning in a successful result, not as an error.
 */
#include "workspace/team_membership_verbs.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/cli_error.h"
#include "base/strings.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "workspace/membership.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;

base::Error notPresent(std::string_view team_id, const vrelconfig::TeamState& state) {
  return base::UsageErrorf("team {} is not present in local team memberships; available: {}",
                           base::Quote(team_id), base::Join(state.AvailableTeamIDs(), ", "));
}

// Whether commands can use `team_id` as the active team of `dir`: the worktree binding lists it
// (connected by `vrel init`) and its certificate is on disk. Unknown (no readable binding)
// counts as usable: nothing more is known to say.
bool usableHere(std::string_view dir, const vrelconfig::TeamState& state,
                std::string_view team_id) {
  auto ws = vrelconfig::LoadWorktreeWorkspaceFromDir(dir);
  if (!ws) return true;
  // A team joined but never connected stops here: in the tests b is in the team state but not in
  // the binding, so it is unusable even with its certificate on disk.
  if (ws->workspace.Membership(team_id) == nullptr) return false;
  const vrelconfig::TeamMembership* m = state.Membership(team_id);
  if (m == nullptr) return false;
  auto file = vrelconfig::TeamCertificateFile(dir, base::Trimmed(m->cert_path));
  std::error_code ec;
  // With the error_code overload a file system error does not throw; it counts as no certificate,
  // as does a path that could not be resolved.
  return file && fs::is_regular_file(*file, ec);
}

std::string notUsableWarning(std::string_view dir, const vrelconfig::TeamState& state,
                             std::string_view team_id) {
  if (base::IsBlank(team_id) || usableHere(dir, state, team_id)) return "";
  return fmt::format(
      "team {} is not connected in this directory yet; run `vrel init` here to connect it",
      base::Quote(team_id));
}

}  // namespace

base::Result<TeamSwitchResult> SwitchActiveTeam(std::string_view dir, std::string_view team_id_in) {
  vrelconfig::TeamState state = TRY(RequireTeamStateForMembership(dir));
  std::string team_id = base::Trimmed(team_id_in);
  const vrelconfig::TeamMembership* m = state.Membership(team_id);
  if (m == nullptr) return base::Fail(notPresent(team_id, state));
  std::string active = base::Trimmed(state.active_team);
  if (base::EqualFoldASCII(active, team_id)) {
    // Nothing is saved on this path, but the warning is still worked out: the active team may lack
    // its connection or certificate.
    return TeamSwitchResult{"already_active", active, notUsableWarning(dir, state, active)};
  }
  // The stored spelling: on a case-sensitive file system the certificate file and every later
  // lookup by the active team use it.
  active = base::Trimmed(m->team_id);
  state.active_team = active;
  TRY(vrelconfig::SaveTeamState(dir, state));
  TRY(RecordChosenTeamInBinding(dir, active));
  return TeamSwitchResult{"switched", active, notUsableWarning(dir, state, active)};
}

base::Result<TeamList> ListTeamMemberships(std::string_view dir) {
  vrelconfig::TeamState state = TRY(RequireTeamStateForMembership(dir));
  TeamList out;
  out.active_team = base::Trimmed(state.active_team);
  for (const auto& m : state.memberships) {
    TeamListEntry e;
    e.team_id = base::Trimmed(m.team_id);
    e.alias = base::Trimmed(m.alias);
    e.active = base::EqualFoldASCII(e.team_id, out.active_team);
    // The certificate file is named after the id, so the id is checked first. A rejected id or a
    // certificate that fails to load leaves the scope and issue time blank, and the entry is still
    // listed.
    if (CheckTeamIDForPath(e.team_id)) {
      if (auto cert = vrelconfig::LoadTeamCertificateForTeam(dir, e.team_id)) {
        e.identity_scope = CertificateIdentityScope(*cert);
        e.issued_at = base::Trimmed(cert->issued_at);
      }
    }
    out.memberships.push_back(std::move(e));
  }
  return out;
}

base::Result<TeamLeaveResult> LeaveTeam(std::string_view dir, std::string_view team_id_in) {
  vrelconfig::TeamState state = TRY(RequireTeamStateForMembership(dir));
  std::string team_id = base::Trimmed(team_id_in);
  const vrelconfig::TeamMembership* m = state.Membership(team_id);
  if (m == nullptr) return base::Fail(notPresent(team_id, state));
  if (state.memberships.size() == 1) {
    return base::Fail(
        base::UsageErrorf("cannot leave the only team; remove the workspace instead"));
  }
  // The certificate file is named after the stored spelling of the team id.
  std::string stored = base::Trimmed(m->team_id);
  // Read before the removal, because the code below expects active_team to name a remaining team
  // by then.
  bool was_active = base::EqualFoldASCII(base::Trimmed(state.active_team), stored);
  state.RemoveMembership(stored);
  // The next active team is one that works here when there is one.
  if (was_active && !usableHere(dir, state, state.active_team)) {
    // Takes the first usable team in stored order. With a, b and c joined and b not connected,
    // leaving a passes over b and picks c. If none qualifies, active_team stays as the removal
    // left it and the result carries a warning.
    for (const auto& other : state.memberships) {
      if (usableHere(dir, state, other.team_id)) {
        state.active_team = base::Trimmed(other.team_id);
        break;
      }
    }
  }
  // The certificate is deleted last, so a failed save returns with the file still in place.
  TRY(vrelconfig::SaveTeamState(dir, state));
  TRY(RecordLeftTeamInBinding(dir, stored, was_active ? std::string(state.active_team) : ""));
  if (CheckTeamIDForPath(stored)) {
    std::error_code ec;
    fs::remove(vrelconfig::TeamCertificatePath(dir, stored), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(
          fmt::format("remove {}: {}", vrelconfig::TeamCertificatePath(dir, stored), ec.message()));
    }
  }
  std::string active = base::Trimmed(state.active_team);
  return TeamLeaveResult{team_id, active, notUsableWarning(dir, state, active)};
}

}  // namespace workspace
