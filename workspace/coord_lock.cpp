/*
 * Runs the lock commands against the coordination service. Each command resolves a client for the
 * selection, makes at most one client call under a deadline derived from the caller's context, and
 * returns the service's response. Acquire, renew and release check the resource key before the
 * client is resolved. The four changing calls pass their errors through one translation that
 * recognises a service without those routes; listing returns its error as it came.
 */
#include "workspace/coord_lock.h"

#include <fmt/format.h>

#include <chrono>

#include "base/cli_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "telvo/client.h"
#include "vrelid/http/http_errors.h"

namespace workspace {

namespace {

using clientsetup::ClientSelection;

constexpr auto kLockTimeout = std::chrono::seconds(10);

// Services that only list locks answer the mutating calls with 404 or 405.
base::Error normalizeReservationMutationError(std::string_view operation, base::Error err) {
  // An error that carries no HTTP status matches neither code and is returned unchanged below, as
  // is one with another status such as 500.
  auto status = vrelid::HTTPStatusCode(err);
  if (status && (*status == 404 || *status == 405)) {
    return base::Error::New(fmt::format(
        "lock {} is not supported by the current backend; only `vrel lock list` is currently "
        "available",
        operation));
  }
  return err;
}

// Precondition of the calls that name a single lock. Revoke and list work on a prefix and do not
// call it.
base::Result<void> requireResourceKey(const LockOptions& o) {
  if (o.resource_key.empty()) {
    return base::Fail(base::UsageErrorf("missing required flag: --resource-key"));
  }
  return base::RefuseControlCharacters("resource key", o.resource_key);
}

base::Result<ClientSelection> lockClient(const base::Context& ctx,
                                         const clientsetup::SelectionOptions& selection) {
  return clientsetup::ResolveClientSelectionForDir(ctx, selection, "");
}

}  // namespace

base::Result<telvo::ReservationAcquireResponse> AcquireLock(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection,
    const LockOptions& o) {
  TRY(requireResourceKey(o));
  ClientSelection cs = TRY(lockClient(ctx, selection));
  telvo::ReservationAcquireRequest req;
  req.resource_key = o.resource_key;
  req.ttl_seconds = o.ttl_seconds;
  auto r = cs.client.ReservationAcquire(ctx.WithTimeout(kLockTimeout), req);
  if (!r) return base::Fail(normalizeReservationMutationError("acquire", r.error()));
  return r;
}

base::Result<telvo::ReservationRenewResponse> RenewLock(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection,
    const LockOptions& o) {
  TRY(requireResourceKey(o));
  ClientSelection cs = TRY(lockClient(ctx, selection));
  telvo::ReservationRenewRequest req;
  req.resource_key = o.resource_key;
  req.ttl_seconds = o.ttl_seconds;
  auto r = cs.client.ReservationRenew(ctx.WithTimeout(kLockTimeout), req);
  if (!r) return base::Fail(normalizeReservationMutationError("renew", r.error()));
  return r;
}

base::Result<telvo::ReservationReleaseResponse> ReleaseLock(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection,
    const LockOptions& o) {
  TRY(requireResourceKey(o));
  ClientSelection cs = TRY(lockClient(ctx, selection));
  // The request is built in place from the key alone: a release has no lifetime to send, unlike
  // acquire and renew.
  auto r = cs.client.ReservationRelease(ctx.WithTimeout(kLockTimeout), {o.resource_key});
  if (!r) return base::Fail(normalizeReservationMutationError("release", r.error()));
  return r;
}

// Selects by prefix instead of by key, so resource_key is ignored here, even when it is set.
base::Result<telvo::ReservationRevokeResponse> RevokeLocks(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection,
    const LockOptions& o) {
  ClientSelection cs = TRY(lockClient(ctx, selection));
  auto r = cs.client.ReservationRevoke(ctx.WithTimeout(kLockTimeout), {o.prefix});
  if (!r) return base::Fail(normalizeReservationMutationError("revoke", r.error()));
  return r;
}

base::Result<telvo::ReservationListResponse> ListLocks(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection,
    const LockOptions& o) {
  // Checked before the client is resolved: 1 and 500 pass, while 0 and 501 end as usage errors
  // without a request. It comes ahead of the blank alias shortcut too, so a bad limit is reported
  // even when the answer would be empty.
  if (o.limit < 1 || o.limit > kMaxListedLocks) {
    return base::Fail(base::UsageErrorf("--limit must be between 1 and {}", kMaxListedLocks));
  }
  ClientSelection cs = TRY(lockClient(ctx, selection));
  // No lock is held under a blank alias.
  if (o.mine && base::IsBlank(cs.selection.alias)) return telvo::ReservationListResponse{};
  // One page whatever the team holds: the service filters by holder and counts the rest.
  telvo::ReservationFilter filter{o.prefix, o.mine ? cs.selection.alias : "", ""};
  // Not passed through normalizeReservationMutationError: its text sends the user to `vrel lock
  // list`, which is this very call.
  return cs.client.ReservationListFirst(ctx.WithTimeout(kLockTimeout), filter, o.limit);
}

}  // namespace workspace
