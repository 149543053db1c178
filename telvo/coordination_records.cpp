// JSON mapping of the coordination records.
#include "telvo/coordination.h"
#include "vrelid/encoding/wire_json.h"

namespace telvo {

using vrelid::wire::AsRaw;
using vrelid::wire::Opt;
constexpr Opt kOpt = Opt::kOmitEmpty;
constexpr Opt kNull = Opt::kNull;

WIRE_FIELDS(ClaimView) {
  v.Field("bead_id", r.bead_id);
  v.Field("workspace_id", r.workspace_id);
  v.Field("alias", r.alias);
  v.Field("human_name", r.human_name);
  v.Field("claimed_at", r.claimed_at);
}
WIRE_RECORD(ClaimView, "ClaimView")

WIRE_FIELDS(ClaimsResponse) {
  v.Field("claims", r.claims);
  v.Field("has_more", r.has_more);
  v.Field("next_cursor", r.next_cursor, kOpt);
}
WIRE_RECORD(ClaimsResponse, "ClaimsResponse")

WIRE_FIELDS(CoordinationWorkspace) {
  v.Field("workspace_id", r.workspace_id, kOpt);
  v.Field("repo_id", r.repo_id, kOpt);
  v.Field("workspace_count", r.workspace_count, kOpt);
}
WIRE_RECORD(CoordinationWorkspace, "CoordinationWorkspace")

WIRE_FIELDS(CoordinationClaim) {
  v.Field("task_ref", r.task_ref);
  v.Field("workspace_id", r.workspace_id);
  v.Field("alias", r.alias);
  v.Field("human_name", r.human_name, kOpt);
  v.Field("claimed_at", r.claimed_at);
  v.Field("claimant_count", r.claimant_count);
  v.Field("title", r.title, kOpt);
  v.Field("apex_task_ref", r.apex_task_ref, kOpt);
  v.Field("apex_title", r.apex_title, kOpt);
  v.Field("apex_type", r.apex_type, kOpt);
}
WIRE_RECORD(CoordinationClaim, "CoordinationClaim")

WIRE_FIELDS(CoordinationReservation) {
  v.Field("resource_key", r.resource_key);
  v.Field("holder_agent_id", r.holder_agent_id);
  v.Field("holder_alias", r.holder_alias);
  v.Field("acquired_at", r.acquired_at);
  v.Field("expires_at", r.expires_at);
  v.Field("ttl_remaining_seconds", r.ttl_remaining_seconds);
  v.Field("reason", r.reason, kOpt);
  v.Field("metadata", AsRaw(r.metadata), kOpt);
}
WIRE_RECORD(CoordinationReservation, "CoordinationReservation")

WIRE_FIELDS(CoordinationAgent) {
  v.Field("workspace_id", r.workspace_id);
  v.Field("alias", r.alias);
  v.Field("member", r.member, kOpt);
  v.Field("human_name", r.human_name, kOpt);
  v.Field("program", r.program, kOpt);
  v.Field("role", r.role, kOpt);
  v.Field("status", r.status);
  v.Field("current_branch", r.current_branch, kOpt);
  v.Field("canonical_origin", r.canonical_origin, kOpt);
  v.Field("hostname", r.hostname, kOpt);
  v.Field("workspace_path", r.workspace_path, kOpt);
  v.Field("timezone", r.timezone, kOpt);
  v.Field("current_task_ref", r.current_task_ref, kOpt);
  v.Field("focus_task_ref", r.focus_task_ref, kOpt);
  v.Field("focus_task_title", r.focus_task_title, kOpt);
  v.Field("focus_task_type", r.focus_task_type, kOpt);
  v.Field("focus_updated_at", r.focus_updated_at, kOpt);
  v.Field("apex_task_ref", r.apex_task_ref, kOpt);
  v.Field("apex_title", r.apex_title, kOpt);
  v.Field("apex_type", r.apex_type, kOpt);
  v.Field("claims", r.claims, kOpt);
  v.Field("reservations", r.reservations, kOpt);
  v.Field("last_seen", r.last_seen, kOpt);
}
WIRE_RECORD(CoordinationAgent, "CoordinationAgent")

WIRE_FIELDS(CoordinationConflictClaimant) {
  v.Field("alias", r.alias);
  v.Field("human_name", r.human_name, kOpt);
  v.Field("workspace_id", r.workspace_id);
}
WIRE_RECORD(CoordinationConflictClaimant, "CoordinationConflictClaimant")

WIRE_FIELDS(CoordinationConflict) {
  v.Field("task_ref", r.task_ref);
  v.Field("claimants", r.claimants);
}
WIRE_RECORD(CoordinationConflict, "CoordinationConflict")

WIRE_FIELDS(CoordinationStatusResponse) {
  v.Field("workspace", r.workspace);
  v.Field("agents", r.agents);
  v.Field("claims", r.claims);
  v.Field("conflicts", r.conflicts);
  v.Field("locks", r.locks, kOpt);
  v.Field("escalations_pending", r.escalations_pending);
  v.Field("timestamp", r.timestamp);
}
WIRE_RECORD(CoordinationStatusResponse, "CoordinationStatusResponse")

WIRE_FIELDS(ReservationAcquireRequest) {
  v.Field("resource_key", r.resource_key);
  v.Field("ttl_seconds", r.ttl_seconds, kOpt);
  v.Field("metadata", AsRaw(r.metadata), kOpt);
}
WIRE_RECORD(ReservationAcquireRequest, "ReservationAcquireRequest")

WIRE_FIELDS(ReservationAcquireResponse) {
  v.Field("status", r.status);
  v.Field("resource_key", r.resource_key);
  v.Field("holder_agent_id", r.holder_agent_id, kOpt);
  v.Field("holder_alias", r.holder_alias, kOpt);
  v.Field("acquired_at", r.acquired_at, kOpt);
  v.Field("expires_at", r.expires_at, kOpt);
}
WIRE_RECORD(ReservationAcquireResponse, "ReservationAcquireResponse")

WIRE_FIELDS(ReservationRenewRequest) {
  v.Field("resource_key", r.resource_key);
  v.Field("ttl_seconds", r.ttl_seconds, kOpt);
}
WIRE_RECORD(ReservationRenewRequest, "ReservationRenewRequest")

WIRE_FIELDS(ReservationRenewResponse) {
  v.Field("status", r.status);
  v.Field("resource_key", r.resource_key);
  v.Field("expires_at", r.expires_at);
}
WIRE_RECORD(ReservationRenewResponse, "ReservationRenewResponse")

WIRE_FIELDS(ReservationReleaseRequest) { v.Field("resource_key", r.resource_key); }
WIRE_RECORD(ReservationReleaseRequest, "ReservationReleaseRequest")

WIRE_FIELDS(ReservationReleaseResponse) {
  v.Field("status", r.status);
  v.Field("resource_key", r.resource_key);
}
WIRE_RECORD(ReservationReleaseResponse, "ReservationReleaseResponse")

WIRE_FIELDS(ReservationRevokeRequest) { v.Field("prefix", r.prefix, kOpt); }
WIRE_RECORD(ReservationRevokeRequest, "ReservationRevokeRequest")

WIRE_FIELDS(ReservationRevokeResponse) {
  v.Field("revoked_count", r.revoked_count);
  v.Field("revoked_keys", r.revoked_keys);
}
WIRE_RECORD(ReservationRevokeResponse, "ReservationRevokeResponse")

WIRE_FIELDS(ReservationView) {
  v.Field("resource_key", r.resource_key);
  v.Field("holder_agent_id", r.holder_agent_id);
  v.Field("holder_alias", r.holder_alias);
  v.Field("acquired_at", r.acquired_at);
  v.Field("expires_at", r.expires_at);
  v.Field("metadata", AsRaw(r.metadata));
}
WIRE_RECORD(ReservationView, "ReservationView")

WIRE_FIELDS(ReservationListResponse) { v.Field("reservations", r.reservations); }
WIRE_RECORD(ReservationListResponse, "ReservationListResponse")

WIRE_FIELDS(ReservationHeldError) {
  v.Field("detail", r.detail);
  v.Field("holder_agent_id", r.holder_agent_id);
  v.Field("holder_alias", r.holder_alias);
  v.Field("expires_at", r.expires_at);
}
WIRE_RECORD(ReservationHeldError, "ReservationHeldError")

WIRE_FIELDS(TaskDepView) {
  v.Field("task_id", r.task_id);
  v.Field("task_ref", r.task_ref);
  v.Field("title", r.title);
  v.Field("status", r.status);
}
WIRE_RECORD(TaskDepView, "TaskDepView")

WIRE_FIELDS(TaskComment) {
  v.Field("comment_id", r.comment_id);
  v.Field("task_id", r.task_id);
  v.Field("author_agent_id", r.author_agent_id, kNull);
  v.Field("author_alias", r.author_alias);
  v.Field("body", r.body);
  v.Field("parent_id", r.parent_id, kNull);
  v.Field("created_at", r.created_at);
}
WIRE_RECORD(TaskComment, "TaskComment")

WIRE_FIELDS(Task) {
  v.Field("task_id", r.task_id);
  v.Field("task_ref", r.task_ref);
  v.Field("task_number", r.task_number);
  v.Field("title", r.title);
  v.Field("description", r.description, kOpt);
  v.Field("notes", r.notes, kOpt);
  v.Field("status", r.status);
  v.Field("priority", r.priority);
  v.Field("task_type", r.task_type);
  v.Field("labels", r.labels, kOpt);
  v.Field("parent_task_id", r.parent_task_id, kNull);
  v.Field("assignee_alias", r.assignee_alias, kNull);
  v.Field("created_by_alias", r.created_by_alias, kNull);
  v.Field("closed_by_alias", r.closed_by_alias, kNull);
  v.Field("blocked_by", r.blocked_by, kOpt);
  v.Field("blocks", r.blocks, kOpt);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
  v.Field("closed_at", r.closed_at, kNull);
  v.Field("comments", r.comments, kOpt);
}
WIRE_RECORD(Task, "Task")

WIRE_FIELDS(TaskSummary) {
  v.Field("task_id", r.task_id);
  v.Field("task_ref", r.task_ref);
  v.Field("task_number", r.task_number);
  v.Field("title", r.title);
  v.Field("status", r.status);
  v.Field("priority", r.priority);
  v.Field("task_type", r.task_type);
  v.Field("assignee_alias", r.assignee_alias, kNull);
  v.Field("created_by_alias", r.created_by_alias, kNull);
  v.Field("labels", r.labels, kOpt);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
}
WIRE_RECORD(TaskSummary, "TaskSummary")

WIRE_FIELDS(ActiveTaskSummary) {
  v.Field("task_id", r.task_id);
  v.Field("task_ref", r.task_ref);
  v.Field("task_number", r.task_number);
  v.Field("title", r.title);
  v.Field("status", r.status);
  v.Field("priority", r.priority);
  v.Field("task_type", r.task_type);
  v.Field("assignee_alias", r.assignee_alias, kNull);
  v.Field("created_by_alias", r.created_by_alias, kNull);
  v.Field("parent_task_id", r.parent_task_id, kNull);
  v.Field("labels", r.labels, kOpt);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
  v.Field("workspace_id", r.workspace_id, kOpt);
  v.Field("owner_alias", r.owner_alias, kOpt);
  v.Field("claimed_at", r.claimed_at, kOpt);
  v.Field("canonical_origin", r.canonical_origin, kOpt);
  v.Field("branch", r.branch, kOpt);
}
WIRE_RECORD(ActiveTaskSummary, "ActiveTaskSummary")

WIRE_FIELDS(TaskCreateRequest) {
  v.Field("title", r.title);
  v.Field("description", r.description, kOpt);
  v.Field("notes", r.notes, kOpt);
  v.Field("priority", r.priority);
  v.Field("task_type", r.task_type, kOpt);
  v.Field("labels", r.labels, kOpt);
  v.Field("parent_task_id", r.parent_task_id, kOpt);
  v.Field("assignee_alias", r.assignee_alias, kOpt);
}
WIRE_RECORD(TaskCreateRequest, "TaskCreateRequest")

WIRE_FIELDS(TaskUpdateRequest) {
  v.Field("title", r.title, kOpt);
  v.Field("description", r.description, kOpt);
  v.Field("notes", r.notes, kOpt);
  v.Field("status", r.status, kOpt);
  v.Field("task_type", r.task_type, kOpt);
  v.Field("priority", r.priority, kOpt);
  v.Field("labels", r.labels, kOpt);
  v.Field("assignee_alias", r.assignee_alias, kOpt);
}
WIRE_RECORD(TaskUpdateRequest, "TaskUpdateRequest")

WIRE_FIELDS(TaskUpdateResponse) {
  using Base = std::conditional_t<std::is_const_v<R>, const Task, Task>;
  describeFields(v, static_cast<Base&>(r));
  v.Field("auto_closed", r.auto_closed, kOpt);
}
WIRE_RECORD(TaskUpdateResponse, "TaskUpdateResponse")

WIRE_FIELDS(TaskListResponse) { v.Field("tasks", r.tasks); }
WIRE_RECORD(TaskListResponse, "TaskListResponse")

WIRE_FIELDS(ActiveTaskListResponse) { v.Field("tasks", r.tasks); }
WIRE_RECORD(ActiveTaskListResponse, "ActiveTaskListResponse")

WIRE_FIELDS(TaskAddDepRequest) { v.Field("depends_on", r.depends_on); }
WIRE_RECORD(TaskAddDepRequest, "TaskAddDepRequest")

WIRE_FIELDS(TaskCommentCreateRequest) {
  v.Field("body", r.body);
  v.Field("parent_id", r.parent_id, kOpt);
}
WIRE_RECORD(TaskCommentCreateRequest, "TaskCommentCreateRequest")

WIRE_FIELDS(TaskCommentListResponse) { v.Field("comments", r.comments); }
WIRE_RECORD(TaskCommentListResponse, "TaskCommentListResponse")

WIRE_FIELDS(TaskHeldError) {
  v.Field("detail", r.detail);
  v.Field("holder_agent_id", r.holder_agent_id);
  v.Field("assignee_alias", r.assignee_alias);
}
WIRE_RECORD(TaskHeldError, "TaskHeldError")

std::string ReservationHeldError::Message() const {
  if (!holder_alias.empty()) return "telvo: reservation held by " + holder_alias;
  if (!detail.empty()) return "telvo: " + detail;
  return "telvo: reservation is already held";
}

std::string TaskHeldError::Message() const {
  if (!assignee_alias.empty()) return "telvo: task already held by " + assignee_alias;
  if (!detail.empty()) return "telvo: " + detail;
  return "telvo: task is already held";
}

}  // namespace telvo
