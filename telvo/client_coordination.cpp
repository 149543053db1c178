// Claims, coordination status and locks (reservations).
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "telvo/client.h"
#include "telvo/internal/client_call.h"
#include "vrelid/http/http.h"
#include "vrelid/service/service_call.h"

namespace telvo {

namespace {

using internal::callWithHeld;
using vrelid::QueryBuilder;

// The most pages one listing is read in (500 entries a page): past it the service is not
// paging towards an end.
constexpr size_t kMaxPages = 1000;

// Pages of one listing are asked for until the service says there are no more. A service that
// names no new position while saying there are more (a cursor seen before, or none) would be
// asked forever: that is an error, as is a listing longer than kMaxPages pages.
template <typename Page, typename Fetch, typename Join>
base::Result<Page> allPages(Fetch fetch, Join join) {
  Page all = TRY(fetch(std::string()));
  std::set<std::string> seen;
  while (all.has_more) {
    if (all.next_cursor.empty() || !seen.insert(all.next_cursor).second) {
      return base::Fail(base::Error::New("the service said more follows without a new cursor"));
    }
    if (seen.size() >= kMaxPages) {
      return base::Fail(base::Errorf("the service's listing goes on past {} pages", kMaxPages));
    }
    const std::string cursor = all.next_cursor;
    Page page = TRY(fetch(cursor));
    join(all, page);
    all.has_more = page.has_more;
    all.next_cursor = page.next_cursor;
  }
  all.next_cursor.clear();
  return all;
}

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
