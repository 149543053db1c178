// Claims, coordination status and locks (reservations).
#include "telvo/client.h"
#include "telvo/internal/client_call.h"
#include "vrelid/http/http.h"
#include "vrelid/service/service_call.h"

namespace telvo {

namespace {

using internal::callWithHeld;
using vrelid::QueryBuilder;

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

}  // namespace telvo
