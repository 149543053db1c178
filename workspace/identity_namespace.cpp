/*
 * Settles who controls a domain's namespace: it cleans the domain, loads or makes the controller
 * key on disk, and compares the DID derived from that key with the controller the registry
 * reports. LoadControlledNamespace goes from local key to registry discovery to namespace record,
 * and LoadVerifiedNamespaceControllerKey is the same path with only key and DID kept. The
 * controller key store is the state shared between runs, so creation happens under its lock.
 * EnsureStandaloneNamespace reads no local files; its caller passes in the DID and key.
 */
#include "workspace/identity_namespace.h"

#include <filesystem>

#include "base/cli_error.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/identifier_types.h"
#include "vrelid/identity/settings.h"
#include "workspace/identity_registry.h"
#include "workspace/onboarding_state.h"

namespace workspace {

// The order of the checks decides the result: "local" has no dot, so it has to be accepted before
// the dot test. With `allow_local` false it falls through to that test and is refused as not fully
// qualified.
base::Result<std::string> NormalizeIDCreateDomain(std::string_view domain, bool allow_local) {
  std::string d = vrelconfig::NormalizeDomain(domain);
  if (d.empty()) return base::Fail(base::UsageErrorf("--domain is required"));
  if (d.find('/') != std::string::npos) {
    return base::Fail(base::UsageErrorf("--domain must not contain '/'"));
  }
  if (d == "local" && allow_local) return d;
  if (d.find('.') == std::string::npos) {
    return base::Fail(base::UsageErrorf("--domain must be a fully qualified domain name"));
  }
  // The parser gets the argument as it was given, while the value handed back is the normalized
  // `d`. Both forms have to pass.
  if (auto checked = vrelid::Domain::Parse(domain); !checked) {
    return base::Fail(base::UsageErrorf("--domain: {}", checked.error().Message()));
  }
  return d;
}

// A blank registry and the default one give the same short value, such as "vrelid=v1;
// controller=did:key:abc;". The comparison is exact after trimming, so another spelling of the
// default URL is written out as a registry field.
std::string IDCreateDNSRecordValue(std::string_view controller_did, std::string_view registry) {
  std::string reg = base::Trimmed(registry);
  if (reg.empty() || reg == vrelid::kDefaultRegistryURL) {
    return fmt::format("vrelid=v1; controller={};", controller_did);
  }
  return fmt::format("vrelid=v1; controller={}; registry={};", controller_did, reg);
}

base::Result<ControllerKeyResult> ResolveOrCreateControllerKey(std::string_view domain,
                                                               std::string_view registry,
                                                               std::string_view created_at) {
  ControllerKeyResult out;
  // Held until the function returns, so that looking for the key and writing it are one step for
  // everyone who takes this lock. Without it two runs could both find no key and each write its
  // own.
  base::FileLock lock = TRY(LockControllerKeyStore());
  bool exists = TRY(vrelconfig::ControllerKeyExists(domain));
  if (exists) {
    out.key = TRY(vrelconfig::LoadControllerKey(domain));
    // The 64-byte private key is a 32-byte seed followed by the 32-byte public key, so skipping 32
    // bytes leaves the public half the DID is computed from.
    out.did = vrelid::ComputeDIDKey(std::string_view(out.key).substr(32));
    auto meta = vrelconfig::LoadControllerMeta(domain);
    if (!meta) {
      // Only missing metadata is written anew. Any other read error is returned, so a file that
      // exists but cannot be read is not replaced; metadata that loads is kept even when it names
      // a registry other than `registry`.
      if (!vrelconfig::IsNotExist(meta.error())) return base::Fail(meta.error());
      vrelconfig::ControllerMeta m{std::string(domain), out.did, std::string(registry),
                                   std::string(created_at)};
      TRY(vrelconfig::SaveControllerMeta(domain, m));
    }
    return out;
  }
  vrelid::Keypair kp = TRY(vrelid::GenerateKeypair());
  TRY(vrelconfig::SaveControllerKey(domain, kp.private_key));
  out.key = kp.private_key;
  out.did = vrelid::ComputeDIDKey(kp.public_key);
  vrelconfig::ControllerMeta m{std::string(domain), out.did, std::string(registry),
                               std::string(created_at)};
  // A failed metadata save takes the new key away again, so a failed creation does not leave a key
  // that the next call would report as existing. The removal's own error is ignored and the save
  // error is what the caller sees.
  if (auto saved = vrelconfig::SaveControllerMeta(domain, m); !saved) {
    if (auto path = vrelconfig::ControllerKeyPath(domain)) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
    return base::Fail(saved.error());
  }
  out.created = true;
  return out;
}

// The local key is looked for first, so a missing one fails with the expected path before any
// registry request is made.
base::Result<ControlledNamespace> LoadControlledNamespace(const base::Context& ctx,
                                                          std::string_view domain,
                                                          std::string_view override,
                                                          std::string_view before) {
  bool exists = TRY(vrelconfig::ControllerKeyExists(domain));
  if (!exists) {
    std::string path = TRY(vrelconfig::ControllerKeyPath(domain));
    std::string text =
        fmt::format("no controller key for domain {} (expected at {})", base::Quote(domain), path);
    if (!before.empty()) text += fmt::format("; import the controller seed before {}", before);
    return base::Fail(std::move(text));
  }
  auto key = vrelconfig::LoadControllerKey(domain);
  if (!key) return base::Fail(base::Errorf("load controller key for {}: {}", domain, key.error()));
  std::string did = vrelid::ComputeDIDKey(std::string_view(*key).substr(32));
  vrelid::RegistryClient client = TRY(NewRegistryClientWithPreferredBaseURL(override));
  auto registry = client.DiscoverRegistry(ctx, domain);
  if (!registry) {
    return base::Fail(base::Errorf("discover registry for {}: {}", domain, registry.error()));
  }
  auto ns = client.GetNamespaceAt(ctx, *registry, domain);
  if (!ns) return base::Fail(base::Errorf("fetch namespace {}: {}", domain, ns.error()));
  // Stops the caller before it signs with a key that is not the registered controller's, for
  // example an old key left on disk after the controller was changed.
  if (base::Trimmed(ns->controller_did) != did) {
    return base::Fail(fmt::format(
        "local controller key for {} does not match registered controller (local={}, registry={})",
        domain, did, ns->controller_did));
  }
  return ControlledNamespace{std::move(*key), std::move(did), std::move(client),
                             std::move(*registry), std::move(*ns)};
}

base::Result<VerifiedControllerKey> LoadVerifiedNamespaceControllerKey(const base::Context& ctx,
                                                                       std::string_view domain,
                                                                       std::string_view override) {
  ControlledNamespace loaded = TRY(LoadControlledNamespace(ctx, domain, override, ""));
  return VerifiedControllerKey{std::move(loaded.key), std::move(loaded.did)};
}

// The static local gives every caller the same error object, built on the first call, which is
// what lets a wrapped error be recognised by its cause instead of its text.
const base::Error& ErrNamespaceControlledElsewhere() {
  static const base::Error err = base::Error::New("namespace is controlled by another key");
  return err;
}

namespace {

base::Error controlledElsewhere(std::string_view domain, std::string_view holder) {
  return base::Error::Wrap(
      fmt::format("namespace {} is already controlled by {}", domain, base::Trimmed(holder)),
      ErrNamespaceControlledElsewhere());
}

}  // namespace

// Looks the namespace up, registers it on a 404, and looks again when the registration answers
// 409. Running it twice with the same controller succeeds both times, the second time at the first
// lookup.
base::Result<void> EnsureStandaloneNamespace(const base::Context& ctx,
                                             vrelid::RegistryClient& client,
                                             std::string_view domain, std::string_view registry,
                                             std::string_view controller_did,
                                             std::string_view controller_key) {
  auto ns = client.GetNamespaceAt(ctx, registry, domain);
  if (ns) {
    if (base::Trimmed(ns->controller_did) == controller_did) return {};
    return base::Fail(controlledElsewhere(domain, ns->controller_did));
  }
  // Only a 404 counts as "not there". A timeout or server error says nothing about the namespace,
  // so nothing is registered on the strength of it.
  if (!IsRegistryStatus(ns.error(), 404)) return base::Fail(ns.error());
  auto made = client.RegisterNamespaceWithDeliveryOriginAt(ctx, registry, domain, controller_did,
                                                           controller_key, "");
  if (made) {
    if (base::Trimmed(made->controller_did) != controller_did) {
      return base::Fail(fmt::format("namespace {} registered unexpected controller {}", domain,
                                    base::Trimmed(made->controller_did)));
    }
    return {};
  }
  // A conflict can mean that another caller registered the namespace after the first lookup. The
  // second lookup tells whether that was the same controller, which is success, or a different
  // one.
  if (!IsRegistryStatus(made.error(), 409)) return base::Fail(made.error());
  auto again = client.GetNamespaceAt(ctx, registry, domain);
  if (!again) return base::Fail(again.error());
  if (base::Trimmed(again->controller_did) == controller_did) return {};
  return base::Fail(controlledElsewhere(domain, again->controller_did));
}

}  // namespace workspace
