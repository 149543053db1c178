// JSON mapping of the coordination records.
#include "telvo/coordination.h"
#include "vrelid/encoding/wire_json.h"

namespace telvo {

using vrelid::wire::AsRaw;
using vrelid::wire::Opt;

// Pairs each record member with its JSON key by passing both to a visitor, v. One field list per
// record is the single place where its key names and options are decided. The record type R may be
// const or mutable, as the list for TaskUpdateResponse shows, so a list must compile for both. A
// key that changes here changes the wire format for whoever is on the other end. The two Message
// methods at the end are separate from the mapping: they turn the "already held" errors into text
// for people.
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
  // has_more carries no option here, while the reservation, task, comment and status responses
  // mark theirs kOmitEmpty. Code that compares raw JSON across these responses must allow for the
  // difference.
  v.Field("has_more", r.has_more);
  v.Field("next_cursor", r.next_cursor, Opt::kOmitEmpty);
}
WIRE_RECORD(ClaimsResponse, "ClaimsResponse")

WIRE_FIELDS(CoordinationWorkspace) {
  // All three keys are kOmitEmpty, so a workspace with nothing set maps to an object without keys.
  // CoordinationStatusResponse lists "workspace" without an option, so the key itself does not
  // depend on these members.
  v.Field("workspace_id", r.workspace_id, Opt::kOmitEmpty);
  v.Field("repo_id", r.repo_id, Opt::kOmitEmpty);
  v.Field("workspace_count", r.workspace_count, Opt::kOmitEmpty);
}
WIRE_RECORD(CoordinationWorkspace, "CoordinationWorkspace")

WIRE_FIELDS(CoordinationClaim) {
  v.Field("task_ref", r.task_ref);
  v.Field("workspace_id", r.workspace_id);
  v.Field("alias", r.alias);
  v.Field("human_name", r.human_name, Opt::kOmitEmpty);
  v.Field("claimed_at", r.claimed_at);
  // A plain field, unlike the title and apex keys below it: the count is part of the record
  // whatever its value.
  v.Field("claimant_count", r.claimant_count);
  v.Field("title", r.title, Opt::kOmitEmpty);
  v.Field("apex_task_ref", r.apex_task_ref, Opt::kOmitEmpty);
  v.Field("apex_title", r.apex_title, Opt::kOmitEmpty);
  v.Field("apex_type", r.apex_type, Opt::kOmitEmpty);
}
WIRE_RECORD(CoordinationClaim, "CoordinationClaim")

WIRE_FIELDS(CoordinationReservation) {
  v.Field("resource_key", r.resource_key);
  v.Field("holder_agent_id", r.holder_agent_id);
  v.Field("holder_alias", r.holder_alias);
  v.Field("acquired_at", r.acquired_at);
  v.Field("expires_at", r.expires_at);
  // Listed without an option, so a reservation with no time left still states its remaining
  // seconds instead of dropping the key.
  v.Field("ttl_remaining_seconds", r.ttl_remaining_seconds);
  v.Field("reason", r.reason, Opt::kOmitEmpty);
  // Metadata goes through AsRaw instead of being passed as an ordinary member. The same wrapper is
  // used in ReservationAcquireRequest and ReservationView, so keep the three in step if its
  // representation changes.
  v.Field("metadata", AsRaw(r.metadata), Opt::kOmitEmpty);
}
WIRE_RECORD(CoordinationReservation, "CoordinationReservation")

WIRE_FIELDS(CoordinationAgent) {
  // Only workspace_id, alias and status are listed without an option in this record. A reader has
  // to cope with any of the other keys being absent, including the focus and apex groups, whose
  // members are optional one by one and not as a unit.
  v.Field("workspace_id", r.workspace_id);
  v.Field("alias", r.alias);
  v.Field("member", r.member, Opt::kOmitEmpty);
  v.Field("human_name", r.human_name, Opt::kOmitEmpty);
  v.Field("program", r.program, Opt::kOmitEmpty);
  v.Field("role", r.role, Opt::kOmitEmpty);
  v.Field("status", r.status);
  v.Field("current_branch", r.current_branch, Opt::kOmitEmpty);
  v.Field("canonical_origin", r.canonical_origin, Opt::kOmitEmpty);
  v.Field("hostname", r.hostname, Opt::kOmitEmpty);
  v.Field("workspace_path", r.workspace_path, Opt::kOmitEmpty);
  v.Field("timezone", r.timezone, Opt::kOmitEmpty);
  v.Field("current_task_ref", r.current_task_ref, Opt::kOmitEmpty);
  v.Field("focus_task_ref", r.focus_task_ref, Opt::kOmitEmpty);
  v.Field("focus_task_title", r.focus_task_title, Opt::kOmitEmpty);
  v.Field("focus_task_type", r.focus_task_type, Opt::kOmitEmpty);
  v.Field("focus_updated_at", r.focus_updated_at, Opt::kOmitEmpty);
  v.Field("apex_task_ref", r.apex_task_ref, Opt::kOmitEmpty);
  v.Field("apex_title", r.apex_title, Opt::kOmitEmpty);
  v.Field("apex_type", r.apex_type, Opt::kOmitEmpty);
  // An agent's own claims and reservations are kOmitEmpty, whereas the response-level "claims"
  // list in CoordinationStatusResponse is not. A missing key here is to be read as an agent
  // without any.
  v.Field("claims", r.claims, Opt::kOmitEmpty);
  v.Field("reservations", r.reservations, Opt::kOmitEmpty);
  v.Field("last_seen", r.last_seen, Opt::kOmitEmpty);
}
WIRE_RECORD(CoordinationAgent, "CoordinationAgent")

