// `vrel workspace migrate-multi-team`: rewrites a directory bound in the old one-team layout
// (team fields at the top of workspace.yaml, one legacy certificate file) into the
// layout of memberships, teams.yaml and team-certs/. Local files only.
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/setup/commands.h"
#include "workspace/coord_workspace_helpers.h"
#include "workspace/setup_workspace_migrate.h"

namespace vrelcli {

using workspace::AbbreviateUserHome;

namespace {

using ojson = nlohmann::ordered_json;

base::Result<void> runWorkspaceMigrateMultiTeam(App& app) {
  std::string dir = TRY(WorkingDirOr(""));
  workspace::WorkspaceMigrateOutput out = TRY(workspace::MigrateWorkspaceToMultiTeam(dir));
  ojson j{{"status", out.status}, {"active_team", out.active_team}};
  if (!out.cert_path.empty()) j["cert_path"] = out.cert_path;
  j["workspace_path"] = out.workspace_path;
  j["legacy_cert_moved"] = out.legacy_cert_moved;
  PrintOutput(app, j, [&] {
    std::string text = out.status == "already_multi_team"
                           ? "Workspace already uses the canonical multi-team shape.\n"
                           : "Workspace migrated to the canonical multi-team shape.\n";
    text += fmt::format("Active team: {}\n", out.active_team);
    if (!base::IsBlank(out.cert_path)) text += fmt::format("Certificate: {}\n", out.cert_path);
    text += fmt::format("Workspace:   {}\n", AbbreviateUserHome(out.workspace_path));
    return text;
  });
  return {};
}

}  // namespace

void AddWorkspaceMigrateCommands(Command& root, App& app) {
  auto& workspace = root.GetOrAddCommand("workspace", "Manage repo-local coordination workspaces");
  auto& migrate = workspace.AddCommand(
      "migrate-multi-team",
      "Rewrite a legacy single-team workspace into the canonical multi-team shape");
  migrate.run = [&app](Invocation&) { return runWorkspaceMigrateMultiTeam(app); };
}

}  // namespace vrelcli
