/*
 * Binds names under a domain to identities at the registry and removes such bindings, signing with
 * the domain's local controller key. Both workflows validate their input first, then check the
 * local key against the registered controller, and only then write. Assignment can be repeated: on
 * a conflict it reads the existing address and accepts it if identity and key already match.
 */
#include "workspace/identity_namespace_address.h"

#include "base/cli_error.h"
#include "base/strings.h"
#include "vrelid/registry/registry_client.h"
#include "workspace/identity_namespace.h"
#include "workspace/identity_registry.h"
#include "workspace/onboarding_state.h"

namespace workspace {

base::Result<NamespaceAddressAssigned> AssignNamespaceAddress(
    const base::Context& parent, const NamespaceAddressAssignOptions& o) {
  // One 30-second limit covers all the requests below together, not each of them.
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  std::string domain = TRY(NormalizeIDCreateDomain(o.domain, false));
  std::string name = TRY(NormalizeIDCreateName(o.name));
  std::string did = base::Trimmed(o.did_vrel);
  // "did:vrel:" is nine characters, so substr(9) is the part after the prefix. The prefix test
  // comes first because substr throws when the string is shorter than the offset.
  if (!did.starts_with("did:vrel:") || base::IsBlank(did.substr(9))) {
    return base::Fail(base::UsageErrorf("--did-vrel must be a non-empty did:vrel: identifier"));
  }
  ControlledNamespace ns = TRY(LoadControlledNamespace(ctx, domain, "", "assigning addresses"));
  vrelid::RegistryClient& client = ns.client;
  const std::string& url = ns.registry_url;
  const std::string& controller = ns.did;
  // The key to bind is the one the registry holds for the identity now; the caller does not supply
  // it. It also serves below to judge an address that already exists.
  auto resolved = client.ResolveKeyAt(ctx, url, did);
  if (!resolved) {
    return base::Fail(base::Errorf("resolve current did:key for {}: {}", did, resolved.error()));
  }
  std::string current = base::Trimmed(resolved->current_did_key);
  if (current.empty()) {
    return base::Fail(fmt::format("registry returned no current did:key for {}", did));
  }
  // The values are positional, in the order of the struct's fields. Status, did_vrel and did_key
  // stay blank until the outcome is known; "example.com" and "alice" give the address
  // "example.com/alice".
  NamespaceAddressAssigned out{"", domain + "/" + name, domain, name, "", "", controller, url};
  auto made = client.RegisterAddressAt(ctx, url, domain, name, did, current, ns.key);
  if (made) {
    out.status = "assigned";
    out.did_vrel = base::Trimmed(made->did_vrel);
    out.did_key = base::Trimmed(made->current_did_key);
    return out;
  }
  if (!IsRegistryStatus(made.error(), 409)) {
    return base::Fail(base::Errorf("register address {}/{}: {}", domain, name, made.error()));
  }
  // The 409 alone does not say what the address is bound to, so it is read back. If that fails
  // too, the message carries both errors, so the original conflict is not lost.
  auto existing = client.GetNamespaceAddressAt(ctx, url, domain, name);
  if (!existing) {
    return base::Fail(base::Errorf(
        "registry returned 409 for address {}/{} and lookup failed ({}); original conflict: {}",
        domain, name, existing.error().Message(), made.error().Message()));
  }
  // The same identity is not enough: if the address still resolves to a different key, reporting
  // "already_assigned" would hide that it does not lead to the current one.
  if (base::Trimmed(existing->did_vrel) == did) {
    if (base::Trimmed(existing->current_did_key) == current) {
      out.status = "already_assigned";
      out.did_vrel = base::Trimmed(existing->did_vrel);
      out.did_key = current;
      return out;
    }
    return base::Fail(fmt::format(
        "address {}/{} is assigned to {} but resolves to did:key {}, not current did:key {}",
        domain, name, did, base::Trimmed(existing->current_did_key), current));
  }
  return base::Fail(
      fmt::format("address {}/{} is already assigned to {} (cannot reassign without dashboard "
                  "Replace)",
                  domain, name, base::Trimmed(existing->did_vrel)));
}

base::Result<NamespaceAddressDeleted> DeleteNamespaceAddress(
    const base::Context& parent, const NamespaceAddressDeleteOptions& o) {
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  std::string domain = TRY(NormalizeIDCreateDomain(o.domain, false));
  std::string name = TRY(NormalizeIDCreateName(o.name));
  // This returns just the key and DID, so the client and the registry URL are obtained again
  // below, from the same `o.registry` and domain.
  VerifiedControllerKey key = TRY(LoadVerifiedNamespaceControllerKey(ctx, domain, o.registry));
  vrelid::RegistryClient client = TRY(NewRegistryClientWithPreferredBaseURL(o.registry));
  auto url = client.DiscoverRegistry(ctx, domain);
  if (!url) return base::Fail(base::Errorf("discover registry for {}: {}", domain, url.error()));
  if (auto d = client.DeleteAddressAt(ctx, *url, domain, name, key.key, base::Trimmed(o.reason));
      !d) {
    // A conflict here has a cause the user can act on, so it gets its own text; other failures are
    // passed on with the address only.
    if (IsRegistryStatus(d.error(), 409)) {
      return base::Fail(base::Errorf(
          "delete address {}/{}: active certificates exist; revoke team membership certificates "
          "first: {}",
          domain, name, d.error()));
    }
    return base::Fail(base::Errorf("delete address {}/{}: {}", domain, name, d.error()));
  }
  return NamespaceAddressDeleted{"deleted", domain + "/" + name, domain, name, key.did, *url};
}

}  // namespace workspace
