// Workspaces: the current one, the team's, listing and deletion.
#include "telvo/client.h"
#include "telvo/internal/client_call.h"
#include "vrelid/http/http.h"
#include "vrelid/service/service_call.h"

namespace telvo {

namespace {

using internal::boolText;
using vrelid::EscapePathSegment;
using vrelid::QueryBuilder;

}  // namespace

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
