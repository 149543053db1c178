// `.vrel/teams.yaml`: the teams of a directory and which of them is active. Read leniently
// (unknown keys ignored) but validated; written whole and atomically.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vrelconfig/workspace.h"

namespace vrelconfig {

struct TeamMembership {
  std::string team_id;  // "name:domain"; required, unique without regard to case
  std::string alias;
  std::string cert_path;  // relative to .vrel/; required
  std::string joined_at;
  std::string registry_url;
  std::string telvo_url;

  bool operator==(const TeamMembership&) const = default;
};

struct TeamState {
  std::string active_team;
  std::vector<TeamMembership> memberships;

  // The first membership whose trimmed team id equals `team_id` (trimmed) without regard to
  // case; nullptr for a blank argument or no match.
  TeamMembership* Membership(std::string_view team_id);
  const TeamMembership* Membership(std::string_view team_id) const;

  // Membership(active_team).
  TeamMembership* ActiveMembership();
  const TeamMembership* ActiveMembership() const;

  // Trimmed, non-blank team ids, one per id without regard to case, in ascending byte order.
  std::vector<std::string> AvailableTeamIDs() const;

  // Inserts `membership` (trimmed), replacing the first one with the same team id in place.
  // A blank active team becomes the new team; a set active team is never changed here.
  void AddMembership(TeamMembership membership);

  // Removes every membership of `team_id`. When the removed team was active, or the active
  // team no longer names a membership, the first remaining membership becomes active; with
  // none left the active team is cleared.
  void RemoveMembership(std::string_view team_id);

  bool operator==(const TeamState&) const = default;
};

// <cleaned dir>/.vrel/teams.yaml.
std::string TeamStatePath(std::string_view dir);

// Loads the team state of the worktree root `dir`. Without `.vrel/teams.yaml` the active team
// that older workspace files kept is migrated into a new teams file, which is written before
// returning. Nothing to migrate gives a not-exist error for the teams file.
base::Result<TeamState> LoadTeamState(std::string_view dir);

struct WorkspaceAndTeamState {
  std::optional<WorktreeWorkspace> workspace;  // absent when the binding could not be loaded
  std::optional<TeamState> team_state;
  std::string root;
};

// The workspace binding of `dir` and the team state of its root. On failure, `partial` (when
// given) receives what was loaded before the failure: nothing when the binding failed, the
// binding and the root when the team state failed.
base::Result<WorkspaceAndTeamState> LoadWorkspaceAndTeamState(
    std::string_view dir, WorkspaceAndTeamState* partial = nullptr);

// Validates a normalised copy and writes it to TeamStatePath(dir) with mode 0600; `dir` is the
// worktree root. The caller's record is not changed.
base::Result<void> SaveTeamState(std::string_view dir, const TeamState& state);

// The workspace binding's membership of the state's active team; nullptr when either record
// is absent or the binding has no such team. To change the membership in place, use
// workspace.Membership(state.active_team).
const WorktreeMembership* ActiveMembershipFor(const WorktreeWorkspace* workspace,
                                              const TeamState* state);

// The YAML form of the record: decoding normalises and validates (a file without a document
// gives an empty state); encoding validates a normalised copy.
base::Result<TeamState> DecodeTeamStateYAML(std::string_view text);
base::Result<std::string> EncodeTeamStateYAML(const TeamState& state);

}  // namespace vrelconfig
