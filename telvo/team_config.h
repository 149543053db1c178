// Wire records of the versioned team instructions, the versioned team roles and the team's
// workspaces. Encoding conventions as in coordination.h.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "telvo/coordination.h"

namespace telvo {

// ---- team instructions ----

struct TeamInstructionsDocument {
  std::string body_md;
  // Plain text with no fixed set of values here, so code that depends on the format must check it
  // itself.
  std::string format;
};

// Only team_instructions_id can be counted on, as the second id is optional. A plain string has no
// separate state for a missing value: absent and empty look alike.
struct ActiveTeamInstructionsResponse {
  std::string team_instructions_id;
  std::string active_team_instructions_id;  // opt
  std::string team_id;
  int64_t version = 0;
  std::string updated_at;
  TeamInstructionsDocument document;
};

// Carries no document, so a page of history lists the versions without their text.
struct TeamInstructionsHistoryItem {
  std::string team_instructions_id;
  int64_t version = 0;
  std::string created_at;
  // The optional keeps null apart from an empty alias; test it before reading the value.
  std::optional<std::string> created_by_alias;  // null
  bool is_active = false;
};

struct TeamInstructionsHistoryResponse {
  // One page, not necessarily the whole history: three items with has_more true mean that there
  // are more than three versions.
  std::vector<TeamInstructionsHistoryItem> team_instructions_versions;
  bool has_more = false;    // opt; older versions follow at next_cursor
  std::string next_cursor;  // opt
};

struct CreateTeamInstructionsRequest {
  TeamInstructionsDocument document;
  std::string base_team_instructions_id;  // opt
  std::string created_by_alias;           // opt
};

// The flag starts as false, so a record that was never filled in does not read as a success. The
// same holds for the flags in the answers below.
struct CreateTeamInstructionsResponse {
  std::string team_instructions_id;
  std::string team_id;
  int64_t version = 0;
  bool created = false;
};

// Gives no version, unlike the answer to a reset.
struct ActivateTeamInstructionsResponse {
  bool activated = false;
  std::string active_team_instructions_id;
};

struct ResetTeamInstructionsResponse {
  bool reset = false;
  std::string active_team_instructions_id;
  int64_t version = 0;
};

// ---- team roles ----

struct RoleDefinition {
  std::string title;
  std::string playbook_md;
};

struct TeamRolesBundle {
  // A map holds each name once and iterates in name order, so the order in which roles were
  // written is not kept.
  std::map<std::string, RoleDefinition> roles;
  // Held as unparsed text. This type does not check that it is JSON, so parse it and handle
  // failure before use.
  std::string adapters;  // opt, JSON object from adapter name to free JSON, as text
};

// Stands outside the roles map and so carries its own name. Nothing here makes role_name and role
// agree.
struct SelectedRoleInfo {
  std::string role_name;
  std::string role;
  std::string title;
  std::string playbook_md;
};

// Roles and adapters lie at the top level here but inside a bundle in CreateTeamRolesRequest. Code
// that bases a new version on the active one must copy both across, or the adapters are lost.
struct ActiveTeamRolesResponse {
  std::string team_roles_id;
  std::string active_team_roles_id;  // opt
  std::string team_id;
  int64_t version = 0;
  std::string updated_at;
  std::map<std::string, RoleDefinition> roles;
  // Unset when no role was selected in the answer. When set, it holds its own copy of title and
  // playbook, so changing the entry in roles does not change it.
  std::optional<SelectedRoleInfo> selected_role;  // opt
  std::string adapters;                           // opt, JSON object as text
};

struct TeamRolesHistoryItem {
  std::string team_roles_id;
  int64_t version = 0;
  std::string created_at;
  std::optional<std::string> created_by_alias;  // null
  bool is_active = false;
};

struct TeamRolesHistoryResponse {
  std::vector<TeamRolesHistoryItem> team_roles_versions;
  bool has_more = false;    // opt; older versions follow at next_cursor
  std::string next_cursor;  // opt
};

struct CreateTeamRolesRequest {
  TeamRolesBundle bundle;
  std::string base_team_roles_id;  // opt
  std::string created_by_alias;    // opt
};

struct CreateTeamRolesResponse {
  std::string team_roles_id;
  std::string team_id;
  int64_t version = 0;
  bool created = false;
};

struct ActivateTeamRolesResponse {
  bool activated = false;
  std::string active_team_roles_id;
};

struct ResetTeamRolesResponse {
  bool reset = false;
  std::string active_team_roles_id;
  int64_t version = 0;
};

// Has the same shape as the reset answer but another flag name, so the two are not interchangeable
// on the wire.
struct DeactivateTeamRolesResponse {
  bool deactivated = false;
  std::string active_team_roles_id;
  int64_t version = 0;
};

// ---- workspaces ----

struct PatchCurrentWorkspaceRequest {
  std::string hostname;        // opt
  std::string workspace_path;  // opt
  std::string role_name;       // opt
  std::string role;            // opt
  std::string human_name;      // opt
};

// Only agent_id and alias are sure to be there; the other five mirror the request and are
// optional.
struct PatchCurrentWorkspaceResponse {
  std::string agent_id;
  std::string alias;
  std::string hostname;        // opt
  std::string workspace_path;  // opt
  std::string role_name;       // opt
  std::string role;            // opt
  std::string human_name;      // opt
};

// Only claimed_at is not optional. Neither task_ref nor bead_id can be relied on as a key, and a
// display needs a fallback for a missing title.
struct WorkspaceClaim {
  std::string task_ref;  // opt
  std::string bead_id;   // opt
  std::string title;     // opt
  std::string claimed_at;
  std::string apex_task_ref;  // opt
  std::string apex_id;        // opt
  std::string apex_title;     // opt
  std::string apex_type;      // opt
};

// Only workspace_id, alias and status are not optional, so other fields need a check for empty
// before use.
struct WorkspaceInfo {
  std::string workspace_id;
  std::string alias;
  std::string agent_lifetime;        // opt
  std::string agent_identity_scope;  // opt
  std::string human_name;            // opt
  std::string context_kind;          // opt
  std::string program;               // opt
  std::string model;                 // opt
  std::string repo;                  // opt
  std::string branch;                // opt
  std::string member_email;          // opt
  std::string role;                  // opt
  std::string hostname;              // opt
  std::string workspace_path;        // opt
  std::string apex_id;               // opt
  std::string apex_title;            // opt
  std::string apex_type;             // opt
  std::string focus_task_ref;        // opt
  std::string focus_task_title;      // opt
  std::string focus_task_type;       // opt
  std::string focus_task_repo_name;  // opt
  std::string focus_task_branch;     // opt
  std::string focus_updated_at;      // opt
  std::string status;
  std::string last_seen;               // opt
  std::string deleted_at;              // opt
  std::vector<WorkspaceClaim> claims;  // opt
  // When true, the size of claims is a lower bound: five claims here mean more than five are held.
  bool claims_has_more = false;        // opt; the row carries only the first of its claims
};

// The cursor pages through workspaces, not through the claims in a row. has_more false therefore
// does not mean that each row's claims are complete.
struct WorkspaceListResponse {
  std::vector<WorkspaceInfo> workspaces;
  bool has_more = false;
  std::string next_cursor;  // opt
};

// Deleting the workspace and deleting the identity are reported apart: a filled deleted_at with
// identity_deleted false means that only the workspace went.
struct DeleteWorkspaceResponse {
  std::string workspace_id;
  std::string alias;
  std::string deleted_at;
  bool identity_deleted = false;
};

// Each record above has its line here, nested ones included; a new record needs one too.
WIRE_DECLARE(TeamInstructionsDocument);
WIRE_DECLARE(ActiveTeamInstructionsResponse);
WIRE_DECLARE(TeamInstructionsHistoryItem);
WIRE_DECLARE(TeamInstructionsHistoryResponse);
WIRE_DECLARE(CreateTeamInstructionsRequest);
WIRE_DECLARE(CreateTeamInstructionsResponse);
WIRE_DECLARE(ActivateTeamInstructionsResponse);
WIRE_DECLARE(ResetTeamInstructionsResponse);
WIRE_DECLARE(RoleDefinition);
WIRE_DECLARE(TeamRolesBundle);
WIRE_DECLARE(SelectedRoleInfo);
WIRE_DECLARE(ActiveTeamRolesResponse);
WIRE_DECLARE(TeamRolesHistoryItem);
WIRE_DECLARE(TeamRolesHistoryResponse);
WIRE_DECLARE(CreateTeamRolesRequest);
WIRE_DECLARE(CreateTeamRolesResponse);
WIRE_DECLARE(ActivateTeamRolesResponse);
WIRE_DECLARE(ResetTeamRolesResponse);
WIRE_DECLARE(DeactivateTeamRolesResponse);
WIRE_DECLARE(PatchCurrentWorkspaceRequest);
WIRE_DECLARE(PatchCurrentWorkspaceResponse);
WIRE_DECLARE(WorkspaceClaim);
WIRE_DECLARE(WorkspaceInfo);
WIRE_DECLARE(WorkspaceListResponse);
WIRE_DECLARE(DeleteWorkspaceResponse);

}  // namespace telvo
