/*
 * Reads and changes the team's roles bundle through a client resolved anew for each command.
 * Setting a document and adding a role share one helper that creates a version on a base and then
 * activates it. Adding a role is a read, modify and write cycle: it passes on the id of the
 * version it read, and a 409 starts the cycle again. The remaining changes are single requests
 * that build no bundle here.
 */
#include "workspace/coord_roles.h"

#include <chrono>

#include "base/cli_error.h"
#include "base/strings.h"
#include "telvo/client.h"
#include "telvo/roles_bundle.h"
#include "vrelconfig/workspace.h"
#include "vrelid/http/http_errors.h"

namespace workspace {

namespace {

using clientsetup::ClientSelection;

// Applied to the context, not to each request: in SetTeamRoles one 15 s deadline covers reading
// the active id, creating and activating.
constexpr auto kTeamRolesTimeout = std::chrono::seconds(15);

// Creating and activating are two requests. When the second fails, its error is returned although
// the version has already been created.
base::Result<telvo::CreateTeamRolesResponse> createAndActivateTeamRolesBundle(
    const base::Context& ctx, telvo::Client& client, const telvo::TeamRolesBundle& bundle,
    std::string_view base_id) {
  telvo::CreateTeamRolesRequest req;
  req.bundle = bundle;
  req.base_team_roles_id = std::string(base::TrimSpace(base_id));
  // A blank base means "on top of whatever is active now", so the id is read just before creating.
  // A caller that derived its bundle from a version it read must pass that version's id instead.
  if (req.base_team_roles_id.empty()) {
    telvo::ActiveTeamRolesResponse active = TRY(client.ActiveTeamRoles(ctx, "", "", false));
    req.base_team_roles_id = active.team_roles_id;
  }
  telvo::CreateTeamRolesResponse created = TRY(client.CreateTeamRoles(ctx, req));
  TRY(client.ActivateTeamRoles(ctx, created.team_roles_id));
  return created;
}

// The role name of this directory's own membership, or "" on any failure.
std::string ownRoleName(const clientsetup::SelectionOptions& selection, const ClientSelection& cs) {
  auto dir = clientsetup::WorkingDirOr("");
  if (!dir) return "";
  auto loaded = vrelconfig::LoadWorktreeWorkspaceFromDir(*dir);
  if (!loaded) return "";
  auto m =
      clientsetup::WorkspaceMembershipForSelection(selection, &loaded->workspace, &cs.selection);
  // Two separate cases: the lookup failed, or it succeeded and found no membership.
  if (!m || !m->has_value()) return "";
  return std::string(base::TrimSpace((*m)->role_name));
}

base::Result<ClientSelection> teamClient(const base::Context& ctx,
                                         const clientsetup::SelectionOptions& selection) {
  return clientsetup::ResolveClientSelectionForDir(ctx, selection, "");
}

}  // namespace

base::Result<TeamRolesShown> ShowTeamRoles(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection,
    const std::string& role_name, bool all_roles,
    const std::function<base::Result<void>(std::string_view)>& check_name) {
  ClientSelection cs = TRY(teamClient(ctx, selection));
  std::string name(base::TrimSpace(role_name));
  // Sees the trimmed name as the user gave it, before the fallback, so a name taken from the
  // membership is not checked. An empty function skips the check.
  if (check_name) TRY(check_name(name));
  if (name.empty()) name = ownRoleName(selection, cs);
  // all_roles overrides both a given name and the membership's role. With neither of those the
  // whole bundle is requested as well, since only_selected follows from there being a name to
  // send.
  std::string sent = all_roles ? "" : name;
  bool only_selected = !sent.empty();
  telvo::ActiveTeamRolesResponse r =
      TRY(cs.client.ActiveTeamRoles(ctx.WithTimeout(kTeamRolesTimeout), sent, "", only_selected));
  return TeamRolesShown{std::move(r), sent};
}

base::Result<telvo::ActiveTeamRolesResponse> ActiveTeamRoles(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection) {
  ClientSelection cs = TRY(teamClient(ctx, selection));
  return cs.client.ActiveTeamRoles(ctx.WithTimeout(kTeamRolesTimeout), "", "", false);
}

base::Result<telvo::TeamRolesHistoryResponse> TeamRolesHistory(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection, int limit) {
  ClientSelection cs = TRY(teamClient(ctx, selection));
  return cs.client.TeamRolesHistory(ctx.WithTimeout(kTeamRolesTimeout), limit);
}

base::Result<telvo::CreateTeamRolesResponse> SetTeamRoles(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection,
    const std::string& document) {
  // Parsed first, so a malformed document fails before a client is resolved or a request made.
  telvo::TeamRolesBundle bundle = TRY(telvo::ParseRolesBundle(document));
  ClientSelection cs = TRY(teamClient(ctx, selection));
  return createAndActivateTeamRolesBundle(ctx.WithTimeout(kTeamRolesTimeout), cs.client, bundle,
                                          "");
}

base::Result<TeamRoleAdded> AddTeamRole(const base::Context& command_ctx,
                                        const clientsetup::SelectionOptions& selection,
                                        const std::string& name, const std::string& title,
                                        const std::string& playbook, bool replace) {
  ClientSelection cs = TRY(teamClient(command_ctx, selection));
  // One deadline for all attempts together, so retries cannot stretch the command beyond 15 s per
  // attempt added up.
  base::Context ctx = command_ctx.WithTimeout(kTeamRolesTimeout);
  // The new bundle is the active one plus this role. When another member's change became active
  // first, the service refuses ours (409) rather than drop theirs: the role is added again on top
  // of the bundle now active, a few times before giving up.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    telvo::ActiveTeamRolesResponse active = TRY(cs.client.ActiveTeamRoles(ctx, "", "", false));
    telvo::TeamRolesBundle bundle;
    // Roles and adapters are both carried over because the request holds a complete bundle:
    // whatever is not copied here would be absent from the new version.
    bundle.roles = active.roles;
    bundle.adapters = active.adapters;
    bool replaced = bundle.roles.contains(name);
    if (replaced) {
      // The role as asked for is active already (an earlier run added it): nothing to change.
      const telvo::RoleDefinition& have = bundle.roles.at(name);
      // Both texts must match exactly. This comes before the --replace check, so repeating the
      // same command without --replace succeeds, while a changed title or playbook is refused
      // there.
      if (have.title == title && have.playbook_md == playbook) {
        telvo::CreateTeamRolesResponse same{active.team_roles_id, active.team_id, active.version,
                                            false};
        return TeamRoleAdded{std::move(same), false, true};
      }
    }
    if (replaced && !replace) {
      return base::Fail(base::UsageErrorf("role {} already exists; pass --replace to update it",
                                          base::Quote(name)));
    }
    bundle.roles[name] = telvo::RoleDefinition{title, playbook};
    // The base is the version read at the top of this pass. A blank one would make the helper look
    // up the active id again, pairing a newer base with roles copied from the older version and
    // hiding the conflict the 409 reports.
    auto created = createAndActivateTeamRolesBundle(ctx, cs.client, bundle, active.team_roles_id);
    if (created) return TeamRoleAdded{std::move(*created), replaced};
    // A 409 on attempts 1 to 4 goes round again with a fresh read; on the fifth it is returned.
    // Other errors, including those without an HTTP status, end the loop at once.
    if (attempt == kAttempts || vrelid::HTTPStatusCode(created.error()) != 409) {
      return base::Fail(created.error());
    }
  }
}

// Switches to a version that is named by id; the id is trimmed, and no new version is made on this
// side.
base::Result<telvo::ActivateTeamRolesResponse> ActivateTeamRoles(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection,
    const std::string& team_roles_id) {
  ClientSelection cs = TRY(teamClient(ctx, selection));
  return cs.client.ActivateTeamRoles(ctx.WithTimeout(kTeamRolesTimeout),
                                     base::TrimSpace(team_roles_id));
}

base::Result<telvo::ResetTeamRolesResponse> ResetTeamRoles(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection) {
  ClientSelection cs = TRY(teamClient(ctx, selection));
  return cs.client.ResetTeamRoles(ctx.WithTimeout(kTeamRolesTimeout));
}

base::Result<telvo::DeactivateTeamRolesResponse> DeactivateTeamRoles(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection) {
  ClientSelection cs = TRY(teamClient(ctx, selection));
  return cs.client.DeactivateTeamRoles(ctx.WithTimeout(kTeamRolesTimeout));
}

}  // namespace workspace
