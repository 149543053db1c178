// What the identity workflows share: the choice of identity registry for an identity or a
// lookup, and the checks that an identity may write to a registry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelconfig/identity.h"
#include "vrelid/registry/registry_client.h"

namespace vrelid {
class TXTResolver;
}

namespace workspace {

// The current time, UTC RFC 3339 with whole seconds.
std::string NowSeconds();

// A RegistryError with this status anywhere in the chain.
bool IsRegistryStatus(const base::Error& err, int status);

// ---- registry choice ----

// The configured client (VRELID_REGISTRY_URL when set), then `preferred` installed as its
// fixed registry when not blank ("invalid identity registry URL: %w").
base::Result<vrelid::RegistryClient> NewRegistryClientWithPreferredBaseURL(
    std::string_view preferred);
// The client for the identity's own registry (its recorded URL wins).
base::Result<vrelid::RegistryClient> ResolveIdentityRegistryClient(
    const vrelconfig::ResolvedIdentity* identity);
// The sentinel wrapped by CurrentIdentityRegistryURL when nothing names a registry.
const base::Error& ErrMissingIdentityRegistryContext();
// The registry that holds the identity.
base::Result<std::string> CurrentIdentityRegistryURL(const base::Context& ctx,
                                                     const vrelconfig::ResolvedIdentity* identity,
                                                     vrelid::RegistryClient* client);
// The registry to ask about any did:vrel.
base::Result<std::string> RegistryLookupURL(const base::Context& ctx,
                                            vrelid::RegistryClient* client,
                                            const vrelconfig::ResolvedIdentity* identity,
                                            std::string_view did);
// The identity of the identity file (none without one), checked for lookups.
base::Result<std::optional<vrelconfig::ResolvedIdentity>>
ResolveOptionalPersistentIdentityForLookup(std::string_view dir);
struct LookupClient {
  vrelid::RegistryClient client;
  std::optional<vrelconfig::ResolvedIdentity> identity;
};
base::Result<LookupClient> ResolveRegistryClientForLookup(std::string_view dir);

// ---- identity checks ----

base::Result<std::string> ResolveIdentitySigningKey(const vrelconfig::ResolvedIdentity* identity);
base::Result<void> RequirePersistentSelfCustodialIdentity(
    const vrelconfig::ResolvedIdentity* identity, std::string_view key);

}  // namespace workspace
