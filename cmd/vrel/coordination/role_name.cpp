// `vrel role-name set [role-name]`: gives this worktree's agent a role of its team's roles
// bundle, at the service and in the worktree's membership entry.
#include "base/strings.h"
#include "base/time.h"
#include "cmd/vrel/coordination/commands.h"
#include "cmd/vrel/coordination/workspace_helpers.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "vrelconfig/fs_util.h"

namespace vrelcli {

namespace {

// The service is changed before the local file: when a later step fails, running the command
// again brings the file in line.
base::Result<void> runRoleNameSet(App& app, const std::vector<std::string>& args) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  std::string requested = args.empty() ? "" : std::string(base::TrimSpace(args[0]));
  bool interactive = requested.empty() && app.is_tty && app.is_tty();
  std::string role = TRY(ResolveRole(app, cs.client, requested, interactive, app.In(), app.Err()));

  std::string dir = TRY(WorkingDirOr(""));
  auto loaded = vrelconfig::LoadWorktreeWorkspaceFromDir(dir);
  if (!loaded) {
    if (vrelconfig::IsNotExist(loaded.error())) {
      return base::Fail(
          UsageErrorf("current worktree is missing .vrel/workspace.yaml; run `vrel init` first"));
    }
    return base::Fail(loaded.error());
  }

  telvo::PatchCurrentWorkspaceRequest req;
  req.role_name = role;
  req.role = role;
  auto patched =
      cs.client.PatchCurrentWorkspace(app.Ctx().WithTimeout(std::chrono::seconds(15)), req);
  if (!patched) return base::Fail(base::Errorf("setting role name: {}", patched.error()));

  auto found = TRY(WorkspaceMembershipForSelection(app, &loaded->workspace, &cs.selection));
  vrelconfig::WorktreeMembership* m =
      found ? loaded->workspace.Membership(found->team_id) : nullptr;
  if (m == nullptr) return base::Fail("workspace is missing selected team membership");

  std::string stored(base::TrimSpace(patched->role_name));
  if (stored.empty()) stored = std::string(base::TrimSpace(patched->role));
  if (stored.empty()) stored = role;
  m->role_name = stored;
  loaded->workspace.updated_at = base::FormatRFC3339(base::SystemNow());
  if (auto saved = vrelconfig::SaveWorktreeWorkspaceTo(loaded->path, &loaded->workspace); !saved) {
    return base::Fail(base::Errorf("write {}: {}", loaded->path, saved.error()));
  }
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
