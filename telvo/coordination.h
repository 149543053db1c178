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
#include "vrelid/encoding/wire_record.h"

namespace telvo {

// ---- claims and status ----

struct ClaimView {
  std::string bead_id;
  std::string workspace_id;
  std::string alias;
  std::string human_name;
  std::string claimed_at;
};

struct ClaimsResponse {
  std::vector<ClaimView> claims;
  bool has_more = false;
  std::string next_cursor;  // opt
};

struct CoordinationWorkspace {
  std::string workspace_id;     // opt
  std::string repo_id;          // opt
  int64_t workspace_count = 0;  // opt
};

struct CoordinationClaim {
  std::string task_ref;
  std::string workspace_id;
  std::string alias;
  std::string human_name;  // opt
  std::string claimed_at;
  int64_t claimant_count = 0;
  std::string title;          // opt
  std::string apex_task_ref;  // opt
  std::string apex_title;     // opt
  std::string apex_type;      // opt
};

struct CoordinationReservation {
  std::string resource_key;
  std::string holder_agent_id;
  std::string holder_alias;
  std::string acquired_at;
  std::string expires_at;
  int64_t ttl_remaining_seconds = 0;
  std::string reason;    // opt
  std::string metadata;  // opt, free JSON object as text
};

struct CoordinationAgent {
  std::string workspace_id;
  std::string alias;
  std::string member;      // opt
  std::string human_name;  // opt
  std::string program;     // opt
  std::string role;        // opt
  std::string status;
  std::string current_branch;                         // opt
  std::string canonical_origin;                       // opt
  std::string hostname;                               // opt
  std::string workspace_path;                         // opt
  std::string timezone;                               // opt
  std::string current_task_ref;                       // opt
  std::string focus_task_ref;                         // opt
  std::string focus_task_title;                       // opt
  std::string focus_task_type;                        // opt
  std::string focus_updated_at;                       // opt
  std::string apex_task_ref;                          // opt
  std::string apex_title;                             // opt
  std::string apex_type;                              // opt
  std::vector<CoordinationClaim> claims;              // opt
  std::vector<CoordinationReservation> reservations;  // opt
  std::string last_seen;                              // opt
};

struct CoordinationConflictClaimant {
  std::string alias;
  std::string human_name;  // opt
  std::string workspace_id;
};

struct CoordinationConflict {
  std::string task_ref;
  std::vector<CoordinationConflictClaimant> claimants;
};

struct CoordinationStatusResponse {
  CoordinationWorkspace workspace;
  std::vector<CoordinationAgent> agents;
  std::vector<CoordinationClaim> claims;
  std::vector<CoordinationConflict> conflicts;
  std::vector<CoordinationReservation> locks;  // opt
  int64_t escalations_pending = 0;
  std::string timestamp;
  bool has_more = false;    // opt
  std::string next_cursor;  // opt
};

// ---- locks ----

struct ReservationAcquireRequest {
  std::string resource_key;
  int64_t ttl_seconds = 0;  // opt
  std::string metadata;     // opt, free JSON object as text
};

struct ReservationAcquireResponse {
  std::string status;
  std::string resource_key;
  std::string holder_agent_id;  // opt
  std::string holder_alias;     // opt
  std::string acquired_at;      // opt
  std::string expires_at;       // opt
};

struct ReservationRenewRequest {
  std::string resource_key;
  int64_t ttl_seconds = 0;  // opt
};

struct ReservationRenewResponse {
  std::string status;
  std::string resource_key;
  std::string expires_at;
};

struct ReservationReleaseRequest {
  std::string resource_key;
};

struct ReservationReleaseResponse {
  std::string status;
  std::string resource_key;
};

struct ReservationRevokeRequest {
  std::string prefix;  // opt
};

struct ReservationRevokeResponse {
  int64_t revoked_count = 0;
  std::vector<std::string> revoked_keys;
};

struct ReservationView {
  std::string resource_key;
  std::string holder_agent_id;
  std::string holder_alias;
  std::string acquired_at;
  std::string expires_at;
  std::string metadata;  // free JSON object as text; null when empty
};

struct ReservationListResponse {
  std::vector<ReservationView> reservations;
  bool has_more = false;    // opt
  std::string next_cursor;  // opt
  int64_t total = 0;  // opt: the locks the listing's filters match in all, when the service says
};

// Which locks a listing asks for: those under a key prefix, and those of one holder (by alias or
// agent id, each compared exactly); empty fields do not filter.
struct ReservationFilter {
  std::string prefix;
  std::string holder_alias;
  std::string holder_agent_id;
};

// A lock held by another agent (a 409 answer to taking it).
struct ReservationHeldError {
  std::string detail;
  std::string holder_agent_id;
  std::string holder_alias;
  std::string expires_at;

