/*
 * Turns an identifier into a ResolvedIdentity and decides which source may answer. A did:key is
 * decoded locally and then enriched from its pin; other text without "/" needs the registry; an
 * address asks the registry first and turns to the pins on a direct 404, or at once when no
 * registry is set. The two verification calls of the chain are forwarded to the registry or
 * answered as degraded. Results from pins pass through one conversion, which depends on the kind
 * of key the pin is stored under.
 */
#include "vrelid/identity/identity_resolver.h"

#include "base/strings.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/internal/identity_resolver.h"

namespace vrelid {

std::string HandleFromAddress(std::string_view address) {
  std::string_view s = base::TrimSpace(address);
  if (s.empty() || s.starts_with("did:")) return "";
  // "/" is tried over the whole text before "~", so "a/b~c" gives "b~c" and not "c".
  for (char sep : {'/', '~'}) {
    size_t i = s.rfind(sep);
    // A separator in last place is passed over, so "acme.com/" comes back whole. Since `s` is
    // trimmed, the part after an earlier separator ends in a non-blank character and cannot become
    // empty when trimmed again.
    if (i != std::string_view::npos && i + 1 < s.size()) {
      return std::string(base::TrimSpace(s.substr(i + 1)));
    }
  }
  return std::string(s);
}

base::Result<ResolvedIdentity> DIDKeyResolver::Resolve(const base::Context&,
                                                       std::string_view identifier) {
  auto key = ExtractPublicKey(identifier);
  if (!key) return base::Fail(base::Errorf("DIDKeyResolver: {}", key.error()));
  ResolvedIdentity id;
  id.did = std::string(identifier);
  id.public_key = std::move(*key);
  id.resolved_at = base::SystemNow();
  id.resolved_via = std::string(kResolvedViaDIDKey);
  return id;
}

ResolvedIdentity resolvedIdentityFromPin(std::string_view pinned_id, const Pin& pin) {
  ResolvedIdentity id;
  std::string_view key = base::TrimSpace(pinned_id);
  // A pin stored under a did:vrel has the stable id as its key, so the current key comes from the
  // record. If the record has none, the did:vrel fills both fields, which keeps `did` from being
  // empty.
  if (key.starts_with(kDIDVrelPrefix)) {
    id.stable_id = std::string(key);
    std::string_view did_key = base::TrimSpace(pin.did_key);
    id.did = std::string(did_key.empty() ? key : did_key);
  } else {
    // Another key is taken as the DID as it stands, even if it is an address; the record's did_key
    // is not consulted.
    id.did = std::string(key);
    id.stable_id = std::string(base::TrimSpace(pin.stable_id));
  }
  id.address = pin.address;
  id.handle = pin.handle;
  id.registry_url = pin.server;
  id.resolved_at = base::SystemNow();
  id.resolved_via = std::string(kResolvedViaPin);
  return id;
}

base::Result<ResolvedIdentity> PinResolver::Resolve(const base::Context&,
                                                    std::string_view identifier) {
  if (store == nullptr) return base::Fail("PinResolver: no pin store");
  std::string id(identifier);
  // Matching is exact, with no trimming or case folding, and a pin key wins over an address index
  // entry of the same text.
  if (auto pin = store->pins.find(id); pin != store->pins.end()) {
    return resolvedIdentityFromPin(pin->first, pin->second);
  }
  if (auto idx = store->addresses.find(id); idx != store->addresses.end()) {
    // The index holds the pin's key, not the pin, so a second lookup is needed and can miss when
    // the pin is gone.
    auto pin = store->pins.find(idx->second);
    if (pin == store->pins.end()) {
      return base::Fail(fmt::format("PinResolver: address {} maps to DID {} not in pins",
                                    base::Quote(id), base::Quote(idx->second)));
    }
    return resolvedIdentityFromPin(pin->first, pin->second);
  }
  return base::Fail(fmt::format("PinResolver: no pin for {}", base::Quote(id)));
}

bool registryMissAllowsPinFallback(const base::Error& err) {
  // As<> searches the whole chain; the error itself holds the detail only when its cause does
  // not hand back the same record.
  const APIError* api = err.As<APIError>();
  // Failures without an HTTP status, such as a failed DNS lookup, say nothing about whether the
  // address exists, so they do not open the way to the pins.
  if (api == nullptr) return false;
  // The comparison is of pointers, not contents: if the cause yields the very same record, the 404
  // was wrapped by another error and does not count as a direct answer.
  if (err.Cause() != nullptr && err.Cause()->As<APIError>() == api) return false;
  return api->status_code == 404;
}

base::Result<ResolvedIdentity> ChainResolver::Resolve(const base::Context& ctx,
                                                      std::string_view identifier) {
  if (identifier.starts_with(kDIDKeyPrefix)) {
    // A malformed did:key returns here and reaches neither the pins nor the registry.
    ResolvedIdentity id = TRY(did_key.Resolve(ctx, identifier));
    if (pin != nullptr) {
      // A pin miss is ignored. On a hit the DID, public key and `resolved_via` stay those of the
      // local decoding.
      if (auto pinned = pin->Resolve(ctx, identifier)) {
        id.address = pinned->address;
        id.handle = pinned->handle;
        id.registry_url = pinned->registry_url;
      }
    }
    return id;
  }
  auto noRegistry = [&] {
    return base::Fail(
        fmt::format("ChainResolver: no registry resolver for address {}", base::Quote(identifier)));
  };
  // Pins are not consulted for bare identifiers, so a pinned did:vrel still fails without a
  // registry.
  if (identifier.find('/') == std::string_view::npos) {
    if (registry == nullptr) return noRegistry();
    return registry->Resolve(ctx, identifier);
  }
  if (registry == nullptr) {
    if (pin != nullptr) return pin->Resolve(ctx, identifier);
    return noRegistry();
  }
  auto resolved = registry->Resolve(ctx, identifier);
  if (resolved) return resolved;
  if (pin != nullptr && registryMissAllowsPinFallback(resolved.error())) {
    // If the pin lookup fails too, its error is dropped and the registry's is returned, so the
    // caller can still read the 404.
    if (auto pinned = pin->Resolve(ctx, identifier)) return pinned;
  }
  return resolved;
}

StableIdentityVerification ChainResolver::VerifyStableIdentity(const base::Context& ctx,
                                                               std::string_view address,
                                                               std::string_view stable_id) {
  // A blank address asks about the identity alone.
  std::string_view a = base::TrimSpace(address);
  // The trimmed copy serves this test alone; the registry gets the address as given. A non-blank
  // address without "/", such as "bob", is answered as degraded without a request.
  if (registry != nullptr && (a.empty() || a.find('/') != std::string_view::npos)) {
    return registry->VerifyStableIdentity(ctx, address, stable_id);
  }
  return StableIdentityVerification{.outcome = std::string(kOutcomeOKDegraded)};
}

StableIdentityVerification StableIdentityVerifier::VerifyKeyHeldAt(
    const base::Context&, std::string_view, std::string_view, std::string_view, base::SysTime) {
  return StableIdentityVerification{.outcome = std::string(kOutcomeOKDegraded)};
}

StableIdentityVerification ChainResolver::VerifyKeyHeldAt(const base::Context& ctx,
                                                          std::string_view address,
                                                          std::string_view stable_id,
                                                          std::string_view did_key,
                                                          base::SysTime at) {
  std::string_view a = base::TrimSpace(address);
  // The same condition as in VerifyStableIdentity, so both checks of one address are either
  // forwarded or degraded together.
  if (registry != nullptr && (a.empty() || a.find('/') != std::string_view::npos)) {
    return registry->VerifyKeyHeldAt(ctx, address, stable_id, did_key, at);
  }
  return StableIdentityVerification{.outcome = std::string(kOutcomeOKDegraded)};
}

}  // namespace vrelid
