// JSON mapping of the instructions, roles and workspace records.
#include "telvo/team_config.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/identifier_fields.h"

namespace telvo {

using vrelid::wire::AsRaw;
using vrelid::wire::Opt;

// Each field list pairs a JSON key with the member that holds its value. The quoted key is the
// wire name: changing it changes the JSON the other side sees, while renaming a C++ member only
// needs the second argument to follow. A field without an Opt argument has no special treatment
// for empty values.
WIRE_FIELDS(TeamInstructionsDocument) {
  v.Field("body_md", r.body_md);
  v.Field("format", r.format);
}
// The type is given twice, once as the C++ type and once as a string. Nothing in the field list
// ties the two together, so a rename has to touch both.
WIRE_RECORD(TeamInstructionsDocument, "TeamInstructionsDocument")

WIRE_FIELDS(ActiveTeamInstructionsResponse) {
  v.Field("team_instructions_id", r.team_instructions_id);
  // This key may be missing, unlike team_instructions_id above it, so the two ids are separate
  // values and a reader cannot count on both being present.
  v.Field("active_team_instructions_id", r.active_team_instructions_id, Opt::kOmitEmpty);
  v.Field("team_id", r.team_id);
  v.Field("version", r.version);
  v.Field("updated_at", r.updated_at);
  v.Field("document", r.document);
}
// The checked form adds a key, a value and an identifier kind, so team_id is held to the rules for
// team ids and not taken as just any string. The records in this namespace that carry a team_id
// all use this form; a new one should too. Only team_id is listed, so the other ids in the record
// get no such check here. The check reaches the record through a pointer, hence r-> here but r. in
// the field list.
WIRE_RECORD_CHECKED(ActiveTeamInstructionsResponse, "ActiveTeamInstructionsResponse",
                    {"team_id", r->team_id, vrelid::IdentifierKind::kTeamID})

WIRE_FIELDS(TeamInstructionsHistoryItem) {
  v.Field("team_instructions_id", r.team_instructions_id);
  v.Field("version", r.version);
  v.Field("created_at", r.created_at);
  // Marked kNull and not kOmitEmpty, so an absent author is not expressed by dropping the key. The
  // create request below treats the same key the other way.
  v.Field("created_by_alias", r.created_by_alias, Opt::kNull);
  v.Field("is_active", r.is_active);
}
WIRE_RECORD(TeamInstructionsHistoryItem, "TeamInstructionsHistoryItem")

WIRE_FIELDS(TeamInstructionsHistoryResponse) {
  v.Field("team_instructions_versions", r.team_instructions_versions);
  // With kOmitEmpty the last page may lack has_more altogether, so a missing key has to be read as
  // no further page.
  v.Field("has_more", r.has_more, Opt::kOmitEmpty);
  v.Field("next_cursor", r.next_cursor, Opt::kOmitEmpty);
}
WIRE_RECORD(TeamInstructionsHistoryResponse, "TeamInstructionsHistoryResponse")

WIRE_FIELDS(CreateTeamInstructionsRequest) {
  v.Field("document", r.document);
  // A request that names no base version leaves this key out, and does not send an empty id.
  v.Field("base_team_instructions_id", r.base_team_instructions_id, Opt::kOmitEmpty);
  v.Field("created_by_alias", r.created_by_alias, Opt::kOmitEmpty);
}
WIRE_RECORD(CreateTeamInstructionsRequest, "CreateTeamInstructionsRequest")

WIRE_FIELDS(CreateTeamInstructionsResponse) {
  v.Field("team_instructions_id", r.team_instructions_id);
  v.Field("team_id", r.team_id);
  v.Field("version", r.version);
  v.Field("created", r.created);
}
WIRE_RECORD_CHECKED(CreateTeamInstructionsResponse, "CreateTeamInstructionsResponse",
                    {"team_id", r->team_id, vrelid::IdentifierKind::kTeamID})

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
  // The adapters go through AsRaw, not through a field list of their own, so this mapping knows
  // nothing of their inner shape. kOmitEmpty still applies to the wrapped value.
  v.Field("adapters", AsRaw(r.adapters), Opt::kOmitEmpty);
}
WIRE_RECORD(TeamRolesBundle, "TeamRolesBundle")

WIRE_FIELDS(SelectedRoleInfo) {
  // role_name and role are two keys fed from two members. The mapping neither copies one to the
  // other nor compares them, so code that fills the record must set both.
  v.Field("role_name", r.role_name);
  v.Field("role", r.role);
  v.Field("title", r.title);
  v.Field("playbook_md", r.playbook_md);
}
WIRE_RECORD(SelectedRoleInfo, "SelectedRoleInfo")

