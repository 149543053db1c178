/*
 * Registers a global, self-custodial identity and treats a repeat as success when the registry
 * already holds the same key. The signing key and identity are checked first, then the registry is
 * chosen and asked to register. A refusal is settled from the existing key named in the error or,
 * failing that, by looking the identifier up.
 */
#include "workspace/identity_register.h"

#include "base/strings.h"
#include "vrelid/registry/registry_types.h"
#include "workspace/identity_registry.h"

namespace workspace {

base::Result<IdentityRegisterResult> RegisterIdentity(const base::Context& parent,
                                                      const IdentityRegisterOptions& o) {
  // One deadline covers registry discovery, the registration and the follow-up lookup together.
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(15));
  const vrelconfig::ResolvedIdentity& id = o.identity;
  std::string key = TRY(ResolveIdentitySigningKey(&id));
  TRY(RequirePersistentSelfCustodialIdentity(&id, key));
  vrelid::RegistryClient client = TRY(ResolveIdentityRegistryClient(&id));
  std::string url = TRY(CurrentIdentityRegistryURL(ctx, &id, &client));

  IdentityRegisterResult out{"", url, id.address, id.stable_id, id.did, ""};
  auto mapping = client.RegisterIdentity(ctx, url, id.did, id.stable_id, key);
  if (mapping) {
    out.status = "registered";
    out.current_did_key = base::Trimmed(mapping->current_did_key);
  } else if (const auto* already = mapping.error().As<vrelid::AlreadyRegisteredError>()) {
    if (base::Trimmed(already->existing_did_key) != id.did) {
      return base::Fail(fmt::format(
          "did:vrel {} is already registered to {}; investigate ownership before retrying",
          id.stable_id, base::Trimmed(already->existing_did_key)));
    }
    out.status = "already_registered";
    out.current_did_key = id.did;
  } else {
    // A did:vrel is derived from its first key, so the registry refuses to register it again
    // under a key it rotated to: the registry's own record says whether this is that case.
    auto held = client.ResolveKeyAt(ctx, url, id.stable_id);
    // When the lookup fails as well, the caller gets the registration error, which is the failure
    // that started this branch.
    if (!held) return base::Fail(mapping.error());
    std::string current = base::Trimmed(held->current_did_key);
    if (current != base::Trimmed(id.did)) {
      return base::Fail(fmt::format(
          "did:vrel {} is already registered to {}; investigate ownership before retrying",
          id.stable_id, current));
    }
    out.status = "already_registered";
    out.current_did_key = current;
  }
  return out;
}

}  // namespace workspace
