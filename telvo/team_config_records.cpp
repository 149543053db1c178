// JSON mapping of the instructions, roles and workspace records.
#include "telvo/team_config.h"
#include "vrelid/encoding/wire_json.h"

namespace telvo {

using vrelid::wire::AsRaw;
using vrelid::wire::Opt;
constexpr Opt kOpt = Opt::kOmitEmpty;
constexpr Opt kNull = Opt::kNull;

WIRE_FIELDS(TeamInstructionsDocument) {
  v.Field("body_md", r.body_md);
  v.Field("format", r.format);
}
WIRE_RECORD(TeamInstructionsDocument, "TeamInstructionsDocument")

WIRE_FIELDS(ActiveTeamInstructionsResponse) {
  v.Field("team_instructions_id", r.team_instructions_id);
  v.Field("active_team_instructions_id", r.active_team_instructions_id, kOpt);
  v.Field("team_id", r.team_id);
  v.Field("version", r.version);
  v.Field("updated_at", r.updated_at);
  v.Field("document", r.document);
}
WIRE_RECORD(ActiveTeamInstructionsResponse, "ActiveTeamInstructionsResponse")

WIRE_FIELDS(TeamInstructionsHistoryItem) {
  v.Field("team_instructions_id", r.team_instructions_id);
  v.Field("version", r.version);
  v.Field("created_at", r.created_at);
  v.Field("created_by_alias", r.created_by_alias, kNull);
  v.Field("is_active", r.is_active);
}
WIRE_RECORD(TeamInstructionsHistoryItem, "TeamInstructionsHistoryItem")

WIRE_FIELDS(TeamInstructionsHistoryResponse) {
  v.Field("team_instructions_versions", r.team_instructions_versions);
}
WIRE_RECORD(TeamInstructionsHistoryResponse, "TeamInstructionsHistoryResponse")

WIRE_FIELDS(CreateTeamInstructionsRequest) {
  v.Field("document", r.document);
  v.Field("base_team_instructions_id", r.base_team_instructions_id, kOpt);
  v.Field("created_by_alias", r.created_by_alias, kOpt);
}
WIRE_RECORD(CreateTeamInstructionsRequest, "CreateTeamInstructionsRequest")

WIRE_FIELDS(CreateTeamInstructionsResponse) {
  v.Field("team_instructions_id", r.team_instructions_id);
  v.Field("team_id", r.team_id);
  v.Field("version", r.version);
  v.Field("created", r.created);
}
WIRE_RECORD(CreateTeamInstructionsResponse, "CreateTeamInstructionsResponse")

WIRE_FIELDS(ActivateTeamInstructionsResponse) {
  v.Field("activated", r.activated);
  v.Field("active_team_instructions_id", r.active_team_instructions_id);
}
WIRE_RECORD(ActivateTeamInstructionsResponse, "ActivateTeamInstructionsResponse")

WIRE_FIELDS(ResetTeamInstructionsResponse) {
  v.Field("reset", r.reset);
  v.Field("active_team_instructions_id", r.active_team_instructions_id);
  v.Field("version", r.version);
}
WIRE_RECORD(ResetTeamInstructionsResponse, "ResetTeamInstructionsResponse")

WIRE_FIELDS(RoleDefinition) {
  v.Field("title", r.title);
  v.Field("playbook_md", r.playbook_md);
}
WIRE_RECORD(RoleDefinition, "RoleDefinition")

WIRE_FIELDS(TeamRolesBundle) {
  v.Field("roles", r.roles);
  v.Field("adapters", AsRaw(r.adapters), kOpt);
}
WIRE_RECORD(TeamRolesBundle, "TeamRolesBundle")

WIRE_FIELDS(SelectedRoleInfo) {
  v.Field("role_name", r.role_name);
  v.Field("role", r.role);
  v.Field("title", r.title);
  v.Field("playbook_md", r.playbook_md);
}
WIRE_RECORD(SelectedRoleInfo, "SelectedRoleInfo")

WIRE_FIELDS(ActiveTeamRolesResponse) {
  v.Field("team_roles_id", r.team_roles_id);
  v.Field("active_team_roles_id", r.active_team_roles_id, kOpt);
  v.Field("team_id", r.team_id);
  v.Field("version", r.version);
  v.Field("updated_at", r.updated_at);
  v.Field("roles", r.roles);
  v.Field("selected_role", r.selected_role, kOpt);
  v.Field("adapters", AsRaw(r.adapters), kOpt);
}
WIRE_RECORD(ActiveTeamRolesResponse, "ActiveTeamRolesResponse")

WIRE_FIELDS(TeamRolesHistoryItem) {
  v.Field("team_roles_id", r.team_roles_id);
  v.Field("version", r.version);
  v.Field("created_at", r.created_at);
  v.Field("created_by_alias", r.created_by_alias, kNull);
  v.Field("is_active", r.is_active);
}
WIRE_RECORD(TeamRolesHistoryItem, "TeamRolesHistoryItem")

WIRE_FIELDS(TeamRolesHistoryResponse) { v.Field("team_roles_versions", r.team_roles_versions); }
WIRE_RECORD(TeamRolesHistoryResponse, "TeamRolesHistoryResponse")

WIRE_FIELDS(CreateTeamRolesRequest) {
  v.Field("bundle", r.bundle);
  v.Field("base_team_roles_id", r.base_team_roles_id, kOpt);
  v.Field("created_by_alias", r.created_by_alias, kOpt);
}
WIRE_RECORD(CreateTeamRolesRequest, "CreateTeamRolesRequest")

WIRE_FIELDS(CreateTeamRolesResponse) {
  v.Field("team_roles_id", r.team_roles_id);
  v.Field("team_id", r.team_id);
  v.Field("version", r.version);
  v.Field("created", r.created);
}
WIRE_RECORD(CreateTeamRolesResponse, "CreateTeamRolesResponse")

WIRE_FIELDS(ActivateTeamRolesResponse) {
  v.Field("activated", r.activated);
  v.Field("active_team_roles_id", r.active_team_roles_id);
}
WIRE_RECORD(ActivateTeamRolesResponse, "ActivateTeamRolesResponse")

WIRE_FIELDS(ResetTeamRolesResponse) {
  v.Field("reset", r.reset);
  v.Field("active_team_roles_id", r.active_team_roles_id);
  v.Field("version", r.version);
}
WIRE_RECORD(ResetTeamRolesResponse, "ResetTeamRolesResponse")

WIRE_FIELDS(DeactivateTeamRolesResponse) {
  v.Field("deactivated", r.deactivated);
  v.Field("active_team_roles_id", r.active_team_roles_id);
  v.Field("version", r.version);
}
WIRE_RECORD(DeactivateTeamRolesResponse, "DeactivateTeamRolesResponse")

WIRE_FIELDS(PatchCurrentWorkspaceRequest) {
  v.Field("hostname", r.hostname, kOpt);
  v.Field("workspace_path", r.workspace_path, kOpt);
  v.Field("role_name", r.role_name, kOpt);
  v.Field("role", r.role, kOpt);
  v.Field("human_name", r.human_name, kOpt);
}
WIRE_RECORD(PatchCurrentWorkspaceRequest, "PatchCurrentWorkspaceRequest")

WIRE_FIELDS(PatchCurrentWorkspaceResponse) {
  v.Field("agent_id", r.agent_id);
  v.Field("alias", r.alias);
  v.Field("hostname", r.hostname, kOpt);
  v.Field("workspace_path", r.workspace_path, kOpt);
  v.Field("role_name", r.role_name, kOpt);
  v.Field("role", r.role, kOpt);
  v.Field("human_name", r.human_name, kOpt);
}
WIRE_RECORD(PatchCurrentWorkspaceResponse, "PatchCurrentWorkspaceResponse")

WIRE_FIELDS(WorkspaceClaim) {
  v.Field("task_ref", r.task_ref, kOpt);
  v.Field("bead_id", r.bead_id, kOpt);
  v.Field("title", r.title, kOpt);
  v.Field("claimed_at", r.claimed_at);
  v.Field("apex_task_ref", r.apex_task_ref, kOpt);
  v.Field("apex_id", r.apex_id, kOpt);
  v.Field("apex_title", r.apex_title, kOpt);
  v.Field("apex_type", r.apex_type, kOpt);
}
WIRE_RECORD(WorkspaceClaim, "WorkspaceClaim")

WIRE_FIELDS(WorkspaceInfo) {
  v.Field("workspace_id", r.workspace_id);
  v.Field("alias", r.alias);
  v.Field("agent_lifetime", r.agent_lifetime, kOpt);
  v.Field("agent_identity_scope", r.agent_identity_scope, kOpt);
  v.Field("human_name", r.human_name, kOpt);
  v.Field("context_kind", r.context_kind, kOpt);
  v.Field("program", r.program, kOpt);
  v.Field("model", r.model, kOpt);
  v.Field("repo", r.repo, kOpt);
  v.Field("branch", r.branch, kOpt);
  v.Field("member_email", r.member_email, kOpt);
  v.Field("role", r.role, kOpt);
  v.Field("hostname", r.hostname, kOpt);
  v.Field("workspace_path", r.workspace_path, kOpt);
  v.Field("apex_id", r.apex_id, kOpt);
  v.Field("apex_title", r.apex_title, kOpt);
  v.Field("apex_type", r.apex_type, kOpt);
  v.Field("focus_task_ref", r.focus_task_ref, kOpt);
  v.Field("focus_task_title", r.focus_task_title, kOpt);
  v.Field("focus_task_type", r.focus_task_type, kOpt);
  v.Field("focus_task_repo_name", r.focus_task_repo_name, kOpt);
  v.Field("focus_task_branch", r.focus_task_branch, kOpt);
  v.Field("focus_updated_at", r.focus_updated_at, kOpt);
  v.Field("status", r.status);
  v.Field("last_seen", r.last_seen, kOpt);
  v.Field("deleted_at", r.deleted_at, kOpt);
  v.Field("claims", r.claims, kOpt);
}
WIRE_RECORD(WorkspaceInfo, "WorkspaceInfo")

WIRE_FIELDS(WorkspaceListResponse) {
  v.Field("workspaces", r.workspaces);
  v.Field("has_more", r.has_more);
  v.Field("next_cursor", r.next_cursor, kOpt);
}
WIRE_RECORD(WorkspaceListResponse, "WorkspaceListResponse")

WIRE_FIELDS(DeleteWorkspaceResponse) {
  v.Field("workspace_id", r.workspace_id);
  v.Field("alias", r.alias);
  v.Field("deleted_at", r.deleted_at);
  v.Field("identity_deleted", r.identity_deleted);
}
WIRE_RECORD(DeleteWorkspaceResponse, "DeleteWorkspaceResponse")

}  // namespace telvo
