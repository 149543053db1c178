// Claims, coordination status and locks (reservations).
#include <string>
#include <vector>

#include "telvo/client.h"
#include "telvo/internal/client_call.h"
#include "telvo/internal/pages.h"
#include "vrelid/http/http.h"
#include "vrelid/service/service_call.h"

namespace telvo {

namespace {

using internal::AllPages;
using internal::Append;
using internal::callWithHeld;
using vrelid::QueryBuilder;

}  // namespace

// ---- claims and status ----

base::Result<ClaimsResponse> Client::ClaimsListPage(const base::Context& ctx,
                                                    std::string_view workspace_id,
                                                    std::string_view cursor, int limit) {
  // Fetches a single page. The cursor is the one AllPages passes in while walking the list, or ""
  // when ClaimsList asks for a first page.
  QueryBuilder q;
  q.Add("workspace_id", workspace_id);
  q.Add("cursor", cursor);
  // Zero or a negative limit sends no limit parameter at all, leaving the page size to the
  // service. The methods that gather all pages rely on this by passing 0.
  if (limit > 0) q.Add("limit", std::to_string(limit));
  return vrelid::CallJSON<ClaimsResponse>(*service_, ctx, "GET", "/v1/claims" + q.Encode(),
                                          nullptr);
}

// A positive limit returns just the first page, so more claims may exist than are returned. Any
// other limit walks all pages and joins them.
base::Result<ClaimsResponse> Client::ClaimsList(const base::Context& ctx,
                                                std::string_view workspace_id, int limit) {
  if (limit > 0) return ClaimsListPage(ctx, workspace_id, "", limit);
  // The first lambda fetches the page for a cursor and the second adds its claims to the running
  // result. Both capture or receive by reference, which holds because they are used only during
  // this call.
  return AllPages<ClaimsResponse>(
      [&](const std::string& cursor) { return ClaimsListPage(ctx, workspace_id, cursor, 0); },
      [](ClaimsResponse& all, ClaimsResponse& page) { Append(all.claims, page.claims); });
}

// One page of the status. A page carries four separate lists (agents, claims, conflicts and locks)
// under a single cursor.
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
  // Each of the four lists has to be appended here. A list added to the response but not to this
  // merge would not be gathered from the further pages.
  return AllPages<CoordinationStatusResponse>(
      [&](const std::string& cursor) {
        return CoordinationStatusPage(ctx, workspace_id, cursor, 0);
      },
      [](CoordinationStatusResponse& all, CoordinationStatusResponse& page) {
        Append(all.agents, page.agents);
        Append(all.claims, page.claims);
        Append(all.conflicts, page.conflicts);
        Append(all.locks, page.locks);
      });
}

// ---- locks ----

base::Result<ReservationAcquireResponse> Client::ReservationAcquire(
    const base::Context& ctx, const ReservationAcquireRequest& req) {
  // The metadata is raw JSON supplied by the caller, so it is checked before the request is
  // serialized; bad input fails here without reaching the service.
  TRY(vrelid::wire::CheckRawJSON("metadata", req.metadata));
  // Goes through callWithHeld with ReservationHeldError as its error type, where the other lock
  // calls use plain CallJSON. Callers that need to tell a held lock from other failures depend on
  // that type.
  return callWithHeld<ReservationAcquireResponse, ReservationHeldError>(
      *service_, ctx, "POST", "/v1/reservations", ToJSON(req));
}

// Sends the renewal as given. No lock state is kept in this client, so whether the lock can still
// be renewed is for the service to answer.
base::Result<ReservationRenewResponse> Client::ReservationRenew(
    const base::Context& ctx, const ReservationRenewRequest& req) {
  // A named local because CallJSON takes a pointer to the body, which has to outlive the call.
  auto body = ToJSON(req);
  return vrelid::CallJSON<ReservationRenewResponse>(*service_, ctx, "POST",
                                                    "/v1/reservations/renew", &body);
}

// Has its own path and request type, separate from ReservationRevoke; the two are not
// interchangeable.
base::Result<ReservationReleaseResponse> Client::ReservationRelease(
    const base::Context& ctx, const ReservationReleaseRequest& req) {
  auto body = ToJSON(req);
  return vrelid::CallJSON<ReservationReleaseResponse>(*service_, ctx, "POST",
                                                      "/v1/reservations/release", &body);
}

// Passes the request on without checking it here, so a refusal comes back as the error of
// CallJSON.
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
  // Filters by prefix only. Filtering by holder is done in ReservationListFirst, which takes no
  // cursor.
  QueryBuilder q;
  q.Add("prefix", prefix);
  q.Add("cursor", cursor);
  if (limit > 0) q.Add("limit", std::to_string(limit));
  return vrelid::CallJSON<ReservationListResponse>(*service_, ctx, "GET",
                                                   "/v1/reservations" + q.Encode(), nullptr);
}

// Reads the first page and applies the holder filters twice, in the query and again on the reply.
// Later pages are not fetched, so fewer locks than the limit, or none, does not prove that no more
// match.
base::Result<ReservationListResponse> Client::ReservationListFirst(const base::Context& ctx,
                                                                   const ReservationFilter& filter,
                                                                   int limit) {
  QueryBuilder q;
  q.Add("prefix", filter.prefix);
  q.Add("holder_alias", filter.holder_alias);
  q.Add("holder_agent_id", filter.holder_agent_id);
  if (limit > 0) q.Add("limit", std::to_string(limit));
  auto page = TRY(vrelid::CallJSON<ReservationListResponse>(
      *service_, ctx, "GET", "/v1/reservations" + q.Encode(), nullptr));
  // Counted before filtering, because a change in size is the only sign that the service returned
  // locks outside the filter.
  const size_t listed = page.reservations.size();
  // An empty filter field accepts any holder, and if both are set both must match, case included.
  // With holder_alias "ops" and holders ops, build, ops, two of three locks remain and total
  // becomes 0; had all three matched, total would stay as reported.
  std::erase_if(page.reservations, [&](const ReservationView& v) {
    return (!filter.holder_alias.empty() && v.holder_alias != filter.holder_alias) ||
           (!filter.holder_agent_id.empty() && v.holder_agent_id != filter.holder_agent_id);
  });
  // A service that ignored the holder filters counted other holders' locks too.
  if (page.reservations.size() != listed) page.total = 0;
  return page;
}

// Gathers all pages for a prefix. Only the reservations are merged here, so the length of that
// list is what to count by.
base::Result<ReservationListResponse> Client::ReservationList(const base::Context& ctx,
                                                              std::string_view prefix) {
  return AllPages<ReservationListResponse>(
      [&](const std::string& cursor) { return ReservationListPage(ctx, prefix, cursor, 0); },
      [](ReservationListResponse& all, ReservationListResponse& page) {
        Append(all.reservations, page.reservations);
      });
}

}  // namespace telvo
