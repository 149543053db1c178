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
  std::string BodyMD;
  std::string Format;
};

struct ActiveTeamInstructionsResponse {
  std::string TeamInstructionsID;
  std::string ActiveTeamInstructionsID;  // opt
  std::string TeamID;
  int64_t Version = 0;
  std::string UpdatedAt;
  TeamInstructionsDocument Document;
};

struct TeamInstructionsHistoryItem {
  std::string TeamInstructionsID;
  int64_t Version = 0;
  std::string CreatedAt;
  std::optional<std::string> CreatedByAlias;  // null
  bool IsActive = false;
};

struct TeamInstructionsHistoryResponse {
  std::vector<TeamInstructionsHistoryItem> TeamInstructionsVersions;
};

struct CreateTeamInstructionsRequest {
  TeamInstructionsDocument Document;
  std::string BaseTeamInstructionsID;  // opt
  std::string CreatedByAlias;          // opt
};

struct CreateTeamInstructionsResponse {
  std::string TeamInstructionsID;
  std::string TeamID;
  int64_t Version = 0;
  bool Created = false;
};

struct ActivateTeamInstructionsResponse {
  bool Activated = false;
  std::string ActiveTeamInstructionsID;
};

struct ResetTeamInstructionsResponse {
  bool Reset = false;
  std::string ActiveTeamInstructionsID;
  int64_t Version = 0;
};

// ---- team roles ----

struct RoleDefinition {
  std::string Title;
  std::string PlaybookMD;
};

struct TeamRolesBundle {
  std::map<std::string, RoleDefinition> Roles;
  std::string Adapters;  // opt, JSON object from adapter name to free JSON, as text
};

struct SelectedRoleInfo {
  std::string RoleName;
  std::string Role;
  std::string Title;
  std::string PlaybookMD;
};

struct ActiveTeamRolesResponse {
  std::string TeamRolesID;
  std::string ActiveTeamRolesID;  // opt
  std::string TeamID;
  int64_t Version = 0;
  std::string UpdatedAt;
  std::map<std::string, RoleDefinition> Roles;
  std::optional<SelectedRoleInfo> SelectedRole;  // opt
  std::string Adapters;                          // opt, JSON object as text
};

struct TeamRolesHistoryItem {
  std::string TeamRolesID;
  int64_t Version = 0;
  std::string CreatedAt;
  std::optional<std::string> CreatedByAlias;  // null
  bool IsActive = false;
};

struct TeamRolesHistoryResponse {
  std::vector<TeamRolesHistoryItem> TeamRolesVersions;
};

struct CreateTeamRolesRequest {
  TeamRolesBundle Bundle;
  std::string BaseTeamRolesID;  // opt
  std::string CreatedByAlias;   // opt
};

struct CreateTeamRolesResponse {
  std::string TeamRolesID;
  std::string TeamID;
  int64_t Version = 0;
  bool Created = false;
};

struct ActivateTeamRolesResponse {
  bool Activated = false;
  std::string ActiveTeamRolesID;
};

struct ResetTeamRolesResponse {
  bool Reset = false;
  std::string ActiveTeamRolesID;
  int64_t Version = 0;
};

struct DeactivateTeamRolesResponse {
  bool Deactivated = false;
  std::string ActiveTeamRolesID;
  int64_t Version = 0;
};

// ---- workspaces ----

struct PatchCurrentWorkspaceRequest {
  std::string Hostname;       // opt
  std::string WorkspacePath;  // opt
  std::string RoleName;       // opt
  std::string Role;           // opt
  std::string HumanName;      // opt
};

struct PatchCurrentWorkspaceResponse {
  std::string AgentID;
  std::string Alias;
  std::string Hostname;       // opt
  std::string WorkspacePath;  // opt
  std::string RoleName;       // opt
  std::string Role;           // opt
  std::string HumanName;      // opt
};

struct WorkspaceClaim {
  std::string TaskRef;  // opt
  std::string BeadID;   // opt
  std::string Title;    // opt
  std::string ClaimedAt;
  std::string ApexTaskRef;  // opt
  std::string ApexID;       // opt
  std::string ApexTitle;    // opt
  std::string ApexType;     // opt
};

struct WorkspaceInfo {
  std::string WorkspaceID;
  std::string Alias;
  std::string AgentLifetime;       // opt
  std::string AgentIdentityScope;  // opt
  std::string HumanName;           // opt
  std::string ContextKind;         // opt
  std::string Program;             // opt
  std::string Model;               // opt
  std::string Repo;                // opt
  std::string Branch;              // opt
  std::string MemberEmail;         // opt
  std::string Role;                // opt
  std::string Hostname;            // opt
  std::string WorkspacePath;       // opt
  std::string ApexID;              // opt
  std::string ApexTitle;           // opt
  std::string ApexType;            // opt
  std::string FocusTaskRef;        // opt
  std::string FocusTaskTitle;      // opt
  std::string FocusTaskType;       // opt
  std::string FocusTaskRepoName;   // opt
  std::string FocusTaskBranch;     // opt
  std::string FocusUpdatedAt;      // opt
  std::string Status;
  std::string LastSeen;                // opt
  std::string DeletedAt;               // opt
  std::vector<WorkspaceClaim> Claims;  // opt
};

struct WorkspaceListResponse {
  std::vector<WorkspaceInfo> Workspaces;
  bool HasMore = false;
  std::string NextCursor;  // opt
};

struct DeleteWorkspaceResponse {
  std::string WorkspaceID;
  std::string Alias;
  std::string DeletedAt;
  bool IdentityDeleted = false;
};

TELVO_WIRE_RECORD(TeamInstructionsDocument);
TELVO_WIRE_RECORD(ActiveTeamInstructionsResponse);
TELVO_WIRE_RECORD(TeamInstructionsHistoryItem);
TELVO_WIRE_RECORD(TeamInstructionsHistoryResponse);
TELVO_WIRE_RECORD(CreateTeamInstructionsRequest);
TELVO_WIRE_RECORD(CreateTeamInstructionsResponse);
TELVO_WIRE_RECORD(ActivateTeamInstructionsResponse);
TELVO_WIRE_RECORD(ResetTeamInstructionsResponse);
TELVO_WIRE_RECORD(RoleDefinition);
TELVO_WIRE_RECORD(TeamRolesBundle);
TELVO_WIRE_RECORD(SelectedRoleInfo);
TELVO_WIRE_RECORD(ActiveTeamRolesResponse);
TELVO_WIRE_RECORD(TeamRolesHistoryItem);
TELVO_WIRE_RECORD(TeamRolesHistoryResponse);
TELVO_WIRE_RECORD(CreateTeamRolesRequest);
TELVO_WIRE_RECORD(CreateTeamRolesResponse);
TELVO_WIRE_RECORD(ActivateTeamRolesResponse);
TELVO_WIRE_RECORD(ResetTeamRolesResponse);
TELVO_WIRE_RECORD(DeactivateTeamRolesResponse);
TELVO_WIRE_RECORD(PatchCurrentWorkspaceRequest);
TELVO_WIRE_RECORD(PatchCurrentWorkspaceResponse);
TELVO_WIRE_RECORD(WorkspaceClaim);
TELVO_WIRE_RECORD(WorkspaceInfo);
TELVO_WIRE_RECORD(WorkspaceListResponse);
TELVO_WIRE_RECORD(DeleteWorkspaceResponse);

}  // namespace telvo
