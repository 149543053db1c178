// `vrel workspace migrate-multi-team`: rewrites a directory bound in the old one-team layout
// (team fields at the top of workspace.yaml, the certificate in .vrel/team-cert.pem) into the
// layout of memberships, teams.yaml and team-certs/. Local files only.
//
// The steps are ordered so that a run stopped part-way is finished by running the command
// again: workspace.yaml, whose shape decides whether a migration is needed, is rewritten only
// after the certificate and teams.yaml are in place, and a legacy certificate left behind after
// that is removed by the next run.
#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/setup/commands.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/identity/team_certificate.h"
#include "workspace/coord_workspace_helpers.h"

namespace vrelcli {

using workspace::AbbreviateUserHome;

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kSingleTeamShape =
    "workspace.yaml uses single-team shape. Run `vrel workspace migrate-multi-team`.";

struct migrateOutput {
  std::string status;
  std::string active_team;
  std::string cert_path;
  std::string workspace_path;
  bool legacy_cert_moved = false;
};

std::string legacyCertPath(const std::string& dir) { return vrelconfig::LegacyTeamCertFile(dir); }

base::Result<void> removeLegacyCert(const std::string& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(fmt::format("remove {}: {}", path, ec.message()));
  }
  return {};
}

base::Result<migrateOutput> migrateLegacyWorkspaceToMultiTeam(const std::string& dir,
                                                              const std::string& ws_path) {
  vrelconfig::LegacySingleTeamWorkspace legacy =
      TRY(vrelconfig::LoadLegacySingleTeamWorkspaceFrom(ws_path));
  std::string cert_file = legacyCertPath(dir);
  auto cert = vrelid::LoadTeamCertificate(cert_file);
  if (!cert) {
    return base::Fail(base::Errorf("load legacy team certificate {}: {}", cert_file, cert.error()));
  }
  std::string cert_team(base::TrimSpace(cert->team_id));
  if (cert_team != legacy.team_id) {
    return base::Fail(
        fmt::format("legacy team certificate team_id {} does not match workspace.yaml team_id {}",
                    base::Quote(cert_team), base::Quote(legacy.team_id)));
  }
  std::string joined(base::TrimSpace(cert->issued_at));
  if (joined.empty()) joined = legacy.updated_at;

  std::string cert_path = TRY(vrelconfig::SaveTeamCertificateForTeam(dir, legacy.team_id, *cert));

  vrelconfig::TeamState state;
  state.active_team = legacy.team_id;
  state.memberships.push_back({legacy.team_id, legacy.alias, cert_path, joined, "", ""});
  TRY(vrelconfig::SaveTeamState(dir, state));

  vrelconfig::WorktreeWorkspace ws;
  ws.telvo_url = legacy.telvo_url;
  ws.memberships.push_back(
      {legacy.team_id, legacy.alias, legacy.role_name, legacy.workspace_id, cert_path, joined});
  ws.human_name = legacy.human_name;
  ws.agent_type = legacy.agent_type;
  ws.repo_id = legacy.repo_id;
  ws.canonical_origin = legacy.canonical_origin;
  ws.hostname = legacy.hostname;
  ws.workspace_path = legacy.workspace_path;
  ws.updated_at =
      !legacy.updated_at.empty() ? legacy.updated_at : base::FormatRFC3339(base::SystemNow());
  TRY(vrelconfig::SaveWorktreeWorkspaceTo(ws_path, &ws));

  TRY(removeLegacyCert(cert_file));
  return migrateOutput{"migrated", legacy.team_id, cert_path, ws_path, true};
}

// A legacy certificate still beside a migrated binding is the leftover of a run that stopped
// before its last step. It goes once the same team's certificate is stored under team-certs/.
base::Result<bool> finishLeftoverLegacyCert(const std::string& dir,
                                            const vrelconfig::WorktreeWorkspace& ws) {
  std::string cert_file = legacyCertPath(dir);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(cert_file, ec))) return false;
  auto legacy = vrelid::LoadTeamCertificate(cert_file);
  if (!legacy) return false;
  std::string team(base::TrimSpace(legacy->team_id));
  const vrelconfig::WorktreeMembership* m = ws.Membership(team);
  if (m == nullptr || m->team_id != team) return false;
  if (!vrelconfig::LoadTeamCertificateForTeam(dir, team)) {
    TRY(vrelconfig::SaveTeamCertificateForTeam(dir, team, *legacy));
  }
  TRY(removeLegacyCert(cert_file));
  return true;
}

base::Result<void> runWorkspaceMigrateMultiTeam(App& app) {
  std::string dir = TRY(WorkingDirOr(""));
  auto found = vrelconfig::FindWorktreeWorkspacePath(dir);
  if (!found) {
    return base::Fail(UsageErrorf("current worktree is missing .vrel/workspace.yaml"));
  }
  std::string ws_path = fs::absolute(*found).lexically_normal().string();
  migrateOutput out;
  auto ws = vrelconfig::LoadWorktreeWorkspaceFrom(ws_path);
  if (ws) {
    vrelconfig::TeamState state = TRY(vrelconfig::LoadTeamState(dir));
    out.status = "already_multi_team";
    out.active_team = std::string(base::TrimSpace(state.active_team));
    if (const auto* m = state.ActiveMembership()) {
      out.cert_path = std::string(base::TrimSpace(m->cert_path));
    }
    out.workspace_path = ws_path;
    if (TRY(finishLeftoverLegacyCert(dir, *ws))) {
      out.status = "migrated";
      out.legacy_cert_moved = true;
    }
  } else if (ws.error().Message().find(kSingleTeamShape) != std::string::npos) {
    out = TRY(migrateLegacyWorkspaceToMultiTeam(dir, ws_path));
  } else {
    return base::Fail(ws.error());
  }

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
