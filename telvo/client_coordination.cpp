// Claims, coordination status and locks (reservations).
#include <iterator>
#include <string>
#include <vector>

#include "telvo/client.h"
#include "telvo/internal/client_call.h"
#include "telvo/internal/pages.h"
#include "vrelid/http/http.h"
#include "vrelid/service/service_call.h"

namespace telvo {

namespace {

using internal::allPages;
using internal::callWithHeld;
using vrelid::QueryBuilder;

template <typename T>
void append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// ---- claims and status ----

base::Result<ClaimsResponse> Client::ClaimsList(const base::Context& ctx,
                                                std::string_view workspace_id, int limit) {
  QueryBuilder q;
  q.Add("workspace_id", workspace_id);
  if (limit > 0) q.Add("limit", std::to_string(limit));
  return vrelid::CallJSON<ClaimsResponse>(*service_, ctx, "GET", "/v1/claims" + q.Encode(),
                                          nullptr);
}

base::Result<CoordinationStatusResponse> Client::CoordinationStatusPage(
    const base::Context& ctx, std::string_view workspace_id, std::string_view cursor, int limit) {
  QueryBuilder q;
  q.Add("workspace_id", workspace_id);
  q.Add("cursor", cursor);
  if (limit > 0) q.Add("limit", std::to_string(limit));
  return vrelid::CallJSON<CoordinationStatusResponse>(*service_, ctx, "GET",
                                                      "/v1/status" + q.Encode(), nullptr);
}

base::Result<CoordinationStatusResponse> Client::CoordinationStatus(const base::Context& ctx,
                                                                    std::string_view workspace_id) {
  return allPages<CoordinationStatusResponse>(
      [&](const std::string& cursor) {
        return CoordinationStatusPage(ctx, workspace_id, cursor, 0);
      },
      [](CoordinationStatusResponse& all, CoordinationStatusResponse& page) {
        append(all.agents, page.agents);
        append(all.claims, page.claims);
        append(all.conflicts, page.conflicts);
        append(all.locks, page.locks);
      });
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

base::Result<ReservationListResponse> Client::ReservationListPage(const base::Context& ctx,
                                                                  std::string_view prefix,
                                                                  std::string_view cursor,
                                                                  int limit) {
  QueryBuilder q;
  q.Add("prefix", prefix);
  q.Add("cursor", cursor);
  if (limit > 0) q.Add("limit", std::to_string(limit));
  return vrelid::CallJSON<ReservationListResponse>(*service_, ctx, "GET",
                                                   "/v1/reservations" + q.Encode(), nullptr);
}

base::Result<ReservationListResponse> Client::ReservationList(const base::Context& ctx,
                                                              std::string_view prefix) {
  return allPages<ReservationListResponse>(
      [&](const std::string& cursor) { return ReservationListPage(ctx, prefix, cursor, 0); },
      [](ReservationListResponse& all, ReservationListResponse& page) {
        append(all.reservations, page.reservations);
      });
}

}  // namespace telvo
