// Team configuration: instructions and roles, each with history, activation and reset.
#include "base/strings.h"
#include "telvo/client.h"
#include "telvo/internal/client.h"
#include "telvo/internal/client_call.h"
#include "telvo/internal/pages.h"
#include "vrelid/http/http.h"
#include "vrelid/service/service_call.h"

namespace telvo {

namespace {

using internal::boolText;
using vrelid::EscapePathSegment;
using vrelid::QueryBuilder;

// The latest `limit` versions (every one with 0) of a history at `path`, over its pages; `list`
// picks the record's list of versions.
template <typename Page, typename List>
base::Result<Page> history(vrelid::Client& service, const base::Context& ctx,
                           const std::string& path, int limit, List list) {
  // Zero stands for no limit. A negative limit also ends up here as 0, since casting it directly
  // would give a huge size.
  const size_t want = limit > 0 ? static_cast<size_t>(limit) : 0;
  // Reading stops as soon as the joined list holds want versions, or at the last page when there
  // is no limit. If a page fails, TRY returns its error and the versions read so far are dropped.
  Page all = TRY(internal::AllPages<Page>(
      [&](const std::string& cursor) {
        QueryBuilder q;
        // Each page is asked for with the full limit, not with what is still lacking, so the
        // joined list can grow past it and is cut below. With limit 5 and a service that returns 3
        // at a time, two pages give 6 versions and one is cut.
        if (limit > 0) q.Add("limit", std::to_string(limit));
        q.Add("cursor", cursor);
        return vrelid::CallJSON<Page>(service, ctx, "GET", path + q.Encode(), nullptr);
      },
      [&](Page& all, Page& page) { internal::Append(all.*list, page.*list); },
      [&](const Page& all) { return want > 0 && (all.*list).size() >= want; }));
  if (want > 0 && (all.*list).size() > want) {
    (all.*list).resize(want);
    // The versions just cut off do exist, so the caller must hear that there are more even if the
    // last page read was the final one.
    all.has_more = true;
  }
  // Keeps the rule that a finished history carries no cursor for a caller to follow.
  if (!all.has_more) all.next_cursor.clear();
  return all;
}

}  // namespace

// ---- team instructions ----

base::Result<ActiveTeamInstructionsResponse> Client::ActiveTeamInstructions(
    const base::Context& ctx) {
  return vrelid::CallJSON<ActiveTeamInstructionsResponse>(*service_, ctx, "GET",
                                                          "/v1/instructions/active", nullptr);
}

// A limit of zero or less returns the whole history, reading as many pages as that takes.
base::Result<TeamInstructionsHistoryResponse> Client::TeamInstructionsHistory(
    const base::Context& ctx, int limit) {
  // The pointer to member tells the shared helper which vector to join and cut, as the
  // instructions and roles records name theirs differently.
  return history<TeamInstructionsHistoryResponse>(
      *service_, ctx, "/v1/instructions/history", limit,
      &TeamInstructionsHistoryResponse::team_instructions_versions);
}

// Answers with the same record type as the active instructions, so callers can handle both alike.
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

// Passing a null body sends the POST with no content at all; the id in the path says which version
// to activate.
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
  // Both names are trimmed before they are compared, so " dev " and "dev" agree and give "dev".
  // The comparison is otherwise exact: "Dev" and "dev" differ.
  std::string_view name = base::TrimSpace(role_name), r = base::TrimSpace(role);
  // Only two non-blank names can conflict. If one is blank the other is used, and if both are
  // blank the result is an empty name, which is not an error.
  if (!name.empty() && !r.empty() && name != r) {
    return base::Fail("role_name and role must match when both are provided");
  }
  return std::string(name.empty() ? r : name);
}

base::Result<ActiveTeamRolesResponse> Client::ActiveTeamRoles(const base::Context& ctx,
                                                              std::string_view role_name,
                                                              std::string_view role,
                                                              bool only_selected) {
  // A mismatch returns here, before a request is made, so the service never sees it.
  std::string name = TRY(resolveRoleNameParam(role_name, role));
  QueryBuilder q;
  // An empty name is left out of the query, which then asks for the active roles without naming
  // one.
  q.Add("role_name", name);
  // The flag is written even when false, unlike the empty name: the query for no name and false is
  // ?only_selected=false.
  q.Add("only_selected", boolText(only_selected));
  return vrelid::CallJSON<ActiveTeamRolesResponse>(*service_, ctx, "GET",
                                                   "/v1/roles/active" + q.Encode(), nullptr);
}

// Follows the same limit and cutting rules as the instructions history.
base::Result<TeamRolesHistoryResponse> Client::TeamRolesHistory(const base::Context& ctx,
                                                                int limit) {
  return history<TeamRolesHistoryResponse>(*service_, ctx, "/v1/roles/history", limit,
                                           &TeamRolesHistoryResponse::team_roles_versions);
}

base::Result<CreateTeamRolesResponse> Client::CreateTeamRoles(const base::Context& ctx,
                                                              const CreateTeamRolesRequest& req) {
  // adapters is JSON held as text. It is checked before the body is built, so text that does not
  // parse fails locally with a message naming the field, and no request is sent.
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

// Takes no id, unlike activation, and sends no body.
base::Result<DeactivateTeamRolesResponse> Client::DeactivateTeamRoles(const base::Context& ctx) {
  return vrelid::CallJSON<DeactivateTeamRolesResponse>(*service_, ctx, "POST",
                                                       "/v1/roles/deactivate", nullptr);
}

}  // namespace telvo
