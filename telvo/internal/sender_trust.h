// The steps of sender trust (recipient binding, the registry's check, trust on first use, the
// announcements that vouch for a key change) and the address rules used when signing and
// encrypting. Include from telvo/*.cpp only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "telvo/sender_trust.h"
#include "vrelid/identity/message_signature.h"

namespace vrelid {
class Client;
}

namespace telvo {

// "verified" becomes "identity_mismatch" when the message was addressed to another identity
// than this client's; every other status passes unchanged.
vrelid::VerificationStatus checkRecipientBinding(const vrelid::Client& client,
                                                 std::string_view status, std::string_view to_did,
                                                 std::string_view to_stable_id);

// The registry's view of a "verified" sender with a did:vrel.
struct RegistryCheck {
  vrelid::VerificationStatus status;
  bool confirmed = false;    // the registry's current key is the sender's
  bool earlier_key = false;  // not current, but the verified log held it when `sent_at`
  std::string reason{};      // why the status became identity_mismatch
};
// `sent_at` (RFC 3339) is when the message was sent; a key other than the current one is
// accepted only when the identity's log held it then. The identity is checked through its
// address, and at the registry by itself when the address tells nothing (none, or one the
// registry cannot answer for).
RegistryCheck checkStableIdentityRegistry(const base::Context& ctx, const vrelid::Client& client,
                                          std::string_view status,
                                          std::string_view canonical_address,
                                          std::string_view sender_did,
                                          std::string_view sender_stable_id,
                                          std::string_view sent_at = {});

// Trust on first use against the client's pin store; holds the store's mutex, and the file's
// lock (so that processes sharing the file lose no pin), from the decision through the save.
vrelid::VerificationStatus checkTOFUPinWithMeta(
    const base::Context& ctx, const vrelid::Client& client, std::string_view status,
    std::string_view sender_address, std::string_view canonical_address,
    std::string_view sender_did, std::string_view sender_stable_id,
    const vrelid::RotationAnnouncement* rotation,
    const vrelid::ReplacementAnnouncement* replacement, const std::optional<AgentMeta>& meta,
    bool registry_confirmed);

// What recording a derived sender decided.
struct DerivedTrust {
  vrelid::VerificationStatus status;  // "verified" may become "verified_custodial"
  bool ephemeral = false;             // the registry's record says the identity is ephemeral
};
// Records the binding derived for a verified message's sender (its address, did:vrel and
// signing key) in the pin store when `pin` (the key is the sender's current one): the binding
// replaces whatever was pinned for the address. An ephemeral identity's pins are removed
// instead. Holds the store's mutex and the file's lock like the trust-on-first-use step.
DerivedTrust recordDerivedSender(const base::Context& ctx, const vrelid::Client& client,
                                 SenderMetaCache& cache, std::string_view status,
                                 std::string_view address, std::string_view stable_id,
                                 std::string_view did, bool pin);

bool verifyRotationAnnouncement(const vrelid::RotationAnnouncement* announcement,
                                std::string_view new_did, std::string_view old_value);
bool verifyReplacementAnnouncement(const base::Context& ctx, const vrelid::Client& client,
                                   std::string_view canonical_address,
                                   const vrelid::ReplacementAnnouncement* announcement,
                                   std::string_view new_did, std::string_view old_value);

AgentMeta resolveAgentMeta(const base::Context& ctx, const vrelid::Client& client,
                           SenderMetaCache& cache, std::string_view address);

// Trimmed; a bare alias (no "/" nor "~") gets the client's namespace in front when it has one.
std::string canonicalTrustAddress(const vrelid::Client& client, std::string_view address);

// The sender address of end-to-end messages.
std::string e2eeAddress(const vrelid::Client& client);
// The part of the own address after its first "/", or "".
std::string addressAlias(const vrelid::Client& client);
// The "from" of a signed plaintext message: see SendMessage / SendMessageByIdentity.
std::string signedPayloadFrom(const vrelid::Client& client, bool by_identity,
                              bool local_alias_target);

}  // namespace telvo
