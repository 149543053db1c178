// Wire records of the team coordination calls: work claims, coordination status, distributed
// locks (reservations on the wire), tasks with dependencies and comments.
//
// Encoding rules per field: most keys are always written; "opt" keys (commented) are left out
// when empty, false or zero; std::optional keys marked "null" are always written and are null
// when unset.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace telvo {

// Declares the JSON mapping of a wire record.
#define TELVO_WIRE_RECORD(Record)                      \
  nlohmann::ordered_json ToJSON(const Record& record); \
  base::Result<void> FromJSON(const nlohmann::json& j, Record* record)

// ---- claims and status ----

struct ClaimView {
  std::string BeadID;
  std::string WorkspaceID;
  std::string Alias;
  std::string HumanName;
  std::string ClaimedAt;
};

struct ClaimsResponse {
  std::vector<ClaimView> Claims;
  bool HasMore = false;
  std::string NextCursor;  // opt
};

struct CoordinationWorkspace {
  std::string WorkspaceID;     // opt
  std::string RepoID;          // opt
  int64_t WorkspaceCount = 0;  // opt
};

struct CoordinationClaim {
  std::string TaskRef;
  std::string WorkspaceID;
  std::string Alias;
  std::string HumanName;  // opt
  std::string ClaimedAt;
  int64_t ClaimantCount = 0;
  std::string Title;        // opt
  std::string ApexTaskRef;  // opt
  std::string ApexTitle;    // opt
  std::string ApexType;     // opt
};

struct CoordinationReservation {
  std::string ResourceKey;
  std::string HolderAgentID;
  std::string HolderAlias;
  std::string AcquiredAt;
  std::string ExpiresAt;
  int64_t TTLRemainingSeconds = 0;
  std::string Reason;    // opt
  std::string Metadata;  // opt, free JSON object as text
};

struct CoordinationAgent {
  std::string WorkspaceID;
  std::string Alias;
  std::string Member;     // opt
  std::string HumanName;  // opt
  std::string Program;    // opt
  std::string Role;       // opt
  std::string Status;
  std::string CurrentBranch;                          // opt
  std::string CanonicalOrigin;                        // opt
  std::string Hostname;                               // opt
  std::string WorkspacePath;                          // opt
  std::string Timezone;                               // opt
  std::string CurrentTaskRef;                         // opt
  std::string FocusTaskRef;                           // opt
  std::string FocusTaskTitle;                         // opt
  std::string FocusTaskType;                          // opt
  std::string FocusUpdatedAt;                         // opt
  std::string ApexTaskRef;                            // opt
  std::string ApexTitle;                              // opt
  std::string ApexType;                               // opt
  std::vector<CoordinationClaim> Claims;              // opt
  std::vector<CoordinationReservation> Reservations;  // opt
  std::string LastSeen;                               // opt
};

struct CoordinationConflictClaimant {
  std::string Alias;
  std::string HumanName;  // opt
  std::string WorkspaceID;
};

struct CoordinationConflict {
  std::string TaskRef;
  std::vector<CoordinationConflictClaimant> Claimants;
};

struct CoordinationStatusResponse {
  CoordinationWorkspace Workspace;
  std::vector<CoordinationAgent> Agents;
  std::vector<CoordinationClaim> Claims;
  std::vector<CoordinationConflict> Conflicts;
  std::vector<CoordinationReservation> Locks;  // opt
  int64_t EscalationsPending = 0;
  std::string Timestamp;
};

// ---- locks ----

struct ReservationAcquireRequest {
  std::string ResourceKey;
  int64_t TTLSeconds = 0;  // opt
  std::string Metadata;    // opt, free JSON object as text
};

struct ReservationAcquireResponse {
  std::string Status;
  std::string ResourceKey;
  std::string HolderAgentID;  // opt
  std::string HolderAlias;    // opt
  std::string AcquiredAt;     // opt
  std::string ExpiresAt;      // opt
};

struct ReservationRenewRequest {
  std::string ResourceKey;
  int64_t TTLSeconds = 0;  // opt
};

struct ReservationRenewResponse {
  std::string Status;
  std::string ResourceKey;
  std::string ExpiresAt;
};

struct ReservationReleaseRequest {
  std::string ResourceKey;
};

struct ReservationReleaseResponse {
  std::string Status;
  std::string ResourceKey;
};

struct ReservationRevokeRequest {
  std::string Prefix;  // opt
};

struct ReservationRevokeResponse {
  int64_t RevokedCount = 0;
  std::vector<std::string> RevokedKeys;
};

struct ReservationView {
  std::string ResourceKey;
  std::string HolderAgentID;
  std::string HolderAlias;
  std::string AcquiredAt;
  std::string ExpiresAt;
  std::string Metadata;  // free JSON object as text; null when empty
};

struct ReservationListResponse {
  std::vector<ReservationView> Reservations;
};

// A lock held by another agent (a 409 answer to taking it).
struct ReservationHeldError {
  std::string Detail;
  std::string HolderAgentID;
  std::string HolderAlias;
  std::string ExpiresAt;

  std::string Message() const;
};

// ---- tasks ----

struct TaskDepView {
  std::string TaskID;
  std::string TaskRef;
  std::string Title;
  std::string Status;
};

struct TaskComment {
  std::string CommentID;
  std::string TaskID;
  std::optional<std::string> AuthorAgentID;  // null
  std::string AuthorAlias;
  std::string Body;
  std::optional<std::string> ParentID;  // null
  std::string CreatedAt;
};