WIRE_FIELDS(ActiveTeamRolesResponse) {
  v.Field("team_roles_id", r.team_roles_id);
  v.Field("active_team_roles_id", r.active_team_roles_id, Opt::kOmitEmpty);
  v.Field("team_id", r.team_id);
  v.Field("version", r.version);
  v.Field("updated_at", r.updated_at);
  v.Field("roles", r.roles);
  // Present only when a role was selected; the full set stays under roles either way.
  v.Field("selected_role", r.selected_role, Opt::kOmitEmpty);
  v.Field("adapters", AsRaw(r.adapters), Opt::kOmitEmpty);
}
WIRE_RECORD_CHECKED(ActiveTeamRolesResponse, "ActiveTeamRolesResponse",
                    {"team_id", r->team_id, vrelid::IdentifierKind::kTeamID})

WIRE_FIELDS(TeamRolesHistoryItem) {
  v.Field("team_roles_id", r.team_roles_id);
  v.Field("version", r.version);
  v.Field("created_at", r.created_at);
  v.Field("created_by_alias", r.created_by_alias, Opt::kNull);
  v.Field("is_active", r.is_active);
}
WIRE_RECORD(TeamRolesHistoryItem, "TeamRolesHistoryItem")

WIRE_FIELDS(TeamRolesHistoryResponse) {
  v.Field("team_roles_versions", r.team_roles_versions);
  v.Field("has_more", r.has_more, Opt::kOmitEmpty);
  v.Field("next_cursor", r.next_cursor, Opt::kOmitEmpty);
}
WIRE_RECORD(TeamRolesHistoryResponse, "TeamRolesHistoryResponse")

WIRE_FIELDS(CreateTeamRolesRequest) {
  v.Field("bundle", r.bundle);
  // As with instructions, a bundle created without a base version has no such key.
  v.Field("base_team_roles_id", r.base_team_roles_id, Opt::kOmitEmpty);
  v.Field("created_by_alias", r.created_by_alias, Opt::kOmitEmpty);
}
WIRE_RECORD(CreateTeamRolesRequest, "CreateTeamRolesRequest")

WIRE_FIELDS(CreateTeamRolesResponse) {
  v.Field("team_roles_id", r.team_roles_id);
  v.Field("team_id", r.team_id);
  v.Field("version", r.version);
  v.Field("created", r.created);
}
WIRE_RECORD_CHECKED(CreateTeamRolesResponse, "CreateTeamRolesResponse",
                    {"team_id", r->team_id, vrelid::IdentifierKind::kTeamID})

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
  // Same shape as the reset response except for the first key, which is what tells the two apart
  // on the wire.
  v.Field("deactivated", r.deactivated);
  v.Field("active_team_roles_id", r.active_team_roles_id);
  v.Field("version", r.version);
}
WIRE_RECORD(DeactivateTeamRolesResponse, "DeactivateTeamRolesResponse")

WIRE_FIELDS(PatchCurrentWorkspaceRequest) {
  // Every field here is kOmitEmpty, so the body carries just what is set: with only hostname "h1"
  // it is {"hostname":"h1"}, and with nothing set it is {}. A field added without the option would
  // appear in every patch, even one not meant to touch it.
  v.Field("hostname", r.hostname, Opt::kOmitEmpty);
  v.Field("workspace_path", r.workspace_path, Opt::kOmitEmpty);
  v.Field("role_name", r.role_name, Opt::kOmitEmpty);
  v.Field("role", r.role, Opt::kOmitEmpty);
  v.Field("human_name", r.human_name, Opt::kOmitEmpty);
}
WIRE_RECORD(PatchCurrentWorkspaceRequest, "PatchCurrentWorkspaceRequest")

WIRE_FIELDS(PatchCurrentWorkspaceResponse) {
  // agent_id and alias are written unconditionally; the other keys follow the request's rule and
  // may be missing.
  v.Field("agent_id", r.agent_id);
  v.Field("alias", r.alias);
  v.Field("hostname", r.hostname, Opt::kOmitEmpty);
  v.Field("workspace_path", r.workspace_path, Opt::kOmitEmpty);
  v.Field("role_name", r.role_name, Opt::kOmitEmpty);
  v.Field("role", r.role, Opt::kOmitEmpty);
  v.Field("human_name", r.human_name, Opt::kOmitEmpty);
}
WIRE_RECORD(PatchCurrentWorkspaceResponse, "PatchCurrentWorkspaceResponse")

