// Finding the identity behind an identifier met in a message or typed by a user: its current
// key, stable did:vrel, address and where to reach it. Resolvers answer through two small
// interfaces; ChainResolver combines the did:key, registry and pin resolvers in a fixed order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "vrelid/identity/did_log.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/pin_store.h"

namespace vrelid {

// The identity behind an identifier, as one resolver found it.
struct ResolvedIdentity {
  std::string did{};             // current did:key (for a pin keyed by a did:vrel without key: it)
  std::string stable_id{};       // did:vrel, when known
  std::string address{};         // the address the identity answers to
  std::string controller_did{};  // namespace controller's did:key (registry address resolution)
  std::string handle{};          // short name: address name part, team alias or pinned handle
  std::string public_key{};      // 32-byte Ed25519 key derived from DID; empty in pin results
  std::optional<EncryptionKeyAssertion> encryption_key{};  // the registry's verified assertion
  std::string registry_url{};  // the registry that answered; the pin's server in pin results
  std::string delivery_origin{};
  std::string custody{};   // "self" in registry results
  std::string lifetime{};  // "persistent" or "ephemeral" in registry results
  base::SysTime resolved_at{};
  std::string resolved_via{};  // "did:key", "registry" or "pin"
};

inline constexpr std::string_view kResolvedViaDIDKey = "did:key";
inline constexpr std::string_view kResolvedViaRegistry = "registry";
inline constexpr std::string_view kResolvedViaPin = "pin";

class IdentityResolver {
 public:
  virtual ~IdentityResolver() = default;
  virtual base::Result<ResolvedIdentity> Resolve(const base::Context& ctx,
                                                 std::string_view identifier) = 0;
};

// The answer of a stable-identity check: never an error value; the reason, if any, is text.
struct StableIdentityVerification {
  StableIdentityOutcome outcome{};
  std::string current_did_key{};  // the did:key the check was made against, when one was reached
  std::string error{};            // empty when none
  // The registry that gave no answer (OK_DEGRADED only): nothing was decided, and asking again
  // once it answers may.
  std::string no_answer_from{};
  // What that registry did instead of answering, for a person (vrelid::NoAnswerReason).
  std::string no_answer_why{};
  // VerifyKeyHeldAt's OK_VERIFIED for a key the log replaced since: when the entry that
  // replaced it was made ("" while the key is the identity's current one).
  std::string replaced_at{};
};

// Offered by resolvers that can check an address still belongs to a stable identity; callers
// test for it at run time (dynamic_cast).
class StableIdentityVerifier {
 public:
  virtual ~StableIdentityVerifier() = default;
  virtual StableIdentityVerification VerifyStableIdentity(const base::Context& ctx,
                                                          std::string_view address,
                                                          std::string_view stable_id) = 0;
  // Whether the stable identity's signed audit log held `did_key` as its key at `at`: from the
  // entry that made it current until the entry that replaced it. "OK_VERIFIED" when it did,
  // "HARD_ERROR" when the verified log says it did not, "OK_DEGRADED" when nothing could be
  // checked (the default of verifiers that keep no log).
  virtual StableIdentityVerification VerifyKeyHeldAt(const base::Context& ctx,
                                                     std::string_view address,
                                                     std::string_view stable_id,
                                                     std::string_view did_key, base::SysTime at);
};

// A resolver that offers both operations: what ChainResolver takes as its registry.
class StableIdentityResolver : public IdentityResolver, public StableIdentityVerifier {};

// Resolves a did:key from the identifier itself (not trimmed).
class DIDKeyResolver : public IdentityResolver {
 public:
  base::Result<ResolvedIdentity> Resolve(const base::Context& ctx,
                                         std::string_view identifier) override;
};

// Resolves from the trust-on-first-use pins. Takes no lock: the caller holds the store's mutex
// whenever another task may write the store (trust decisions already hold it while resolving).
class PinResolver : public IdentityResolver {
 public:
  explicit PinResolver(std::shared_ptr<PinStore> pin_store = nullptr)
      : store(std::move(pin_store)) {}
  base::Result<ResolvedIdentity> Resolve(const base::Context& ctx,
                                         std::string_view identifier) override;

  std::shared_ptr<PinStore> store;
};

// did:key identifiers resolve locally (enriched from a pin); everything else goes to the
// registry, and only an address the registry answers with a plain 404 may fall back to the pins.
class ChainResolver : public StableIdentityResolver {
 public:
  base::Result<ResolvedIdentity> Resolve(const base::Context& ctx,
                                         std::string_view identifier) override;
  StableIdentityVerification VerifyStableIdentity(const base::Context& ctx,
                                                  std::string_view address,
                                                  std::string_view stable_id) override;
  StableIdentityVerification VerifyKeyHeldAt(const base::Context& ctx, std::string_view address,
                                             std::string_view stable_id, std::string_view did_key,
                                             base::SysTime at) override;

  DIDKeyResolver did_key;
  std::shared_ptr<StableIdentityResolver> registry;  // may be null
  std::shared_ptr<PinResolver> pin;                  // may be null
};

// The name part of an address or alias, for comparing identifiers with bare names: the part
// after the last "/" (or else "~"), trimmed; "" for blank text and for any "did:" identifier.
std::string HandleFromAddress(std::string_view address);

}  // namespace vrelid
