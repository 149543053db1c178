/*
 * Connects the workspace library's role and team-alias steps to a command. Each public function
 * forwards to the library function of the same name, adding what the command has: the app's
 * context, its report output, or a chooser that asks on the terminal. The rules for accepting a
 * role are therefore the library's, and only the way of asking is decided here.
 */
#include "cmd/vrel/coordination/workspace_helpers.h"

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "workspace/coord_workspace_helpers.h"

namespace vrelcli {

namespace {

// The chooser keeps references to the reader and writer, so it must not outlive them; both callers
// hand it straight to a library call.
workspace::RoleChooser promptForRole(LineReader& in, Writer& out) {
  return [&in, &out](const std::vector<std::string>& roles) {
    return PromptIndexedChoice("Role", roles, -1, in, out);
  };
}

}  // namespace

// Needs neither app nor client, because the roles are already in hand; ResolveRole is the form for
// a caller that has only a client.
base::Result<std::string> SelectRoleFromAvailableRoles(std::string_view requested,
                                                       const std::vector<std::string>& roles,
                                                       bool interactive, LineReader& in,
                                                       Writer& out) {
  return workspace::SelectRoleFromAvailableRoles(requested, roles, interactive,
                                                 promptForRole(in, out));
}

base::Result<std::string> ResolveRole(App& app, telvo::Client& client, std::string_view requested,
                                      bool interactive, LineReader& in, Writer& out) {
  return workspace::ResolveRole(app.Ctx(), client, requested, interactive, promptForRole(in, out),
                                app.Report());
}

base::Result<std::set<std::string>> FetchWorkspaceTeamAliases(App& app, telvo::Client& client,
                                                              std::string_view workspace_id) {
  return workspace::FetchWorkspaceTeamAliases(app.Ctx(), client, workspace_id);
}

}  // namespace vrelcli