WIRE_FIELDS(WorkspaceClaim) {
  v.Field("task_ref", r.task_ref, Opt::kOmitEmpty);
  v.Field("bead_id", r.bead_id, Opt::kOmitEmpty);
  v.Field("title", r.title, Opt::kOmitEmpty);
  // The one key of a claim without kOmitEmpty, so a claim with no task or apex details still has
  // its time.
  v.Field("claimed_at", r.claimed_at);
  v.Field("apex_task_ref", r.apex_task_ref, Opt::kOmitEmpty);
  v.Field("apex_id", r.apex_id, Opt::kOmitEmpty);
  v.Field("apex_title", r.apex_title, Opt::kOmitEmpty);
  v.Field("apex_type", r.apex_type, Opt::kOmitEmpty);
}
WIRE_RECORD(WorkspaceClaim, "WorkspaceClaim")

WIRE_FIELDS(WorkspaceInfo) {
  // Only workspace_id, alias and status lack kOmitEmpty. Readers must cope with the absence of any
  // other key.
  v.Field("workspace_id", r.workspace_id);
  v.Field("alias", r.alias);
  v.Field("agent_lifetime", r.agent_lifetime, Opt::kOmitEmpty);
  v.Field("agent_identity_scope", r.agent_identity_scope, Opt::kOmitEmpty);
  v.Field("human_name", r.human_name, Opt::kOmitEmpty);
  v.Field("context_kind", r.context_kind, Opt::kOmitEmpty);
  v.Field("program", r.program, Opt::kOmitEmpty);
  v.Field("model", r.model, Opt::kOmitEmpty);
  v.Field("repo", r.repo, Opt::kOmitEmpty);
  v.Field("branch", r.branch, Opt::kOmitEmpty);
  v.Field("member_email", r.member_email, Opt::kOmitEmpty);
  v.Field("role", r.role, Opt::kOmitEmpty);
  v.Field("hostname", r.hostname, Opt::kOmitEmpty);
  v.Field("workspace_path", r.workspace_path, Opt::kOmitEmpty);
  v.Field("apex_id", r.apex_id, Opt::kOmitEmpty);
  v.Field("apex_title", r.apex_title, Opt::kOmitEmpty);
  v.Field("apex_type", r.apex_type, Opt::kOmitEmpty);
  v.Field("focus_task_ref", r.focus_task_ref, Opt::kOmitEmpty);
  v.Field("focus_task_title", r.focus_task_title, Opt::kOmitEmpty);
  v.Field("focus_task_type", r.focus_task_type, Opt::kOmitEmpty);
  v.Field("focus_task_repo_name", r.focus_task_repo_name, Opt::kOmitEmpty);
  v.Field("focus_task_branch", r.focus_task_branch, Opt::kOmitEmpty);
  v.Field("focus_updated_at", r.focus_updated_at, Opt::kOmitEmpty);
  v.Field("status", r.status);
  v.Field("last_seen", r.last_seen, Opt::kOmitEmpty);
  v.Field("deleted_at", r.deleted_at, Opt::kOmitEmpty);
  // A workspace with no claims has no claims key, not an empty array.
  v.Field("claims", r.claims, Opt::kOmitEmpty);
  v.Field("claims_has_more", r.claims_has_more, Opt::kOmitEmpty);
}
WIRE_RECORD(WorkspaceInfo, "WorkspaceInfo")

WIRE_FIELDS(WorkspaceListResponse) {
  v.Field("workspaces", r.workspaces);
  // Written even when false, unlike has_more in the two history responses.
  v.Field("has_more", r.has_more);
  v.Field("next_cursor", r.next_cursor, Opt::kOmitEmpty);
}
WIRE_RECORD(WorkspaceListResponse, "WorkspaceListResponse")

WIRE_FIELDS(DeleteWorkspaceResponse) {
  v.Field("workspace_id", r.workspace_id);
  v.Field("alias", r.alias);
  // Unconditional here, whereas WorkspaceInfo leaves deleted_at out when it is empty.
  v.Field("deleted_at", r.deleted_at);
  v.Field("identity_deleted", r.identity_deleted);
}
WIRE_RECORD(DeleteWorkspaceResponse, "DeleteWorkspaceResponse")

}  // namespace telvo