WIRE_FIELDS(CoordinationConflictClaimant) {
  v.Field("alias", r.alias);
  v.Field("human_name", r.human_name, Opt::kOmitEmpty);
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
  // The one list in this response marked kOmitEmpty; agents, claims and conflicts are plain
  // fields. Code reading the response must not take a missing "locks" for a malformed reply.
  v.Field("locks", r.locks, Opt::kOmitEmpty);
  v.Field("escalations_pending", r.escalations_pending);
  v.Field("timestamp", r.timestamp);
  v.Field("has_more", r.has_more, Opt::kOmitEmpty);
  v.Field("next_cursor", r.next_cursor, Opt::kOmitEmpty);
}
WIRE_RECORD(CoordinationStatusResponse, "CoordinationStatusResponse")

WIRE_FIELDS(ReservationAcquireRequest) {
  v.Field("resource_key", r.resource_key);
  // An empty ttl_seconds is left to the option and no default is filled in here, so choosing a
  // duration is up to whoever handles the request. ReservationRenewRequest does the same.
  v.Field("ttl_seconds", r.ttl_seconds, Opt::kOmitEmpty);
  v.Field("metadata", AsRaw(r.metadata), Opt::kOmitEmpty);
}
WIRE_RECORD(ReservationAcquireRequest, "ReservationAcquireRequest")

WIRE_FIELDS(ReservationAcquireResponse) {
  v.Field("status", r.status);
  v.Field("resource_key", r.resource_key);
  // The holder and time keys are optional here, so code must look at status before relying on
  // them. ReservationRenewResponse differs: its expires_at is a plain field.
  v.Field("holder_agent_id", r.holder_agent_id, Opt::kOmitEmpty);
  v.Field("holder_alias", r.holder_alias, Opt::kOmitEmpty);
  v.Field("acquired_at", r.acquired_at, Opt::kOmitEmpty);
  v.Field("expires_at", r.expires_at, Opt::kOmitEmpty);
}
WIRE_RECORD(ReservationAcquireResponse, "ReservationAcquireResponse")

WIRE_FIELDS(ReservationRenewRequest) {
  v.Field("resource_key", r.resource_key);
  v.Field("ttl_seconds", r.ttl_seconds, Opt::kOmitEmpty);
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

WIRE_FIELDS(ReservationRevokeRequest) { v.Field("prefix", r.prefix, Opt::kOmitEmpty); }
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
  // Unlike the metadata of CoordinationReservation and ReservationAcquireRequest, this one has no
  // kOmitEmpty, so the two views of a reservation differ in shape when there is no metadata.
  v.Field("metadata", AsRaw(r.metadata));
}
WIRE_RECORD(ReservationView, "ReservationView")

WIRE_FIELDS(ReservationListResponse) {
  v.Field("reservations", r.reservations);
  v.Field("has_more", r.has_more, Opt::kOmitEmpty);
  v.Field("next_cursor", r.next_cursor, Opt::kOmitEmpty);
  v.Field("total", r.total, Opt::kOmitEmpty);
}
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
  // Uses kNull where most optional fields here use kOmitEmpty. The two options are not
  // interchangeable: swapping them changes how a comment without an author or parent looks on the
  // wire.
  v.Field("author_agent_id", r.author_agent_id, Opt::kNull);
  v.Field("author_alias", r.author_alias);
  v.Field("body", r.body);
  v.Field("parent_id", r.parent_id, Opt::kNull);
  v.Field("created_at", r.created_at);
}
WIRE_RECORD(TaskComment, "TaskComment")

