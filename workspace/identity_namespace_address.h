// A namespace's addresses, written with the local controller key.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace workspace {

struct NamespaceAddressAssignOptions {
  std::string domain, name, did_vrel;
};
struct NamespaceAddressAssigned {
  std::string status;  // "assigned" or "already_assigned"
  std::string address, domain, name, did_vrel, did_key, controller_did, registry_url;
};
// Binds domain/name to an existing did:vrel at its current key (30 s); an address already bound
// to that identity and key is "already_assigned", to anything else an error.
base::Result<NamespaceAddressAssigned> AssignNamespaceAddress(
    const base::Context& ctx, const NamespaceAddressAssignOptions& options);

struct NamespaceAddressDeleteOptions {
  std::string domain, name, registry, reason;
};
struct NamespaceAddressDeleted {
  std::string status = "deleted";
  std::string address, domain, name, controller_did, registry_url;
};
// Deletes the address claim (30 s); a 409 means active certificates remain.
base::Result<NamespaceAddressDeleted> DeleteNamespaceAddress(
    const base::Context& ctx, const NamespaceAddressDeleteOptions& options);

}  // namespace workspace