  std::string Message() const;
};

// ---- tasks ----

struct TaskDepView {
  std::string task_id;
  std::string task_ref;
  std::string title;
  std::string status;
};

struct TaskComment {
  std::string comment_id;
  std::string task_id;
  std::optional<std::string> author_agent_id;  // null
  std::string author_alias;
  std::string body;
  std::optional<std::string> parent_id;  // null
  std::string created_at;
};

struct Task {
  std::string task_id;
  std::string task_ref;
  int64_t task_number = 0;
  std::string title;
  std::string description;  // opt
  std::string notes;        // opt
  std::string status;
  int64_t priority = 0;
  std::string task_type;
  std::vector<std::string> labels;              // opt
  std::optional<std::string> parent_task_id;    // null
  std::optional<std::string> assignee_alias;    // null
  std::optional<std::string> created_by_alias;  // null
  std::optional<std::string> closed_by_alias;   // null
  std::vector<TaskDepView> blocked_by;          // opt
  std::vector<TaskDepView> blocks;              // opt
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> closed_at;  // null
  std::vector<TaskComment> comments;     // opt
};

struct TaskSummary {
  std::string task_id;
  std::string task_ref;
  int64_t task_number = 0;
  std::string title;
  std::string status;
  int64_t priority = 0;
  std::string task_type;
  std::optional<std::string> assignee_alias;    // null
  std::optional<std::string> created_by_alias;  // null
  std::vector<std::string> labels;              // opt
  std::string created_at;
  std::string updated_at;
};

struct ActiveTaskSummary {
  std::string task_id;
  std::string task_ref;
  int64_t task_number = 0;
  std::string title;
  std::string status;
  int64_t priority = 0;
  std::string task_type;
  std::optional<std::string> assignee_alias;    // null
  std::optional<std::string> created_by_alias;  // null
  std::optional<std::string> parent_task_id;    // null
  std::vector<std::string> labels;              // opt
  std::string created_at;
  std::string updated_at;
  std::string workspace_id;      // opt
  std::string owner_alias;       // opt
  std::string claimed_at;        // opt
  std::string canonical_origin;  // opt
  std::string branch;            // opt
};

struct TaskCreateRequest {
  std::string title;
  std::string description;          // opt
  std::string notes;                // opt
  int64_t priority = 0;             // always written
  std::string task_type;            // opt
  std::vector<std::string> labels;  // opt
  std::string parent_task_id;       // opt
  std::string assignee_alias;       // opt
};

// Every field is sent only when set, so leaving a field alone differs from emptying it. A set
// but empty label list is not sent.
struct TaskUpdateRequest {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> notes;
  std::optional<std::string> status;
  std::optional<std::string> task_type;
  std::optional<int64_t> priority;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> assignee_alias;
};

struct TaskUpdateResponse : Task {
  std::vector<TaskSummary> auto_closed;  // opt
};

struct TaskListResponse {
  std::vector<TaskSummary> tasks;
  bool has_more = false;    // opt; more follow at next_cursor
  std::string next_cursor;  // opt
};

struct ActiveTaskListResponse {
  std::vector<ActiveTaskSummary> tasks;
  bool has_more = false;    // opt
  std::string next_cursor;  // opt
};

struct TaskAddDepRequest {
  std::string depends_on;
};

struct TaskCommentCreateRequest {
  std::string body;
  std::string parent_id;  // opt
};

struct TaskCommentListResponse {
  std::vector<TaskComment> comments;
  bool has_more = false;    // opt
  std::string next_cursor;  // opt
  int64_t total = 0;        // opt: the task's comments in all, when the service says
};

// A task held by another agent (a 409 answer to updating it).
struct TaskHeldError {
  std::string detail;
  std::string holder_agent_id;
  std::string assignee_alias;

  std::string Message() const;
};

WIRE_DECLARE(ClaimView);
WIRE_DECLARE(ClaimsResponse);
WIRE_DECLARE(CoordinationWorkspace);
WIRE_DECLARE(CoordinationClaim);
WIRE_DECLARE(CoordinationReservation);
WIRE_DECLARE(CoordinationAgent);
WIRE_DECLARE(CoordinationConflictClaimant);
WIRE_DECLARE(CoordinationConflict);
WIRE_DECLARE(CoordinationStatusResponse);
WIRE_DECLARE(ReservationAcquireRequest);
WIRE_DECLARE(ReservationAcquireResponse);
WIRE_DECLARE(ReservationRenewRequest);
WIRE_DECLARE(ReservationRenewResponse);
WIRE_DECLARE(ReservationReleaseRequest);
WIRE_DECLARE(ReservationReleaseResponse);
WIRE_DECLARE(ReservationRevokeRequest);
WIRE_DECLARE(ReservationRevokeResponse);
WIRE_DECLARE(ReservationView);
WIRE_DECLARE(ReservationListResponse);
WIRE_DECLARE(ReservationHeldError);
WIRE_DECLARE(TaskDepView);
WIRE_DECLARE(TaskComment);
WIRE_DECLARE(Task);
WIRE_DECLARE(TaskSummary);
WIRE_DECLARE(ActiveTaskSummary);
WIRE_DECLARE(TaskCreateRequest);
WIRE_DECLARE(TaskUpdateRequest);
WIRE_DECLARE(TaskUpdateResponse);
WIRE_DECLARE(TaskListResponse);
WIRE_DECLARE(ActiveTaskListResponse);
WIRE_DECLARE(TaskAddDepRequest);
WIRE_DECLARE(TaskCommentCreateRequest);
WIRE_DECLARE(TaskCommentListResponse);
WIRE_DECLARE(TaskHeldError);

}  // namespace telvo
