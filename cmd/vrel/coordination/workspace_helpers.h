// The workspace-seat steps (workspace/coord_workspace_helpers.h) for a command: the app's context
// and --debug output, and its terminal for the role question.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace telvo {
class Client;
}

namespace vrelcli {

class App;
class LineReader;
class Writer;

// The role picked from a numbered list on `out`, the answer read from `in`.
base::Result<std::string> SelectRoleFromAvailableRoles(std::string_view requested,
                                                       const std::vector<std::string>& roles,
                                                       bool interactive, LineReader& in,
                                                       Writer& out);
base::Result<std::string> ResolveRole(App& app, telvo::Client& client, std::string_view requested,
                                      bool interactive, LineReader& in, Writer& out);
base::Result<std::set<std::string>> FetchWorkspaceTeamAliases(App& app, telvo::Client& client,
                                                              std::string_view workspace_id);

}  // namespace vrelcli
