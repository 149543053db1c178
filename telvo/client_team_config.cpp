// Team configuration: instructions and roles, each with history, activation and reset.
#include "base/strings.h"
#include "telvo/client.h"
#include "telvo/internal/client.h"
#include "telvo/internal/client_call.h"
#include "vrelid/http/http.h"
#include "vrelid/service/service_call.h"

namespace telvo {

namespace {

using internal::boolText;
using vrelid::EscapePathSegment;
using vrelid::QueryBuilder;

}  // namespace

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

}  // namespace telvo