struct Task {
  std::string TaskID;
  std::string TaskRef;
  int64_t TaskNumber = 0;
  std::string Title;
  std::string Description;  // opt
  std::string Notes;        // opt
  std::string Status;
  int64_t Priority = 0;
  std::string TaskType;
  std::vector<std::string> Labels;            // opt
  std::optional<std::string> ParentTaskID;    // null
  std::optional<std::string> AssigneeAlias;   // null
  std::optional<std::string> CreatedByAlias;  // null
  std::optional<std::string> ClosedByAlias;   // null
  std::vector<TaskDepView> BlockedBy;         // opt
  std::vector<TaskDepView> Blocks;            // opt
  std::string CreatedAt;
  std::string UpdatedAt;
  std::optional<std::string> ClosedAt;  // null
  std::vector<TaskComment> Comments;    // opt
};

struct TaskSummary {
  std::string TaskID;
  std::string TaskRef;
  int64_t TaskNumber = 0;
  std::string Title;
  std::string Status;
  int64_t Priority = 0;
  std::string TaskType;
  std::optional<std::string> AssigneeAlias;   // null
  std::optional<std::string> CreatedByAlias;  // null
  std::vector<std::string> Labels;            // opt
  std::string CreatedAt;
  std::string UpdatedAt;
};

struct ActiveTaskSummary {
  std::string TaskID;
  std::string TaskRef;
  int64_t TaskNumber = 0;
  std::string Title;
  std::string Status;
  int64_t Priority = 0;
  std::string TaskType;
  std::optional<std::string> AssigneeAlias;   // null
  std::optional<std::string> CreatedByAlias;  // null
  std::optional<std::string> ParentTaskID;    // null
  std::vector<std::string> Labels;            // opt
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string WorkspaceID;      // opt
  std::string OwnerAlias;       // opt
  std::string ClaimedAt;        // opt
  std::string CanonicalOrigin;  // opt
  std::string Branch;           // opt
};

struct TaskCreateRequest {
  std::string Title;
  std::string Description;          // opt
  std::string Notes;                // opt
  int64_t Priority = 0;             // always written
  std::string TaskType;             // opt
  std::vector<std::string> Labels;  // opt
  std::string ParentTaskID;         // opt
  std::string AssigneeAlias;        // opt
};

// Every field is sent only when set, so leaving a field alone differs from emptying it. A set
// but empty label list is not sent.
struct TaskUpdateRequest {
  std::optional<std::string> Title;
  std::optional<std::string> Description;
  std::optional<std::string> Notes;
  std::optional<std::string> Status;
  std::optional<std::string> TaskType;
  std::optional<int64_t> Priority;
  std::optional<std::vector<std::string>> Labels;
  std::optional<std::string> AssigneeAlias;
};

struct TaskUpdateResponse : Task {
  std::vector<TaskSummary> AutoClosed;  // opt
};

struct TaskListResponse {
  std::vector<TaskSummary> Tasks;
};

struct ActiveTaskListResponse {
  std::vector<ActiveTaskSummary> Tasks;
};

struct TaskAddDepRequest {
  std::string DependsOn;
};

struct TaskCommentCreateRequest {
  std::string Body;
  std::string ParentID;  // opt
};

struct TaskCommentListResponse {
  std::vector<TaskComment> Comments;
};

// A task held by another agent (a 409 answer to updating it).
struct TaskHeldError {
  std::string Detail;
  std::string HolderAgentID;
  std::string AssigneeAlias;

  std::string Message() const;
};

TELVO_WIRE_RECORD(ClaimView);
TELVO_WIRE_RECORD(ClaimsResponse);
TELVO_WIRE_RECORD(CoordinationWorkspace);
TELVO_WIRE_RECORD(CoordinationClaim);
TELVO_WIRE_RECORD(CoordinationReservation);
TELVO_WIRE_RECORD(CoordinationAgent);
TELVO_WIRE_RECORD(CoordinationConflictClaimant);
TELVO_WIRE_RECORD(CoordinationConflict);
TELVO_WIRE_RECORD(CoordinationStatusResponse);
TELVO_WIRE_RECORD(ReservationAcquireRequest);
TELVO_WIRE_RECORD(ReservationAcquireResponse);
TELVO_WIRE_RECORD(ReservationRenewRequest);
TELVO_WIRE_RECORD(ReservationRenewResponse);
TELVO_WIRE_RECORD(ReservationReleaseRequest);
TELVO_WIRE_RECORD(ReservationReleaseResponse);
TELVO_WIRE_RECORD(ReservationRevokeRequest);
TELVO_WIRE_RECORD(ReservationRevokeResponse);
TELVO_WIRE_RECORD(ReservationView);
TELVO_WIRE_RECORD(ReservationListResponse);
TELVO_WIRE_RECORD(ReservationHeldError);
TELVO_WIRE_RECORD(TaskDepView);
TELVO_WIRE_RECORD(TaskComment);
TELVO_WIRE_RECORD(Task);
TELVO_WIRE_RECORD(TaskSummary);
TELVO_WIRE_RECORD(ActiveTaskSummary);
TELVO_WIRE_RECORD(TaskCreateRequest);
TELVO_WIRE_RECORD(TaskUpdateRequest);
TELVO_WIRE_RECORD(TaskUpdateResponse);
TELVO_WIRE_RECORD(TaskListResponse);
TELVO_WIRE_RECORD(ActiveTaskListResponse);
TELVO_WIRE_RECORD(TaskAddDepRequest);
TELVO_WIRE_RECORD(TaskCommentCreateRequest);
TELVO_WIRE_RECORD(TaskCommentListResponse);
TELVO_WIRE_RECORD(TaskHeldError);

}  // namespace telvo
