// Small steps shared by the workflows that give an agent a seat in a team: workspace roles
// checked against the team's active roles, the aliases already used in the team, and the path
// text of a workspace.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workspace/report.h"

namespace telvo {
class Client;
}

namespace workspace {

// ---- roles ----

// Trimmed, runs of white space joined by one blank, lower-cased; "" for no words.
std::string NormalizeWorkspaceRole(std::string_view role);
// A normalised role of 1 to 50 bytes made of one or two words of [a-z0-9_-].
bool IsValidWorkspaceRole(std::string_view role);
// The role names of the team's active bundle in ascending byte order (its own 15 s limit).
base::Result<std::vector<std::string>> FetchAvailableRoles(const base::Context& ctx,
                                                           telvo::Client& client);

// Asks the user to pick one of the team's roles.
using RoleChooser = std::function<base::Result<std::string>(const std::vector<std::string>& roles)>;

// The team's spelling of the requested role, chosen with `choose` when asked to be interactive
// and nothing was requested.
base::Result<std::string> SelectRoleFromAvailableRoles(std::string_view requested,
                                                       const std::vector<std::string>& roles,
                                                       bool interactive, const RoleChooser& choose);
// The same over the team's roles; a team without roles (or whose roles cannot be read, told as
// a debug line) accepts any role, normalised.
base::Result<std::string> ResolveRole(const base::Context& ctx, telvo::Client& client,
                                      std::string_view requested, bool interactive,
                                      const RoleChooser& choose, Report& report);

// ---- aliases ----

// Every alias of the team's workspaces, trimmed and lower-cased (one page of 200; a larger team
// is refused so that no alias is missed).
base::Result<std::set<std::string>> FetchWorkspaceTeamAliases(const base::Context& ctx,
                                                              telvo::Client& client,
                                                              std::string_view workspace_id);
// One ASCII letter or digit, then at most 63 letters, digits, "_" or "-" (after trimming).
bool IsValidWorkspaceAlias(std::string_view alias);

// ---- paths ----

// The path with the home directory written as "~" ("~/rest" below it), lexically cleaned.
std::string AbbreviateUserHome(std::string_view path);

}  // namespace workspace