WIRE_FIELDS(Task) {
  v.Field("task_id", r.task_id);
  v.Field("task_ref", r.task_ref);
  v.Field("task_number", r.task_number);
  v.Field("title", r.title);
  v.Field("description", r.description, Opt::kOmitEmpty);
  v.Field("notes", r.notes, Opt::kOmitEmpty);
  v.Field("status", r.status);
  v.Field("priority", r.priority);
  v.Field("task_type", r.task_type);
  v.Field("labels", r.labels, Opt::kOmitEmpty);
  // The parent, the three aliases and closed_at use kNull, while texts and lists such as notes and
  // labels use kOmitEmpty. Keep that split when adding a field, since readers may tell a null key
  // from a missing one.
  v.Field("parent_task_id", r.parent_task_id, Opt::kNull);
  v.Field("assignee_alias", r.assignee_alias, Opt::kNull);
  v.Field("created_by_alias", r.created_by_alias, Opt::kNull);
  v.Field("closed_by_alias", r.closed_by_alias, Opt::kNull);
  v.Field("blocked_by", r.blocked_by, Opt::kOmitEmpty);
  v.Field("blocks", r.blocks, Opt::kOmitEmpty);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
  v.Field("closed_at", r.closed_at, Opt::kNull);
  v.Field("comments", r.comments, Opt::kOmitEmpty);
}
WIRE_RECORD(Task, "Task")

WIRE_FIELDS(TaskSummary) {
  // A shorter form of Task: it leaves out description, notes, parent_task_id, closed_by_alias,
  // blocked_by, blocks, closed_at and comments. Code holding a summary cannot learn from it
  // whether those are set.
  v.Field("task_id", r.task_id);
  v.Field("task_ref", r.task_ref);
  v.Field("task_number", r.task_number);
  v.Field("title", r.title);
  v.Field("status", r.status);
  v.Field("priority", r.priority);
  v.Field("task_type", r.task_type);
  v.Field("assignee_alias", r.assignee_alias, Opt::kNull);
  v.Field("created_by_alias", r.created_by_alias, Opt::kNull);
  v.Field("labels", r.labels, Opt::kOmitEmpty);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
}
WIRE_RECORD(TaskSummary, "TaskSummary")

WIRE_FIELDS(ActiveTaskSummary) {
  // Repeats the keys of TaskSummary by hand and adds parent_task_id and five keys from
  // workspace_id to branch. Nothing links the two lists, so a key added to one has to be added to
  // the other as well.
  v.Field("task_id", r.task_id);
  v.Field("task_ref", r.task_ref);
  v.Field("task_number", r.task_number);
  v.Field("title", r.title);
  v.Field("status", r.status);
  v.Field("priority", r.priority);
  v.Field("task_type", r.task_type);
  v.Field("assignee_alias", r.assignee_alias, Opt::kNull);
  v.Field("created_by_alias", r.created_by_alias, Opt::kNull);
  v.Field("parent_task_id", r.parent_task_id, Opt::kNull);
  v.Field("labels", r.labels, Opt::kOmitEmpty);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
  v.Field("workspace_id", r.workspace_id, Opt::kOmitEmpty);
  v.Field("owner_alias", r.owner_alias, Opt::kOmitEmpty);
  v.Field("claimed_at", r.claimed_at, Opt::kOmitEmpty);
  v.Field("canonical_origin", r.canonical_origin, Opt::kOmitEmpty);
  v.Field("branch", r.branch, Opt::kOmitEmpty);
}
WIRE_RECORD(ActiveTaskSummary, "ActiveTaskSummary")

WIRE_FIELDS(TaskCreateRequest) {
  v.Field("title", r.title);
  v.Field("description", r.description, Opt::kOmitEmpty);
  v.Field("notes", r.notes, Opt::kOmitEmpty);
  // Priority is sent without an option on creation but is kOmitEmpty in TaskUpdateRequest, where
  // leaving a key out is how a caller keeps a value unchanged in the request.
  v.Field("priority", r.priority);
  v.Field("task_type", r.task_type, Opt::kOmitEmpty);
  v.Field("labels", r.labels, Opt::kOmitEmpty);
  // The same two names are kNull in Task but kOmitEmpty here, so a request does not mirror the
  // shape of the task that comes back.
  v.Field("parent_task_id", r.parent_task_id, Opt::kOmitEmpty);
  v.Field("assignee_alias", r.assignee_alias, Opt::kOmitEmpty);
}
WIRE_RECORD(TaskCreateRequest, "TaskCreateRequest")

