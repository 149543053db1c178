// JSON mapping of the instructions, roles and workspace records.
#include "telvo/team_config.h"
#include "vrelid/wire_json.h"

namespace telvo {

using vrelid::wire::AsRaw;
using vrelid::wire::Opt;
constexpr Opt kOpt = Opt::kOmitEmpty;
constexpr Opt kNull = Opt::kNull;

WIRE_FIELDS(TeamInstructionsDocument) {
  v.Field("body_md", r.BodyMD);
  v.Field("format", r.Format);
}
WIRE_RECORD(TeamInstructionsDocument, "TeamInstructionsDocument")

WIRE_FIELDS(ActiveTeamInstructionsResponse) {
  v.Field("team_instructions_id", r.TeamInstructionsID);
  v.Field("active_team_instructions_id", r.ActiveTeamInstructionsID, kOpt);
  v.Field("team_id", r.TeamID);
  v.Field("version", r.Version);
  v.Field("updated_at", r.UpdatedAt);
  v.Field("document", r.Document);
}
WIRE_RECORD(ActiveTeamInstructionsResponse, "ActiveTeamInstructionsResponse")

WIRE_FIELDS(TeamInstructionsHistoryItem) {
  v.Field("team_instructions_id", r.TeamInstructionsID);
  v.Field("version", r.Version);
  v.Field("created_at", r.CreatedAt);
  v.Field("created_by_alias", r.CreatedByAlias, kNull);
  v.Field("is_active", r.IsActive);
}
WIRE_RECORD(TeamInstructionsHistoryItem, "TeamInstructionsHistoryItem")

WIRE_FIELDS(TeamInstructionsHistoryResponse) {
  v.Field("team_instructions_versions", r.TeamInstructionsVersions);
}
WIRE_RECORD(TeamInstructionsHistoryResponse, "TeamInstructionsHistoryResponse")

WIRE_FIELDS(CreateTeamInstructionsRequest) {
  v.Field("document", r.Document);
  v.Field("base_team_instructions_id", r.BaseTeamInstructionsID, kOpt);
  v.Field("created_by_alias", r.CreatedByAlias, kOpt);
}
WIRE_RECORD(CreateTeamInstructionsRequest, "CreateTeamInstructionsRequest")

WIRE_FIELDS(CreateTeamInstructionsResponse) {
  v.Field("team_instructions_id", r.TeamInstructionsID);
  v.Field("team_id", r.TeamID);
  v.Field("version", r.Version);
  v.Field("created", r.Created);
}
WIRE_RECORD(CreateTeamInstructionsResponse, "CreateTeamInstructionsResponse")

WIRE_FIELDS(ActivateTeamInstructionsResponse) {
  v.Field("activated", r.Activated);
  v.Field("active_team_instructions_id", r.ActiveTeamInstructionsID);
}
WIRE_RECORD(ActivateTeamInstructionsResponse, "ActivateTeamInstructionsResponse")

WIRE_FIELDS(ResetTeamInstructionsResponse) {
  v.Field("reset", r.Reset);
  v.Field("active_team_instructions_id", r.ActiveTeamInstructionsID);
  v.Field("version", r.Version);
}
WIRE_RECORD(ResetTeamInstructionsResponse, "ResetTeamInstructionsResponse")

WIRE_FIELDS(RoleDefinition) {
  v.Field("title", r.Title);
  v.Field("playbook_md", r.PlaybookMD);
}
WIRE_RECORD(RoleDefinition, "RoleDefinition")

WIRE_FIELDS(TeamRolesBundle) {
  v.Field("roles", r.Roles);
  v.Field("adapters", AsRaw(r.Adapters), kOpt);
}
WIRE_RECORD(TeamRolesBundle, "TeamRolesBundle")

WIRE_FIELDS(SelectedRoleInfo) {
  v.Field("role_name", r.RoleName);
  v.Field("role", r.Role);
  v.Field("title", r.Title);
  v.Field("playbook_md", r.PlaybookMD);
}
WIRE_RECORD(SelectedRoleInfo, "SelectedRoleInfo")

WIRE_FIELDS(ActiveTeamRolesResponse) {
  v.Field("team_roles_id", r.TeamRolesID);
  v.Field("active_team_roles_id", r.ActiveTeamRolesID, kOpt);
  v.Field("team_id", r.TeamID);
  v.Field("version", r.Version);
  v.Field("updated_at", r.UpdatedAt);
  v.Field("roles", r.Roles);
  v.Field("selected_role", r.SelectedRole, kOpt);
  v.Field("adapters", AsRaw(r.Adapters), kOpt);
}
WIRE_RECORD(ActiveTeamRolesResponse, "ActiveTeamRolesResponse")

WIRE_FIELDS(TeamRolesHistoryItem) {
  v.Field("team_roles_id", r.TeamRolesID);
  v.Field("version", r.Version);
  v.Field("created_at", r.CreatedAt);
  v.Field("created_by_alias", r.CreatedByAlias, kNull);
  v.Field("is_active", r.IsActive);
}
WIRE_RECORD(TeamRolesHistoryItem, "TeamRolesHistoryItem")

WIRE_FIELDS(TeamRolesHistoryResponse) { v.Field("team_roles_versions", r.TeamRolesVersions); }
WIRE_RECORD(TeamRolesHistoryResponse, "TeamRolesHistoryResponse")

WIRE_FIELDS(CreateTeamRolesRequest) {
  v.Field("bundle", r.Bundle);
  v.Field("base_team_roles_id", r.BaseTeamRolesID, kOpt);
  v.Field("created_by_alias", r.CreatedByAlias, kOpt);
}
WIRE_RECORD(CreateTeamRolesRequest, "CreateTeamRolesRequest")

WIRE_FIELDS(CreateTeamRolesResponse) {
  v.Field("team_roles_id", r.TeamRolesID);
  v.Field("team_id", r.TeamID);
  v.Field("version", r.Version);
  v.Field("created", r.Created);
}
WIRE_RECORD(CreateTeamRolesResponse, "CreateTeamRolesResponse")

WIRE_FIELDS(ActivateTeamRolesResponse) {
  v.Field("activated", r.Activated);
  v.Field("active_team_roles_id", r.ActiveTeamRolesID);
}
WIRE_RECORD(ActivateTeamRolesResponse, "ActivateTeamRolesResponse")

WIRE_FIELDS(ResetTeamRolesResponse) {
  v.Field("reset", r.Reset);
  v.Field("active_team_roles_id", r.ActiveTeamRolesID);
  v.Field("version", r.Version);
}
WIRE_RECORD(ResetTeamRolesResponse, "ResetTeamRolesResponse")

WIRE_FIELDS(DeactivateTeamRolesResponse) {
  v.Field("deactivated", r.Deactivated);
  v.Field("active_team_roles_id", r.ActiveTeamRolesID);
  v.Field("version", r.Version);
}
WIRE_RECORD(DeactivateTeamRolesResponse, "DeactivateTeamRolesResponse")

WIRE_FIELDS(PatchCurrentWorkspaceRequest) {
  v.Field("hostname", r.Hostname, kOpt);
  v.Field("workspace_path", r.WorkspacePath, kOpt);
  v.Field("role_name", r.RoleName, kOpt);
  v.Field("role", r.Role, kOpt);
  v.Field("human_name", r.HumanName, kOpt);
}
WIRE_RECORD(PatchCurrentWorkspaceRequest, "PatchCurrentWorkspaceRequest")

WIRE_FIELDS(PatchCurrentWorkspaceResponse) {
  v.Field("agent_id", r.AgentID);
  v.Field("alias", r.Alias);
  v.Field("hostname", r.Hostname, kOpt);
  v.Field("workspace_path", r.WorkspacePath, kOpt);
  v.Field("role_name", r.RoleName, kOpt);
  v.Field("role", r.Role, kOpt);
  v.Field("human_name", r.HumanName, kOpt);
}
WIRE_RECORD(PatchCurrentWorkspaceResponse, "PatchCurrentWorkspaceResponse")

WIRE_FIELDS(WorkspaceClaim) {
  v.Field("task_ref", r.TaskRef, kOpt);
  v.Field("bead_id", r.BeadID, kOpt);
  v.Field("title", r.Title, kOpt);
  v.Field("claimed_at", r.ClaimedAt);
  v.Field("apex_task_ref", r.ApexTaskRef, kOpt);
  v.Field("apex_id", r.ApexID, kOpt);
  v.Field("apex_title", r.ApexTitle, kOpt);
  v.Field("apex_type", r.ApexType, kOpt);
}
WIRE_RECORD(WorkspaceClaim, "WorkspaceClaim")

WIRE_FIELDS(WorkspaceInfo) {
  v.Field("workspace_id", r.WorkspaceID);
  v.Field("alias", r.Alias);
  v.Field("agent_lifetime", r.AgentLifetime, kOpt);
  v.Field("agent_identity_scope", r.AgentIdentityScope, kOpt);
  v.Field("human_name", r.HumanName, kOpt);
  v.Field("context_kind", r.ContextKind, kOpt);
  v.Field("program", r.Program, kOpt);
  v.Field("model", r.Model, kOpt);
  v.Field("repo", r.Repo, kOpt);
  v.Field("branch", r.Branch, kOpt);
  v.Field("member_email", r.MemberEmail, kOpt);
  v.Field("role", r.Role, kOpt);
  v.Field("hostname", r.Hostname, kOpt);
  v.Field("workspace_path", r.WorkspacePath, kOpt);
  v.Field("apex_id", r.ApexID, kOpt);
  v.Field("apex_title", r.ApexTitle, kOpt);
  v.Field("apex_type", r.ApexType, kOpt);
  v.Field("focus_task_ref", r.FocusTaskRef, kOpt);
  v.Field("focus_task_title", r.FocusTaskTitle, kOpt);
  v.Field("focus_task_type", r.FocusTaskType, kOpt);
  v.Field("focus_task_repo_name", r.FocusTaskRepoName, kOpt);
  v.Field("focus_task_branch", r.FocusTaskBranch, kOpt);
  v.Field("focus_updated_at", r.FocusUpdatedAt, kOpt);
  v.Field("status", r.Status);
  v.Field("last_seen", r.LastSeen, kOpt);
  v.Field("deleted_at", r.DeletedAt, kOpt);
  v.Field("claims", r.Claims, kOpt);
}
WIRE_RECORD(WorkspaceInfo, "WorkspaceInfo")

WIRE_FIELDS(WorkspaceListResponse) {
  v.Field("workspaces", r.Workspaces);
  v.Field("has_more", r.HasMore);
  v.Field("next_cursor", r.NextCursor, kOpt);
}
WIRE_RECORD(WorkspaceListResponse, "WorkspaceListResponse")

WIRE_FIELDS(DeleteWorkspaceResponse) {
  v.Field("workspace_id", r.WorkspaceID);
  v.Field("alias", r.Alias);
  v.Field("deleted_at", r.DeletedAt);
  v.Field("identity_deleted", r.IdentityDeleted);
}
WIRE_RECORD(DeleteWorkspaceResponse, "DeleteWorkspaceResponse")

}  // namespace telvo
