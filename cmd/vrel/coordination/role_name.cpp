// `vrel role-name set [role-name]`: gives this worktree's agent a role of its team's roles
// bundle (workspace/coord_role_name.h); asks which one on a terminal when none is given.
#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/vrel/coordination/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "workspace/coord_role_name.h"

namespace vrelcli {

namespace {

base::Result<void> runRoleNameSet(App& app, const std::vector<std::string>& args) {
  workspace::RoleNameOptions o;
  o.requested = args.empty() ? "" : std::string(base::TrimSpace(args[0]));
  o.interactive = o.requested.empty() && app.is_tty && app.is_tty();
  o.choose = [&app](const std::vector<std::string>& roles) {
    return PromptIndexedChoice("Role", roles, -1, app.In(), app.Err());
  };
  std::string stored =
      TRY(workspace::SetWorkspaceRoleName(app.Ctx(), SelectionOptionsOf(app), o, app.Report()));
  app.Out().Write(fmt::format("Role name set to {}\n", SafeTerminalLine(stored)));
  return {};
}

}  // namespace

void AddRoleNameCommands(Command& root, App& app) {
  auto& group = root.AddCommand("role-name", "Manage the current workspace role name");
  group.group_id = "coordination";
  auto& set = group.AddCommand("set [role-name]", "Set the current workspace role name");
  set.args = MaximumNArgs(1);
  set.run = [&app](Invocation& inv) { return runRoleNameSet(app, inv.args); };
}

}  // namespace vrelcli
