/*
 * Loads, validates, migrates and saves .vrel/teams.yaml, and edits the memberships held in a
 * TeamState. Decoding and encoding both run normalize before validate, so entries that carry
 * nothing are gone before the checks. LoadTeamState reads through a process-wide cache of parsed
 * files, and SaveTeamState forgets the cached entry before it writes. If the file does not exist,
 * the load turns to migrateFromWorkspace, which builds the state from workspace.yaml and saves it.
 * LoadWorkspaceAndTeamState needs the workspace binding first, because its root decides where
 * teams.yaml is looked for.
 */
#include "vrelconfig/team_state.h"

#include <errno.h>

#include <algorithm>

#include "base/fs.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/memberships.h"
#include "vrelconfig/parsed_file.h"
#include "vrelconfig/runtime_tracking.h"
#include "vrelconfig/text_util.h"
#include "vrelconfig/yaml_doc.h"
#include "vrelid/encoding/atomic_file.h"

namespace vrelconfig {
namespace {

// Lists every text field of TeamMembership. A new field has to be added here as well as in
// decodeTeamMembership and EncodeTeamStateYAML, or it is left untrimmed, unread or unsaved.
void trimMembership(TeamMembership& m) {
  for (std::string* f :
       {&m.team_id, &m.alias, &m.cert_path, &m.joined_at, &m.registry_url, &m.telvo_url}) {
    *f = Trimmed(*f);
  }
}

// Trims everything and drops empty entries but keeps the order, which matters because
// RemoveMembership picks the first entry as the new active team. Duplicates are left for validate
// to report.
void normalize(TeamState& s) {
  s.active_team = Trimmed(s.active_team);
  std::vector<TeamMembership> kept;
  for (TeamMembership m : s.memberships) {
    // Trimming comes first so that a field of blanks counts as empty in the test below.
    trimMembership(m);
    // The URLs alone do not make a membership.
    if (m.team_id.empty() && m.cert_path.empty() && m.alias.empty() && m.joined_at.empty()) {
      continue;
    }
    kept.push_back(std::move(m));
  }
  s.memberships = std::move(kept);
}

// The order of the checks decides which message a state with several faults gives: without
// memberships, a missing active_team is not mentioned.
base::Result<void> validate(const TeamState& s) {
  if (s.memberships.empty()) return base::Fail("teams.yaml must contain at least one membership");
  if (base::IsBlank(s.active_team)) return base::Fail("teams.yaml is missing active_team");
  TRY(CheckMemberships(s.memberships, "teams.yaml"));
  // The lookup ignores case, so active_team "A:b" is accepted for a membership "a:b" and keeps its
  // own spelling.
  if (s.Membership(s.active_team) == nullptr) {
    return base::Fail(base::Errorf("teams.yaml active_team {} is not present in memberships",
                                   base::Quote(s.active_team)));
  }
  return {};
}

// Absent keys leave their fields empty; the required ones are reported later by validate, not
// here.
base::Result<TeamMembership> decodeTeamMembership(const YAML::Node& node) {
  TeamMembership m;
  TRY(yamldoc::DecodeTextFields(node, "TeamMembership",
                                {{"team_id", &m.team_id},
                                 {"alias", &m.alias},
                                 {"cert_path", &m.cert_path},
                                 {"joined_at", &m.joined_at},
                                 {"registry_url", &m.registry_url},
                                 {"telvo_url", &m.telvo_url}}));
  return m;
}

// The active team that workspace files kept before teams.yaml existed, read without the
// strict key checks.
base::Result<std::string> legacyActiveTeam(const std::string& workspace_path) {
  std::string data = TRY(base::ReadFile(workspace_path));
  YAML::Node node = TRY(yamldoc::Parse(data));
  std::string active;
  TRY(yamldoc::DecodeTextFields(node, "WorktreeWorkspace", {{"active_team", &active}}));
  return Trimmed(active);
}

// Builds the first teams.yaml from the workspace file's memberships and its legacy active_team. A
// missing workspace file or a blank active_team means there is nothing to migrate.
base::Result<TeamState> migrateFromWorkspace(std::string_view dir) {
  const std::string workspace_path = WorkspaceFile(dir);
  // Names the teams file, not the workspace file, so that callers of LoadTeamState see one
  // not-exist error whichever part was missing.
  auto notExist = [&] {
    return base::Fail(base::PathErrorOf("load teams state", TeamStatePath(dir), ENOENT));
  };
  // The strict load goes first, so a workspace file it rejects is reported as such and nothing is
  // migrated from it.
  auto workspace = LoadWorktreeWorkspaceFrom(workspace_path);
  if (!workspace) {
    if (base::IsNotExist(workspace.error())) return notExist();
    return base::Fail(workspace.error());
  }
  std::string active = TRY(legacyActiveTeam(workspace_path));
  if (active.empty()) return notExist();
  if (workspace->Membership(active) == nullptr) {
    return base::Fail(base::Errorf(
        "workspace.yaml legacy active_team {} is not present in memberships", base::Quote(active)));
  }
  TeamState state;
  state.active_team = active;
  // Only the fields both records share are copied. The URLs start empty, as the workspace file
  // does not hold them per membership.
  for (const WorktreeMembership& m : workspace->memberships) {
    state.memberships.push_back(TeamMembership{
        .team_id = Trimmed(m.team_id),
        .alias = Trimmed(m.alias),
        .cert_path = Trimmed(m.cert_path),
        .joined_at = Trimmed(m.joined_at),
        .registry_url = {},
        .telvo_url = {},
    });
  }
  normalize(state);
  // Saving also validates, so a membership without cert_path fails the migration. Once the file is
  // written, later loads find it and do not migrate again.
  TRY(SaveTeamState(dir, state));
  return state;
}

}  // namespace

// The pointer leads into the memberships vector, so adding or removing a membership can invalidate
// it.
TeamMembership* TeamState::Membership(std::string_view team_id) {
  return FindMembership(memberships, team_id);
}

const TeamMembership* TeamState::Membership(std::string_view team_id) const {
  // The cast lets both overloads share one search; the result is handed out as const again.
  return const_cast<TeamState*>(this)->Membership(team_id);
}

TeamMembership* TeamState::ActiveMembership() { return Membership(active_team); }

const TeamMembership* TeamState::ActiveMembership() const { return Membership(active_team); }

std::vector<std::string> TeamState::AvailableTeamIDs() const {
  return MembershipTeamIDs(memberships);
}

void TeamState::AddMembership(TeamMembership membership) {
  trimMembership(membership);
  if (membership.team_id.empty()) return;
  // The old entry is replaced whole, not merged: an empty alias in the new one clears the old
  // alias.
  if (TeamMembership* existing = Membership(membership.team_id)) {
    *existing = membership;
  } else {
    memberships.push_back(membership);
  }
  if (base::IsBlank(active_team)) active_team = membership.team_id;
}

void TeamState::RemoveMembership(std::string_view team_id) {
  // Taken as a copy because team_id may view a string inside this very state, which the code below
  // erases or reassigns.
  std::string target = Trimmed(team_id);
  if (target.empty() || memberships.empty()) return;
  const bool was_active = base::EqualFoldASCII(Trimmed(active_team), target);
  std::erase_if(memberships, [&](const TeamMembership& m) {
    return base::EqualFoldASCII(Trimmed(m.team_id), target);
  });
  if (memberships.empty()) {
    active_team.clear();
    return;
  }
  // The second condition also repairs an active team that named no membership before the call,
  // even if nothing was erased.
  if (was_active || Membership(active_team) == nullptr) {
    active_team = Trimmed(memberships.front().team_id);
  }
}

std::string TeamStatePath(std::string_view dir) { return TeamsFile(dir); }

base::Result<TeamState> DecodeTeamStateYAML(std::string_view text) {
  YAML::Node node = TRY(yamldoc::Parse(text));
  // Returns before validate, which would reject a state without memberships. SaveTeamState does
  // not accept such a state.
  if (node.IsNull()) return TeamState{};
  TeamState state;
  TRY(yamldoc::DecodeTextFields(node, "TeamState", {{"active_team", &state.active_team}}));
  for (const auto& entry : node) {
    if (yamldoc::KeyText(entry.first) != "memberships") continue;
    const YAML::Node& list = entry.second;
    // "memberships:" without a value adds nothing here, and validate then reports that there are
    // no memberships.
    if (list.IsNull()) continue;
    if (!list.IsSequence()) return base::Fail(yamldoc::KindError(list, "[]TeamMembership"));
    for (const auto& item : list) state.memberships.push_back(TRY(decodeTeamMembership(item)));
  }
  normalize(state);
  TRY(validate(state));
  return state;
}

base::Result<std::string> EncodeTeamStateYAML(const TeamState& state) {
  TeamState s = state;
  normalize(s);
  TRY(validate(s));
  yamldoc::Value doc = yamldoc::Value::Map();
  doc.Set("active_team", s.active_team);
  yamldoc::Value list = yamldoc::Value::Seq();
  for (const TeamMembership& m : s.memberships) {
    yamldoc::Value item = yamldoc::Value::Map();
    // team_id and cert_path are required and so written unconditionally; the optional keys are
    // left out when empty. The order of these calls is the key order in the file.
    item.Set("team_id", m.team_id);
    item.SetIfNotEmpty("alias", m.alias);
    item.Set("cert_path", m.cert_path);
    item.SetIfNotEmpty("joined_at", m.joined_at);
    item.SetIfNotEmpty("registry_url", m.registry_url);
    item.SetIfNotEmpty("telvo_url", m.telvo_url);
    list.Push(std::move(item));
  }
  doc.Set("memberships", std::move(list));
  return doc.Encode();
}

namespace {
ParsedFileCache<TeamState>& teamStateFiles() {
  // Built on first use and never deleted, so no destructor runs at exit while other code might
  // still use the cache.
  static auto* cache = new ParsedFileCache<TeamState>();  // used until exit
  return *cache;
}
}  // namespace

base::Result<TeamState> LoadTeamState(std::string_view dir) {
  // Comes before both the read and the migration, since the migration writes into the directory.
  TRY(EnsureRuntimeStateOwned(dir));
  auto state = teamStateFiles().Load(TeamStatePath(dir), DecodeTeamStateYAML);
  // Only a missing file leads to migration. A teams.yaml that is malformed or fails validation
  // returns its error and is not replaced.
  if (!state && base::IsNotExist(state.error())) return migrateFromWorkspace(dir);
  return state;
}

base::Result<WorkspaceAndTeamState> LoadWorkspaceAndTeamState(std::string_view dir,
                                                              WorkspaceAndTeamState* partial) {
  WorkspaceAndTeamState out;
  auto loaded = LoadWorktreeWorkspaceFromDir(dir);
  if (!loaded) {
    if (partial != nullptr) *partial = out;
    return base::Fail(loaded.error());
  }
  out.workspace = std::move(loaded->workspace);
  out.root = WorktreeRootFromWorkspacePath(loaded->path);
  // Without a root from the workspace path, the trimmed directory the caller gave is used.
  if (out.root.empty()) out.root = Trimmed(dir);
  auto state = LoadTeamState(out.root);
  if (!state) {
    if (partial != nullptr) *partial = out;
    return base::Fail(state.error());
  }
  out.team_state = std::move(*state);
  // Filled on success too, with a copy of the full result.
  if (partial != nullptr) *partial = out;
  return out;
}

base::Result<void> SaveTeamState(std::string_view dir, const TeamState& state) {
  // Encoding comes first: an invalid state returns here, with the cache and the file untouched.
  std::string text = TRY(EncodeTeamStateYAML(state));
  // Done before the write, so that the next load does not get the old state from the cache.
  teamStateFiles().Forget(TeamStatePath(dir));
  return vrelid::atomicWriteFileMode(TeamStatePath(dir), WithOneNewline(text), 0600);
}

const WorktreeMembership* ActiveMembershipFor(const WorktreeWorkspace* workspace,
                                              const TeamState* state) {
  if (workspace == nullptr || state == nullptr) return nullptr;
  // The result points into `workspace` and lives no longer than it does. The id is trimmed because
  // a state built in memory need not be normalised.
  return workspace->Membership(Trimmed(state->active_team));
}

}  // namespace vrelconfig
