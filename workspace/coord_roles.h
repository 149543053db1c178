// The team's versioned roles bundle: reading it, its history, and changes, each of which creates
// a new version on top of the active one and activates it (`vrel roles`).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/selection.h"
#include "telvo/team_config.h"

namespace workspace {

struct TeamRolesShown {
  telvo::ActiveTeamRolesResponse roles;
  std::string role_name;  // the role asked for ("" for all)
};

// The active bundle with the role asked for (trimmed, then passed to `check_name`), else this
// directory's own membership role, unless all roles are asked for.
base::Result<TeamRolesShown> ShowTeamRoles(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection,
    const std::string& role_name, bool all_roles,
    const std::function<base::Result<void>(std::string_view)>& check_name);

base::Result<telvo::ActiveTeamRolesResponse> ActiveTeamRoles(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection);

base::Result<telvo::TeamRolesHistoryResponse> TeamRolesHistory(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection, int limit);

// A new bundle from its JSON document, activated.
base::Result<telvo::CreateTeamRolesResponse> SetTeamRoles(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection,
    const std::string& document);

struct TeamRoleAdded {
  telvo::CreateTeamRolesResponse created;
  bool replaced = false;
  // The role was active with this title and playbook already; no new version was made.
  bool unchanged = false;
};
// The active bundle with one role added (or, with `replace`, updated), as a new active version.
base::Result<TeamRoleAdded> AddTeamRole(const base::Context& ctx,
                                        const clientsetup::SelectionOptions& selection,
                                        const std::string& name, const std::string& title,
                                        const std::string& playbook, bool replace);

base::Result<telvo::ActivateTeamRolesResponse> ActivateTeamRoles(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection,
    const std::string& team_roles_id);
base::Result<telvo::ResetTeamRolesResponse> ResetTeamRoles(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection);
base::Result<telvo::DeactivateTeamRolesResponse> DeactivateTeamRoles(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection);

}  // namespace workspace
