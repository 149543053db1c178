#include "telvo/client.h"

#include "base/strings.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/service/service_call.h"

namespace telvo {

namespace {

using vrelid::EscapePathSegment;
using vrelid::QueryBuilder;
using vrelid::wire::json;
using vrelid::wire::ojson;

const char* boolText(bool b) { return b ? "true" : "false"; }

// Requests whose 409 answer names who holds the lock or task: a body that decodes as the held
// record becomes that typed error, any other 409 body an APIError.
template <class Resp, class Held>
base::Result<Resp> callWithHeld(vrelid::Client& client, const base::Context& ctx,
                                std::string_view method, std::string_view path, const ojson& body) {
  auto resp = TRY(client.DoRawWithHeaders(ctx, method, path, "application/json", &body, {}));
  if (resp.status == 409) {
    if (auto parsed = vrelid::wire::Parse(resp.body)) {
      Held held;
      if (FromJSON(*parsed, &held)) return base::Fail(base::Error::From(std::move(held)));
    }
    return base::Fail(vrelid::NewAPIError(resp.status, resp.body));
  }
  if (resp.status < 200 || resp.status > 299) {
    return base::Fail(vrelid::NewAPIError(resp.status, resp.body));
  }
  json out = TRY(vrelid::wire::Parse(resp.body));
  Resp result{};
  TRY(FromJSON(out, &result));
  return result;
}

std::string taskPath(std::string_view ref) { return "/v1/tasks/" + EscapePathSegment(ref); }

}  // namespace

base::Result<Client> Client::NewWithCertificate(std::string_view base_url,
                                                std::string_view signing_key,
                                                const vrelid::TeamCertificate* cert) {
  auto service = TRY(vrelid::Client::NewWithCertificate(base_url, signing_key, cert));
  return Client(std::move(service));
}

// ---- claims and status ----

base::Result<ClaimsResponse> Client::ClaimsList(const base::Context& ctx,
                                                std::string_view workspace_id, int limit) {
  QueryBuilder q;
  q.Add("workspace_id", workspace_id);
  if (limit > 0) q.Add("limit", std::to_string(limit));
  return vrelid::CallJSON<ClaimsResponse>(*service_, ctx, "GET", "/v1/claims" + q.Encode(),
                                          nullptr);
}

base::Result<CoordinationStatusResponse> Client::CoordinationStatus(const base::Context& ctx,
                                                                    std::string_view workspace_id) {
  QueryBuilder q;
  q.Add("workspace_id", workspace_id);
  return vrelid::CallJSON<CoordinationStatusResponse>(*service_, ctx, "GET",
                                                      "/v1/status" + q.Encode(), nullptr);
}

// ---- locks ----

base::Result<ReservationAcquireResponse> Client::ReservationAcquire(
    const base::Context& ctx, const ReservationAcquireRequest& req) {
  TRY(vrelid::wire::CheckRawJSON("metadata", req.metadata));
  return callWithHeld<ReservationAcquireResponse, ReservationHeldError>(
      *service_, ctx, "POST", "/v1/reservations", ToJSON(req));
}

base::Result<ReservationRenewResponse> Client::ReservationRenew(
    const base::Context& ctx, const ReservationRenewRequest& req) {
  auto body = ToJSON(req);
  return vrelid::CallJSON<ReservationRenewResponse>(*service_, ctx, "POST",
                                                    "/v1/reservations/renew", &body);
}

base::Result<ReservationReleaseResponse> Client::ReservationRelease(
    const base::Context& ctx, const ReservationReleaseRequest& req) {
  auto body = ToJSON(req);
  return vrelid::CallJSON<ReservationReleaseResponse>(*service_, ctx, "POST",
                                                      "/v1/reservations/release", &body);
}

base::Result<ReservationRevokeResponse> Client::ReservationRevoke(
    const base::Context& ctx, const ReservationRevokeRequest& req) {
  auto body = ToJSON(req);
  return vrelid::CallJSON<ReservationRevokeResponse>(*service_, ctx, "POST",
                                                     "/v1/reservations/revoke", &body);
}

base::Result<ReservationListResponse> Client::ReservationList(const base::Context& ctx,
                                                              std::string_view prefix) {
  QueryBuilder q;
  q.Add("prefix", prefix);
  return vrelid::CallJSON<ReservationListResponse>(*service_, ctx, "GET",
                                                   "/v1/reservations" + q.Encode(), nullptr);
}

// ---- tasks ----

base::Result<Task> Client::TaskCreate(const base::Context& ctx, const TaskCreateRequest& req) {
  auto body = ToJSON(req);
  return vrelid::CallJSON<Task>(*service_, ctx, "POST", "/v1/tasks", &body);
}

base::Result<TaskListResponse> Client::TaskList(const base::Context& ctx, std::string_view status,
                                                std::string_view assignee_alias,
                                                std::string_view task_type,
                                                std::optional<int64_t> priority,
                                                const std::vector<std::string>& labels) {
  QueryBuilder q;
  q.Add("status", status);
  q.Add("assignee_alias", assignee_alias);
  q.Add("task_type", task_type);
  if (priority) q.Add("priority", std::to_string(*priority));
  if (!labels.empty()) q.Add("labels", base::Join(labels, ","));
  return vrelid::CallJSON<TaskListResponse>(*service_, ctx, "GET", "/v1/tasks" + q.Encode(),
                                            nullptr);
}

base::Result<TaskListResponse> Client::TaskListReady(const base::Context& ctx) {
  return vrelid::CallJSON<TaskListResponse>(*service_, ctx, "GET", "/v1/tasks/ready", nullptr);
}

base::Result<TaskListResponse> Client::TaskListBlocked(const base::Context& ctx) {
  return vrelid::CallJSON<TaskListResponse>(*service_, ctx, "GET", "/v1/tasks/blocked", nullptr);
}

base::Result<ActiveTaskListResponse> Client::TaskListActive(const base::Context& ctx) {
  return vrelid::CallJSON<ActiveTaskListResponse>(*service_, ctx, "GET", "/v1/tasks/active",
                                                  nullptr);
}

base::Result<Task> Client::TaskGet(const base::Context& ctx, std::string_view task_ref) {
  return vrelid::CallJSON<Task>(*service_, ctx, "GET", taskPath(task_ref), nullptr);
}

base::Result<TaskUpdateResponse> Client::TaskUpdate(const base::Context& ctx,
                                                    std::string_view task_ref,
                                                    const TaskUpdateRequest& req) {
  return callWithHeld<TaskUpdateResponse, TaskHeldError>(*service_, ctx, "PATCH",
                                                         taskPath(task_ref), ToJSON(req));
}

base::Result<void> Client::TaskDelete(const base::Context& ctx, std::string_view task_ref) {
  return vrelid::CallNoResult(*service_, ctx, "DELETE", taskPath(task_ref), nullptr);
}

base::Result<void> Client::TaskAddDep(const base::Context& ctx, std::string_view task_ref,
                                      const TaskAddDepRequest& req) {
  auto body = ToJSON(req);
  return vrelid::CallNoResult(*service_, ctx, "POST", taskPath(task_ref) + "/deps", &body);
}

base::Result<void> Client::TaskRemoveDep(const base::Context& ctx, std::string_view task_ref,
                                         std::string_view dependency_ref) {
  return vrelid::CallNoResult(*service_, ctx, "DELETE",
                              taskPath(task_ref) + "/deps/" + EscapePathSegment(dependency_ref),
                              nullptr);
}

base::Result<TaskComment> Client::TaskCommentCreate(const base::Context& ctx,
                                                    std::string_view task_ref,
                                                    const TaskCommentCreateRequest& req) {
  auto body = ToJSON(req);
  return vrelid::CallJSON<TaskComment>(*service_, ctx, "POST", taskPath(task_ref) + "/comments",
                                       &body);
}

base::Result<TaskCommentListResponse> Client::TaskCommentList(const base::Context& ctx,
                                                              std::string_view task_ref) {
  return vrelid::CallJSON<TaskCommentListResponse>(*service_, ctx, "GET",
                                                   taskPath(task_ref) + "/comments", nullptr);
}

// ---- team instructions ----

base::Result<ActiveTeamInstructionsResponse> Client::ActiveTeamInstructions(
    const base::Context& ctx) {
  return vrelid::CallJSON<ActiveTeamInstructionsResponse>(*service_, ctx, "GET",
                                                          "/v1/instructions/active", nullptr);
}

base::Result<TeamInstructionsHistoryResponse> Client::TeamInstructionsHistory(
    const base::Context& ctx, int limit) {
  QueryBuilder q;
  if (limit > 0) q.Add("limit", std::to_string(limit));
  return vrelid::CallJSON<TeamInstructionsHistoryResponse>(
      *service_, ctx, "GET", "/v1/instructions/history" + q.Encode(), nullptr);
}

base::Result<ActiveTeamInstructionsResponse> Client::GetTeamInstructions(const base::Context& ctx,
                                                                         std::string_view id) {
  return vrelid::CallJSON<ActiveTeamInstructionsResponse>(
      *service_, ctx, "GET", "/v1/instructions/" + EscapePathSegment(id), nullptr);
}

base::Result<CreateTeamInstructionsResponse> Client::CreateTeamInstructions(
    const base::Context& ctx, const CreateTeamInstructionsRequest& req) {
  auto body = ToJSON(req);
  return vrelid::CallJSON<CreateTeamInstructionsResponse>(*service_, ctx, "POST",
                                                          "/v1/instructions", &body);
}

base::Result<ActivateTeamInstructionsResponse> Client::ActivateTeamInstructions(
    const base::Context& ctx, std::string_view id) {
  return vrelid::CallJSON<ActivateTeamInstructionsResponse>(
      *service_, ctx, "POST", "/v1/instructions/" + EscapePathSegment(id) + "/activate", nullptr);
}

base::Result<ResetTeamInstructionsResponse> Client::ResetTeamInstructions(
    const base::Context& ctx) {
  return vrelid::CallJSON<ResetTeamInstructionsResponse>(*service_, ctx, "POST",
                                                         "/v1/instructions/reset", nullptr);
}

// ---- team roles ----

base::Result<std::string> resolveRoleNameParam(std::string_view role_name, std::string_view role) {
  std::string_view name = base::TrimSpace(role_name), r = base::TrimSpace(role);
  if (!name.empty() && !r.empty() && name != r) {
    return base::Fail("role_name and role must match when both are provided");
  }
  return std::string(name.empty() ? r : name);
}

base::Result<ActiveTeamRolesResponse> Client::ActiveTeamRoles(const base::Context& ctx,
                                                              std::string_view role_name,
                                                              std::string_view role,
                                                              bool only_selected) {
  std::string name = TRY(resolveRoleNameParam(role_name, role));
  QueryBuilder q;
  q.Add("role_name", name);
  q.Add("only_selected", boolText(only_selected));
  return vrelid::CallJSON<ActiveTeamRolesResponse>(*service_, ctx, "GET",
                                                   "/v1/roles/active" + q.Encode(), nullptr);
}

base::Result<TeamRolesHistoryResponse> Client::TeamRolesHistory(const base::Context& ctx,
                                                                int limit) {
  QueryBuilder q;
  if (limit > 0) q.Add("limit", std::to_string(limit));
  return vrelid::CallJSON<TeamRolesHistoryResponse>(*service_, ctx, "GET",
                                                    "/v1/roles/history" + q.Encode(), nullptr);
}

base::Result<CreateTeamRolesResponse> Client::CreateTeamRoles(const base::Context& ctx,
                                                              const CreateTeamRolesRequest& req) {
  TRY(vrelid::wire::CheckRawJSON("adapters", req.bundle.adapters));
  auto body = ToJSON(req);
  return vrelid::CallJSON<CreateTeamRolesResponse>(*service_, ctx, "POST", "/v1/roles", &body);
}

base::Result<ActivateTeamRolesResponse> Client::ActivateTeamRoles(const base::Context& ctx,
                                                                  std::string_view id) {
  return vrelid::CallJSON<ActivateTeamRolesResponse>(
      *service_, ctx, "POST", "/v1/roles/" + EscapePathSegment(id) + "/activate", nullptr);
}

base::Result<ResetTeamRolesResponse> Client::ResetTeamRoles(const base::Context& ctx) {
  return vrelid::CallJSON<ResetTeamRolesResponse>(*service_, ctx, "POST", "/v1/roles/reset",
                                                  nullptr);
}

base::Result<DeactivateTeamRolesResponse> Client::DeactivateTeamRoles(const base::Context& ctx) {
  return vrelid::CallJSON<DeactivateTeamRolesResponse>(*service_, ctx, "POST",
                                                       "/v1/roles/deactivate", nullptr);
}

// ---- workspaces ----

base::Result<PatchCurrentWorkspaceResponse> Client::PatchCurrentWorkspace(
    const base::Context& ctx, const PatchCurrentWorkspaceRequest& req) {
  auto body = ToJSON(req);
  return vrelid::CallJSON<PatchCurrentWorkspaceResponse>(*service_, ctx, "PATCH", "/v1/agents/me",
                                                         &body);
}

base::Result<WorkspaceListResponse> Client::WorkspaceTeam(
    const base::Context& ctx, std::string_view human_name, std::string_view repo,
    bool include_claims, bool include_presence, bool only_with_claims,
    std::string_view always_include_workspace_id, int limit) {
  QueryBuilder q;
  q.Add("human_name", human_name);
  q.Add("repo", repo);
  q.Add("include_claims", boolText(include_claims));
  q.Add("include_presence", boolText(include_presence));
  q.Add("only_with_claims", boolText(only_with_claims));
  q.Add("always_include_workspace_id", always_include_workspace_id);
  if (limit > 0) q.Add("limit", std::to_string(limit));
  return vrelid::CallJSON<WorkspaceListResponse>(*service_, ctx, "GET",
                                                 "/v1/workspaces/team" + q.Encode(), nullptr);
}

base::Result<std::optional<DeleteWorkspaceResponse>> Client::WorkspaceDelete(
    const base::Context& ctx, std::string_view workspace_id) {
  auto resp = vrelid::CallJSON<DeleteWorkspaceResponse>(
      *service_, ctx, "DELETE", "/v1/workspaces/" + EscapePathSegment(workspace_id), nullptr);
  if (!resp) {
    if (vrelid::HTTPStatusCode(resp.error()) == 404) {
      return std::optional<DeleteWorkspaceResponse>();
    }
    return base::Fail(resp.error());
  }
  return std::optional<DeleteWorkspaceResponse>(std::move(*resp));
}

base::Result<WorkspaceListResponse> Client::WorkspaceList(const base::Context& ctx,
                                                          std::string_view hostname,
                                                          std::string_view alias,
                                                          bool include_presence, int limit) {
  QueryBuilder q;
  q.Add("hostname", hostname);
  q.Add("alias", alias);
  q.Add("include_presence", boolText(include_presence));
  if (limit >= 1) q.Add("limit", std::to_string(limit));
  return vrelid::CallJSON<WorkspaceListResponse>(*service_, ctx, "GET",
                                                 "/v1/workspaces" + q.Encode(), nullptr);
}

}  // namespace telvo