WIRE_FIELDS(TaskUpdateRequest) {
  // Every field of an update is kOmitEmpty, so the JSON names just what the caller set. With a new
  // status and nothing else, for instance, "status" is the one key left.
  v.Field("title", r.title, Opt::kOmitEmpty);
  v.Field("description", r.description, Opt::kOmitEmpty);
  v.Field("notes", r.notes, Opt::kOmitEmpty);
  v.Field("status", r.status, Opt::kOmitEmpty);
  v.Field("task_type", r.task_type, Opt::kOmitEmpty);
  v.Field("priority", r.priority, Opt::kOmitEmpty);
  v.Field("labels", r.labels, Opt::kOmitEmpty);
  v.Field("assignee_alias", r.assignee_alias, Opt::kOmitEmpty);
}
WIRE_RECORD(TaskUpdateRequest, "TaskUpdateRequest")

WIRE_FIELDS(TaskUpdateResponse) {
  using Base = std::conditional_t<std::is_const_v<R>, const Task, Task>;
  // Runs Task's own list on the base part of the record, so its keys sit beside auto_closed in one
  // flat object and a field added to Task shows up here too. Base copies the constness of R
  // because casting a const record to a mutable Task& would not compile.
  describeFields(v, static_cast<Base&>(r));
  v.Field("auto_closed", r.auto_closed, Opt::kOmitEmpty);
}
WIRE_RECORD(TaskUpdateResponse, "TaskUpdateResponse")

WIRE_FIELDS(TaskListResponse) {
  v.Field("tasks", r.tasks);
  v.Field("has_more", r.has_more, Opt::kOmitEmpty);
  v.Field("next_cursor", r.next_cursor, Opt::kOmitEmpty);
}
WIRE_RECORD(TaskListResponse, "TaskListResponse")

WIRE_FIELDS(ActiveTaskListResponse) {
  v.Field("tasks", r.tasks);
  v.Field("has_more", r.has_more, Opt::kOmitEmpty);
  v.Field("next_cursor", r.next_cursor, Opt::kOmitEmpty);
}
WIRE_RECORD(ActiveTaskListResponse, "ActiveTaskListResponse")

WIRE_FIELDS(TaskAddDepRequest) { v.Field("depends_on", r.depends_on); }
WIRE_RECORD(TaskAddDepRequest, "TaskAddDepRequest")

WIRE_FIELDS(TaskCommentCreateRequest) {
  v.Field("body", r.body);
  // A top-level comment is requested by leaving parent_id empty, which is kOmitEmpty here; the
  // TaskComment record lists the same key as kNull.
  v.Field("parent_id", r.parent_id, Opt::kOmitEmpty);
}
WIRE_RECORD(TaskCommentCreateRequest, "TaskCommentCreateRequest")

WIRE_FIELDS(TaskCommentListResponse) {
  v.Field("comments", r.comments);
  v.Field("has_more", r.has_more, Opt::kOmitEmpty);
  v.Field("next_cursor", r.next_cursor, Opt::kOmitEmpty);
  v.Field("total", r.total, Opt::kOmitEmpty);
}
WIRE_RECORD(TaskCommentListResponse, "TaskCommentListResponse")

WIRE_FIELDS(TaskHeldError) {
  v.Field("detail", r.detail);
  v.Field("holder_agent_id", r.holder_agent_id);
  // The holder's name travels as assignee_alias here, not as holder_alias as in
  // ReservationHeldError, and there is no expiry. TaskHeldError::Message reads this member first.
  v.Field("assignee_alias", r.assignee_alias);
}
WIRE_RECORD(TaskHeldError, "TaskHeldError")

std::string ReservationHeldError::Message() const {
  // The first non-empty member decides and the rest are ignored: holder_alias "ana" with detail
  // "busy" gives "telvo: reservation held by ana", and the detail is lost. The test is for
  // emptiness, so an alias of spaces still counts as a name.
  if (!holder_alias.empty()) return "telvo: reservation held by " + holder_alias;
  if (!detail.empty()) return "telvo: " + detail;
  return "telvo: reservation is already held";
}

// Follows the same order as ReservationHeldError::Message, with assignee_alias in place of the
// holder's alias. With no alias and detail "locked" it gives "telvo: locked"; with both empty, the
// fixed text, so the message is never blank.
std::string TaskHeldError::Message() const {
  if (!assignee_alias.empty()) return "telvo: task already held by " + assignee_alias;
  if (!detail.empty()) return "telvo: " + detail;
  return "telvo: task is already held";
}

}  // namespace telvo
