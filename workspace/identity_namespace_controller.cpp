/*
 * Covers the two steps around publishing a domain's _vrelid TXT record. PrepareNamespaceController
 * gets the controller key ready and returns the record's name and value; once that is published,
 * CheckNamespaceTXT reads DNS and compares the controller found there with the local key. The
 * first writes to the local key store and the second only reads, and neither registers the
 * namespace.
 */
#include "workspace/identity_namespace_controller.h"

#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/registry_client.h"
#include "workspace/identity_namespace.h"
#include "workspace/identity_registry.h"

namespace workspace {

// Can be run again: an existing key is loaded, not replaced, so the DID in the record value stays
// the same. The status tells the cases apart, "prepared" for a new key and "existing" for a loaded
// one.
base::Result<NamespaceControllerPrepared> PrepareNamespaceController(
    std::string_view domain_in, std::string_view registry_flag) {
  std::string domain = TRY(NormalizeIDCreateDomain(domain_in, false));
  vrelid::RegistryClient client = TRY(clientsetup::NewConfiguredRegistryClient());
  if (!base::IsBlank(registry_flag)) {
    if (auto set = client.SetFallbackRegistryURL(base::Trimmed(registry_flag)); !set) {
      return base::Fail(base::Errorf("invalid --registry: {}", set.error()));
    }
  }
  // Read after the flag has been applied, with the built-in default as the last resort, so the
  // registry is not blank when it goes into new metadata and the record value.
  std::string registry = base::Trimmed(client.default_registry_url);
  if (registry.empty()) registry = std::string(vrelid::kDefaultRegistryURL);
  ControllerKeyResult key =
      TRY(ResolveOrCreateControllerKey(domain, registry, base::FormatRFC3339(base::SystemNow())));
  if (key.key.empty()) {
    return base::Fail(fmt::format("controller key for {} was not created or loaded", domain));
  }
  if (key.did.empty()) key.did = vrelid::ComputeDIDKey(std::string_view(key.key).substr(32));
  NamespaceControllerPrepared out;
  out.status = key.created ? "prepared" : "existing";
  out.domain = domain;
  out.controller_did = key.did;
  out.controller_key = TRY(vrelconfig::ControllerKeyPath(domain));
  out.controller_meta = TRY(vrelconfig::ControllerMetaPath(domain));
  out.registry_url = registry;
  out.dns_name = "_vrelid." + vrelid::canonicalizeDomain(domain);
  // Built from the registry chosen in this run. Metadata that already existed is not rewritten, so
  // it may still name an earlier registry.
  out.dns_value = IDCreateDNSRecordValue(key.did, registry);
  return out;
}

// Succeeds only if the DNS controller equals the DID of the local key. The key comes from
// `key_path` when one is given, otherwise from the domain's entry in the controller key store.
base::Result<NamespaceTXTCheck> CheckNamespaceTXT(const base::Context& ctx,
                                                  std::string_view domain_in,
                                                  std::string_view key_path,
                                                  vrelid::TXTResolver* txt_resolver) {
  std::string domain = TRY(NormalizeIDCreateDomain(domain_in, false));
  std::string key;
  if (!base::IsBlank(key_path)) {
    key = TRY(vrelid::LoadSigningKey(base::Trimmed(key_path)));
  } else {
    auto loaded = vrelconfig::LoadControllerKey(domain);
    if (!loaded) {
      // The usual cause is that the key was never prepared, so the message names the command that
      // makes it.
      return base::Fail(base::Errorf(
          "load namespace controller key for {}: {} (run `vrel id namespace prepare-controller "
          "--domain {}` first)",
          domain, loaded.error(), domain));
    }
    key = *loaded;
  }
  std::string local = vrelid::ComputeDIDKey(std::string_view(key).substr(32));
  std::string name = "_vrelid." + vrelid::canonicalizeDomain(domain);
  // The 15-second limit applies to the lookup alone; the key has been loaded by then, so a missing
  // key fails without asking DNS.
  auto found = vrelid::lookupDomainAuthority(ctx.WithTimeout(std::chrono::seconds(15)),
                                             txt_resolver, domain, false);
  if (!found) return base::Fail(base::Errorf("lookup {}: {}", name, found.error()));
  std::string controller = base::Trimmed(found->controller_did);
  if (controller != local) {
    return base::Fail(
        fmt::format("DNS controller {} does not match local controller {}", controller, local));
  }
  NamespaceTXTCheck out;
  out.domain = domain;
  // Prefers the name the lookup reports and falls back to the one built from the domain, so the
  // result names a record either way.
  out.dns_name = found->dns_name.empty() ? name : found->dns_name;
  out.dns_controller = controller;
  out.local_controller = local;
  out.registry_url = base::Trimmed(found->registry_url);
  out.inherited = false;
  return out;
}

}  // namespace workspace
