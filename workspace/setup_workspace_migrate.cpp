/*
 * Moves a directory from the single-team layout to the multi-team one, or reports that it is there
 * already. Loading workspace.yaml in the new shape makes the choice: success leads to a check for
 * a leftover legacy certificate, the single-team error leads to the full rewrite, and any other
 * error is returned. Both routes store the certificate under its team before they delete the
 * legacy file.
 */
#include "workspace/setup_workspace_migrate.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/cli_error.h"
#include "base/strings.h"
#include "base/time.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/identity/team_certificate.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;

// Matched as a substring of the workspace loader's error, the one sign that separates an old
// layout from a broken file. If the loader's wording changes without this text, old workspaces get
// the load error instead of a migration.
constexpr std::string_view kSingleTeamShape =
    "workspace.yaml uses single-team shape. Run `vrel workspace migrate-multi-team`.";

std::string legacyCertPath(const std::string& dir) { return vrelconfig::LegacyTeamCertFile(dir); }

base::Result<void> removeLegacyCert(const std::string& path) {
  std::error_code ec;
  // fs::remove returns false without an error when the file is absent, so a file already gone
  // counts as removed.
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(fmt::format("remove {}: {}", path, ec.message()));
  }
  return {};
}

base::Result<WorkspaceMigrateOutput> migrateLegacyWorkspaceToMultiTeam(const std::string& dir,
                                                                       const std::string& ws_path) {
  vrelconfig::LegacySingleTeamWorkspace legacy =
      TRY(vrelconfig::LoadLegacySingleTeamWorkspaceFrom(ws_path));
  std::string cert_file = legacyCertPath(dir);
  // Loaded and checked before the first write, so an unreadable or mismatched certificate leaves
  // the directory as it was.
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
  // The join time is the certificate's issue time, else the binding's last update; it stays blank
  // when both are blank.
  std::string joined(base::TrimSpace(cert->issued_at));
  if (joined.empty()) joined = legacy.updated_at;

  // The path returned here goes into both the team state and the workspace membership, so the two
  // records agree.
  std::string cert_path = TRY(vrelconfig::SaveTeamCertificateForTeam(dir, legacy.team_id, *cert));

  // Built from nothing rather than added to a loaded state, so a rerun after a partial migration
  // still writes one membership, not two.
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
  return WorkspaceMigrateOutput{"migrated", legacy.team_id, cert_path, ws_path, true};
}

// A legacy certificate still beside a migrated binding is the leftover of a run that stopped
// before its last step. It goes once the same team's certificate is stored under team-certs/.
base::Result<bool> finishLeftoverLegacyCert(const std::string& dir,
                                            const vrelconfig::WorktreeWorkspace& ws) {
  std::string cert_file = legacyCertPath(dir);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link is still noticed here; it then
  // fails to load and is left alone.
  if (!fs::exists(fs::symlink_status(cert_file, ec))) return false;
  auto legacy = vrelid::LoadTeamCertificate(cert_file);
  if (!legacy) return false;
  std::string team(base::TrimSpace(legacy->team_id));
  const vrelconfig::WorktreeMembership* m = ws.Membership(team);
  // The exact comparison comes on top of the lookup: a membership found under a different spelling
  // of the team id does not permit the removal.
  if (m == nullptr || m->team_id != team) return false;
  // A stored certificate that loads is kept as it is. Otherwise the legacy copy is saved first,
  // because the removal below would delete the source.
  if (!vrelconfig::LoadTeamCertificateForTeam(dir, team)) {
    TRY(vrelconfig::SaveTeamCertificateForTeam(dir, team, *legacy));
  }
  TRY(removeLegacyCert(cert_file));
  return true;
}

}  // namespace

base::Result<WorkspaceMigrateOutput> MigrateWorkspaceToMultiTeam(std::string_view dir_in) {
  std::string dir(dir_in);
  auto found = vrelconfig::FindWorktreeWorkspacePath(dir);
  if (!found) {
    return base::Fail(
        base::UsageErrorf("current worktree is missing {}",
                          vrelconfig::WorktreeDisplayPath(vrelconfig::kWorkspaceFileName)));
  }
  std::string ws_path = fs::absolute(*found).lexically_normal().string();
  WorkspaceMigrateOutput out;
  auto ws = vrelconfig::LoadWorktreeWorkspaceFrom(ws_path);
  if (ws) {
    vrelconfig::TeamState state = TRY(vrelconfig::LoadTeamState(dir));
    out.status = "already_multi_team";
    out.active_team = std::string(base::TrimSpace(state.active_team));
    // Without an active membership, cert_path stays empty and the call still succeeds.
    if (const auto* m = state.ActiveMembership()) {
      out.cert_path = std::string(base::TrimSpace(m->cert_path));
    }
    out.workspace_path = ws_path;
    // Clearing a leftover completes an earlier run, so the status changes from
    // "already_multi_team" to "migrated".
    if (TRY(finishLeftoverLegacyCert(dir, *ws))) {
      out.status = "migrated";
      out.legacy_cert_moved = true;
    }
  } else if (ws.error().Message().find(kSingleTeamShape) != std::string::npos) {
    out = TRY(migrateLegacyWorkspaceToMultiTeam(dir, ws_path));
  } else {
    return base::Fail(ws.error());
  }
  return out;
}

}  // namespace workspace
