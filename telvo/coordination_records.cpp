// JSON mapping of the coordination records.
#include "telvo/coordination.h"
#include "vrelid/wire_json.h"

namespace telvo {

using vrelid::wire::AsRaw;
using vrelid::wire::Opt;
constexpr Opt kOpt = Opt::kOmitEmpty;
constexpr Opt kNull = Opt::kNull;

WIRE_FIELDS(ClaimView) {
  v.Field("bead_id", r.BeadID);
  v.Field("workspace_id", r.WorkspaceID);
  v.Field("alias", r.Alias);
  v.Field("human_name", r.HumanName);
  v.Field("claimed_at", r.ClaimedAt);
}
WIRE_RECORD(ClaimView, "ClaimView")

WIRE_FIELDS(ClaimsResponse) {
  v.Field("claims", r.Claims);
  v.Field("has_more", r.HasMore);
  v.Field("next_cursor", r.NextCursor, kOpt);
}
WIRE_RECORD(ClaimsResponse, "ClaimsResponse")

WIRE_FIELDS(CoordinationWorkspace) {
  v.Field("workspace_id", r.WorkspaceID, kOpt);
  v.Field("repo_id", r.RepoID, kOpt);
  v.Field("workspace_count", r.WorkspaceCount, kOpt);
}
WIRE_RECORD(CoordinationWorkspace, "CoordinationWorkspace")

WIRE_FIELDS(CoordinationClaim) {
  v.Field("task_ref", r.TaskRef);
  v.Field("workspace_id", r.WorkspaceID);
  v.Field("alias", r.Alias);
  v.Field("human_name", r.HumanName, kOpt);
  v.Field("claimed_at", r.ClaimedAt);
  v.Field("claimant_count", r.ClaimantCount);
  v.Field("title", r.Title, kOpt);
  v.Field("apex_task_ref", r.ApexTaskRef, kOpt);
  v.Field("apex_title", r.ApexTitle, kOpt);
  v.Field("apex_type", r.ApexType, kOpt);
}
WIRE_RECORD(CoordinationClaim, "CoordinationClaim")

WIRE_FIELDS(CoordinationReservation) {
  v.Field("resource_key", r.ResourceKey);
  v.Field("holder_agent_id", r.HolderAgentID);
  v.Field("holder_alias", r.HolderAlias);
  v.Field("acquired_at", r.AcquiredAt);
  v.Field("expires_at", r.ExpiresAt);
  v.Field("ttl_remaining_seconds", r.TTLRemainingSeconds);
  v.Field("reason", r.Reason, kOpt);
  v.Field("metadata", AsRaw(r.Metadata), kOpt);
}
WIRE_RECORD(CoordinationReservation, "CoordinationReservation")

WIRE_FIELDS(CoordinationAgent) {
  v.Field("workspace_id", r.WorkspaceID);
  v.Field("alias", r.Alias);
  v.Field("member", r.Member, kOpt);
  v.Field("human_name", r.HumanName, kOpt);
  v.Field("program", r.Program, kOpt);
  v.Field("role", r.Role, kOpt);
  v.Field("status", r.Status);
  v.Field("current_branch", r.CurrentBranch, kOpt);
  v.Field("canonical_origin", r.CanonicalOrigin, kOpt);
  v.Field("hostname", r.Hostname, kOpt);
  v.Field("workspace_path", r.WorkspacePath, kOpt);
  v.Field("timezone", r.Timezone, kOpt);
  v.Field("current_task_ref", r.CurrentTaskRef, kOpt);
  v.Field("focus_task_ref", r.FocusTaskRef, kOpt);
  v.Field("focus_task_title", r.FocusTaskTitle, kOpt);
  v.Field("focus_task_type", r.FocusTaskType, kOpt);
  v.Field("focus_updated_at", r.FocusUpdatedAt, kOpt);
  v.Field("apex_task_ref", r.ApexTaskRef, kOpt);
  v.Field("apex_title", r.ApexTitle, kOpt);
  v.Field("apex_type", r.ApexType, kOpt);
  v.Field("claims", r.Claims, kOpt);
  v.Field("reservations", r.Reservations, kOpt);
  v.Field("last_seen", r.LastSeen, kOpt);
}
WIRE_RECORD(CoordinationAgent, "CoordinationAgent")

WIRE_FIELDS(CoordinationConflictClaimant) {
  v.Field("alias", r.Alias);
  v.Field("human_name", r.HumanName, kOpt);
  v.Field("workspace_id", r.WorkspaceID);
}
WIRE_RECORD(CoordinationConflictClaimant, "CoordinationConflictClaimant")

WIRE_FIELDS(CoordinationConflict) {
  v.Field("task_ref", r.TaskRef);
  v.Field("claimants", r.Claimants);
}
WIRE_RECORD(CoordinationConflict, "CoordinationConflict")

WIRE_FIELDS(CoordinationStatusResponse) {
  v.Field("workspace", r.Workspace);
  v.Field("agents", r.Agents);
  v.Field("claims", r.Claims);
  v.Field("conflicts", r.Conflicts);
  v.Field("locks", r.Locks, kOpt);
  v.Field("escalations_pending", r.EscalationsPending);
  v.Field("timestamp", r.Timestamp);
}
WIRE_RECORD(CoordinationStatusResponse, "CoordinationStatusResponse")

WIRE_FIELDS(ReservationAcquireRequest) {
  v.Field("resource_key", r.ResourceKey);
  v.Field("ttl_seconds", r.TTLSeconds, kOpt);
  v.Field("metadata", AsRaw(r.Metadata), kOpt);
}
WIRE_RECORD(ReservationAcquireRequest, "ReservationAcquireRequest")

WIRE_FIELDS(ReservationAcquireResponse) {
  v.Field("status", r.Status);
  v.Field("resource_key", r.ResourceKey);
  v.Field("holder_agent_id", r.HolderAgentID, kOpt);
  v.Field("holder_alias", r.HolderAlias, kOpt);
  v.Field("acquired_at", r.AcquiredAt, kOpt);
  v.Field("expires_at", r.ExpiresAt, kOpt);
}
WIRE_RECORD(ReservationAcquireResponse, "ReservationAcquireResponse")

WIRE_FIELDS(ReservationRenewRequest) {
  v.Field("resource_key", r.ResourceKey);
  v.Field("ttl_seconds", r.TTLSeconds, kOpt);
}
WIRE_RECORD(ReservationRenewRequest, "ReservationRenewRequest")

WIRE_FIELDS(ReservationRenewResponse) {
  v.Field("status", r.Status);
  v.Field("resource_key", r.ResourceKey);
  v.Field("expires_at", r.ExpiresAt);
}
WIRE_RECORD(ReservationRenewResponse, "ReservationRenewResponse")

WIRE_FIELDS(ReservationReleaseRequest) { v.Field("resource_key", r.ResourceKey); }
WIRE_RECORD(ReservationReleaseRequest, "ReservationReleaseRequest")

WIRE_FIELDS(ReservationReleaseResponse) {
  v.Field("status", r.Status);
  v.Field("resource_key", r.ResourceKey);
}
WIRE_RECORD(ReservationReleaseResponse, "ReservationReleaseResponse")

WIRE_FIELDS(ReservationRevokeRequest) { v.Field("prefix", r.Prefix, kOpt); }
WIRE_RECORD(ReservationRevokeRequest, "ReservationRevokeRequest")

WIRE_FIELDS(ReservationRevokeResponse) {
  v.Field("revoked_count", r.RevokedCount);
  v.Field("revoked_keys", r.RevokedKeys);
}
WIRE_RECORD(ReservationRevokeResponse, "ReservationRevokeResponse")

WIRE_FIELDS(ReservationView) {
  v.Field("resource_key", r.ResourceKey);
  v.Field("holder_agent_id", r.HolderAgentID);
  v.Field("holder_alias", r.HolderAlias);
  v.Field("acquired_at", r.AcquiredAt);
  v.Field("expires_at", r.ExpiresAt);
  v.Field("metadata", AsRaw(r.Metadata));
}
WIRE_RECORD(ReservationView, "ReservationView")

WIRE_FIELDS(ReservationListResponse) { v.Field("reservations", r.Reservations); }
WIRE_RECORD(ReservationListResponse, "ReservationListResponse")

WIRE_FIELDS(ReservationHeldError) {
  v.Field("detail", r.Detail);
  v.Field("holder_agent_id", r.HolderAgentID);
  v.Field("holder_alias", r.HolderAlias);
  v.Field("expires_at", r.ExpiresAt);
}
WIRE_RECORD(ReservationHeldError, "ReservationHeldError")

WIRE_FIELDS(TaskDepView) {
  v.Field("task_id", r.TaskID);
  v.Field("task_ref", r.TaskRef);
  v.Field("title", r.Title);
  v.Field("status", r.Status);
}
WIRE_RECORD(TaskDepView, "TaskDepView")

WIRE_FIELDS(TaskComment) {
  v.Field("comment_id", r.CommentID);
  v.Field("task_id", r.TaskID);
  v.Field("author_agent_id", r.AuthorAgentID, kNull);
  v.Field("author_alias", r.AuthorAlias);
  v.Field("body", r.Body);
  v.Field("parent_id", r.ParentID, kNull);
  v.Field("created_at", r.CreatedAt);
}
WIRE_RECORD(TaskComment, "TaskComment")

WIRE_FIELDS(Task) {
  v.Field("task_id", r.TaskID);
  v.Field("task_ref", r.TaskRef);
  v.Field("task_number", r.TaskNumber);
  v.Field("title", r.Title);
  v.Field("description", r.Description, kOpt);
  v.Field("notes", r.Notes, kOpt);
  v.Field("status", r.Status);
  v.Field("priority", r.Priority);
  v.Field("task_type", r.TaskType);
  v.Field("labels", r.Labels, kOpt);
  v.Field("parent_task_id", r.ParentTaskID, kNull);
  v.Field("assignee_alias", r.AssigneeAlias, kNull);
  v.Field("created_by_alias", r.CreatedByAlias, kNull);
  v.Field("closed_by_alias", r.ClosedByAlias, kNull);
  v.Field("blocked_by", r.BlockedBy, kOpt);
  v.Field("blocks", r.Blocks, kOpt);
  v.Field("created_at", r.CreatedAt);
  v.Field("updated_at", r.UpdatedAt);
  v.Field("closed_at", r.ClosedAt, kNull);
  v.Field("comments", r.Comments, kOpt);
}
WIRE_RECORD(Task, "Task")

WIRE_FIELDS(TaskSummary) {
  v.Field("task_id", r.TaskID);
  v.Field("task_ref", r.TaskRef);
  v.Field("task_number", r.TaskNumber);
  v.Field("title", r.Title);
  v.Field("status", r.Status);
  v.Field("priority", r.Priority);
  v.Field("task_type", r.TaskType);
  v.Field("assignee_alias", r.AssigneeAlias, kNull);
  v.Field("created_by_alias", r.CreatedByAlias, kNull);
  v.Field("labels", r.Labels, kOpt);
  v.Field("created_at", r.CreatedAt);
  v.Field("updated_at", r.UpdatedAt);
}
WIRE_RECORD(TaskSummary, "TaskSummary")

WIRE_FIELDS(ActiveTaskSummary) {
  v.Field("task_id", r.TaskID);
  v.Field("task_ref", r.TaskRef);
  v.Field("task_number", r.TaskNumber);
  v.Field("title", r.Title);
  v.Field("status", r.Status);
  v.Field("priority", r.Priority);
  v.Field("task_type", r.TaskType);
  v.Field("assignee_alias", r.AssigneeAlias, kNull);
  v.Field("created_by_alias", r.CreatedByAlias, kNull);
  v.Field("parent_task_id", r.ParentTaskID, kNull);
  v.Field("labels", r.Labels, kOpt);
  v.Field("created_at", r.CreatedAt);
  v.Field("updated_at", r.UpdatedAt);
  v.Field("workspace_id", r.WorkspaceID, kOpt);
  v.Field("owner_alias", r.OwnerAlias, kOpt);
  v.Field("claimed_at", r.ClaimedAt, kOpt);
  v.Field("canonical_origin", r.CanonicalOrigin, kOpt);
  v.Field("branch", r.Branch, kOpt);
}
WIRE_RECORD(ActiveTaskSummary, "ActiveTaskSummary")

WIRE_FIELDS(TaskCreateRequest) {
  v.Field("title", r.Title);
  v.Field("description", r.Description, kOpt);
  v.Field("notes", r.Notes, kOpt);
  v.Field("priority", r.Priority);
  v.Field("task_type", r.TaskType, kOpt);
  v.Field("labels", r.Labels, kOpt);
  v.Field("parent_task_id", r.ParentTaskID, kOpt);
  v.Field("assignee_alias", r.AssigneeAlias, kOpt);
}
WIRE_RECORD(TaskCreateRequest, "TaskCreateRequest")

WIRE_FIELDS(TaskUpdateRequest) {
  v.Field("title", r.Title, kOpt);
  v.Field("description", r.Description, kOpt);
  v.Field("notes", r.Notes, kOpt);
  v.Field("status", r.Status, kOpt);
  v.Field("task_type", r.TaskType, kOpt);
  v.Field("priority", r.Priority, kOpt);
  v.Field("labels", r.Labels, kOpt);
  v.Field("assignee_alias", r.AssigneeAlias, kOpt);
}
WIRE_RECORD(TaskUpdateRequest, "TaskUpdateRequest")

WIRE_FIELDS(TaskUpdateResponse) {
  using Base = std::conditional_t<std::is_const_v<R>, const Task, Task>;
  describeFields(v, static_cast<Base&>(r));
  v.Field("auto_closed", r.AutoClosed, kOpt);
}
WIRE_RECORD(TaskUpdateResponse, "TaskUpdateResponse")

WIRE_FIELDS(TaskListResponse) { v.Field("tasks", r.Tasks); }
WIRE_RECORD(TaskListResponse, "TaskListResponse")

WIRE_FIELDS(ActiveTaskListResponse) { v.Field("tasks", r.Tasks); }
WIRE_RECORD(ActiveTaskListResponse, "ActiveTaskListResponse")

WIRE_FIELDS(TaskAddDepRequest) { v.Field("depends_on", r.DependsOn); }
WIRE_RECORD(TaskAddDepRequest, "TaskAddDepRequest")

WIRE_FIELDS(TaskCommentCreateRequest) {
  v.Field("body", r.Body);
  v.Field("parent_id", r.ParentID, kOpt);
}
WIRE_RECORD(TaskCommentCreateRequest, "TaskCommentCreateRequest")

WIRE_FIELDS(TaskCommentListResponse) { v.Field("comments", r.Comments); }
WIRE_RECORD(TaskCommentListResponse, "TaskCommentListResponse")

WIRE_FIELDS(TaskHeldError) {
  v.Field("detail", r.Detail);
  v.Field("holder_agent_id", r.HolderAgentID);
  v.Field("assignee_alias", r.AssigneeAlias);
}
WIRE_RECORD(TaskHeldError, "TaskHeldError")

std::string ReservationHeldError::Message() const {
  if (!HolderAlias.empty()) return "telvo: reservation held by " + HolderAlias;
  if (!Detail.empty()) return "telvo: " + Detail;
  return "telvo: reservation is already held";
}

std::string TaskHeldError::Message() const {
  if (!AssigneeAlias.empty()) return "telvo: task already held by " + AssigneeAlias;
  if (!Detail.empty()) return "telvo: " + Detail;
  return "telvo: task is already held";
}

}  // namespace telvo
