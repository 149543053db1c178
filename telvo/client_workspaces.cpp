// Workspaces: the current one, the team's, listing and deletion.
#include "telvo/client.h"
#include "telvo/internal/client_call.h"
#include "telvo/internal/pages.h"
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

namespace {

// The listing at `path` with its query `q`: with a limit, pages are read until that many
// workspaces are listed (a page may hold fewer than asked: it also ends at the service's byte
// bound), and has_more says whether others were left; with 0, every page.
base::Result<WorkspaceListResponse> workspacePages(vrelid::Client& service,
                                                   const base::Context& ctx, const char* path,
                                                   const QueryBuilder& q, int limit) {
  // Counts the workspaces received over all pages; fetch updates it by reference between requests.
  size_t listed = 0;
  const size_t want = limit > 0 ? static_cast<size_t>(limit) : 0;
  auto fetch = [&](const std::string& cursor) -> base::Result<WorkspaceListResponse> {
    // Works on a copy, so the limit and cursor of one page do not pile up in the query of the
    // next.
    QueryBuilder page = q;
    // Asks only for what is still lacking: with a limit of 200 and a first page of 120, the second
    // asks for 80. The subtraction is unsigned and relies on the stop test below, which ends the
    // reading once the limit is reached.
    if (want > 0) page.Add("limit", std::to_string(want - listed));
    page.Add("cursor", cursor);
    auto got = TRY(vrelid::CallJSON<WorkspaceListResponse>(service, ctx, "GET",
                                                           path + page.Encode(), nullptr));
    listed += got.workspaces.size();
    return got;
  };
  // The joined list is not cut afterwards, unlike the configuration histories, because the limit
  // asked for shrinks with each page.
  return internal::AllPages<WorkspaceListResponse>(
      fetch,
      [](WorkspaceListResponse& all, WorkspaceListResponse& page) {
        internal::Append(all.workspaces, page.workspaces);
      },
      [&](const WorkspaceListResponse& all) { return want > 0 && all.workspaces.size() >= want; });
}

}  // namespace

// The three flags are sent even when false, while empty strings are left out. The limit is not
// added here because it changes from page to page.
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
  return workspacePages(*service_, ctx, "/v1/workspaces/team", q, limit);
}

// Deleting a workspace that is already gone counts as success, so the call can be repeated.
// Callers must look at both levels: an error means the deletion failed, and an empty optional
// means there was nothing to delete.
base::Result<std::optional<DeleteWorkspaceResponse>> Client::WorkspaceDelete(
    const base::Context& ctx, std::string_view workspace_id) {
  auto resp = vrelid::CallJSON<DeleteWorkspaceResponse>(
      *service_, ctx, "DELETE", "/v1/workspaces/" + EscapePathSegment(workspace_id), nullptr);
  if (!resp) {
    // Only 404 is treated this way; other errors, such as a 403, are passed on with their status.
    if (vrelid::HTTPStatusCode(resp.error()) == 404) {
      return std::optional<DeleteWorkspaceResponse>();
    }
    return base::Fail(resp.error());
  }
  return std::optional<DeleteWorkspaceResponse>(std::move(*resp));
}

// Shares the paging of WorkspaceTeam, so a limit of 0 reads every page and a positive one may take
// several requests.
base::Result<WorkspaceListResponse> Client::WorkspaceList(const base::Context& ctx,
                                                          std::string_view hostname,
                                                          std::string_view alias,
                                                          bool include_presence, int limit) {
  QueryBuilder q;
  q.Add("hostname", hostname);
  q.Add("alias", alias);
  q.Add("include_presence", boolText(include_presence));
  return workspacePages(*service_, ctx, "/v1/workspaces", q, limit);
}

}  // namespace telvo
