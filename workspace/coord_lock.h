// Distributed locks on opaque resource keys, kept by the coordination service as reservations
// (`vrel lock`). A service that only lists locks refuses the changes with a text that says so.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/selection.h"
#include "telvo/coordination.h"

namespace workspace {

struct LockOptions {
  std::string resource_key;  // required but for revoke and list
  int ttl_seconds = 3600;
  std::string prefix;  // revoke and list
  bool mine = false;   // list: only the locks the selected alias holds
  int limit = 100;     // list: the first locks shown (one page of the service's listing)
};

// The largest --limit of `lock list`: one page of the service's listing.
inline constexpr int kMaxListedLocks = 500;

base::Result<telvo::ReservationAcquireResponse> AcquireLock(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection, const LockOptions& o);
base::Result<telvo::ReservationRenewResponse> RenewLock(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection, const LockOptions& o);
base::Result<telvo::ReservationReleaseResponse> ReleaseLock(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection, const LockOptions& o);
base::Result<telvo::ReservationRevokeResponse> RevokeLocks(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection, const LockOptions& o);
// The first `limit` locks under the prefix (with `mine`, of the selected alias), in one request;
// `total` says how many there are in all.
base::Result<telvo::ReservationListResponse> ListLocks(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection, const LockOptions& o);

}  // namespace workspace
