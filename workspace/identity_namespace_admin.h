// A namespace as a whole, with its local controller key: deletion at the registry (and the
// local keys moved to a backup), the default delivery origin of its address routes, and the
// DNS-verified rotation to a new controller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vrelid {
class TXTResolver;
}

namespace workspace {

struct NamespaceDeleteOptions {
  std::string domain, registry, reason;
  // Moves the local controller and team keys to ~/.vrelid/deregister-backups afterwards.
  bool purge = false;
};
struct NamespaceDeleteResult {
  std::string status = "deleted";
  std::string domain, controller_did, registry_url, local_backup_dir;
  std::vector<std::string> moved;
};
// Deletes the namespace at its registry (30 s); a 409 means active certificates remain.
base::Result<NamespaceDeleteResult> DeleteNamespace(const base::Context& ctx,
                                                    const NamespaceDeleteOptions& options);

struct NamespaceDeliveryOriginOptions {
  std::string domain, origin;
};
struct NamespaceDeliveryOriginResult {
  std::string status;  // "updated" or "unchanged"
  std::string domain, origin, controller_did, registry_url;
};
// Sets the namespace's default delivery origin (30 s).
base::Result<NamespaceDeliveryOriginResult> SetNamespaceDeliveryOrigin(
    const base::Context& ctx, const NamespaceDeliveryOriginOptions& options);

struct NamespaceReverifyResult {
  std::string status = "reverified";
  std::string registry_url, old_did, new_did;
};
// Asks the registry the domain's TXT record names to take the controller that record names now
// (30 s); `domain` is the --domain flag as given. The record is read with `txt_resolver` (null:
// the system's resolver).
base::Result<NamespaceReverifyResult> ReverifyNamespaceController(
    const base::Context& ctx, std::string_view domain, vrelid::TXTResolver* txt_resolver);

}  // namespace workspace
