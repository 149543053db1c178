// Wrapping an envelope's content key for each party with HPKE to the X25519 key of its
// encryption-key assertion. Each wrap is bound to the message, the sender and the party by a
// canonical binding object: its hash is the wrap id and its bytes enter the HPKE info, so a
// wrap moved to another message, sender or party no longer opens.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vrelid/crypto/hpke.h"
#include "vrelid/e2ee/e2ee_envelope.h"
#include "vrelid/identity/encryption_key.h"

namespace vrelid {

inline constexpr std::string_view kE2EEWrapAlgorithm = "hpke-base-x25519-hkdf-sha256-aes256gcm";
inline constexpr std::string_view kE2EEWrapVersion = "telvo-e2ee-wrap-v1";
inline constexpr std::string_view kE2EEWrapPurposeDelivery = "delivery";
inline constexpr std::string_view kE2EEWrapPurposeSenderCopy = "sender_copy";
inline constexpr std::string_view kE2EEWrapInfoPrefix = "telvo-e2ee-v2 key-wrap\n";

// The binding object. The sender's address and team id are accepted and not used: the binding
// names the sender by did, key id and stable id only.
nlohmann::json e2eeKeyWrapBindingMap(std::string_view message_id, std::string_view conversation_id,
                                     std::string_view sender_address, std::string_view sender_did,
                                     std::string_view sender_stable_id,
                                     std::string_view sender_team_id,
                                     std::string_view sender_key_id, std::string_view purpose,
                                     const E2EERecipientRef& recipient);

// Wraps `content_key` for the party named by `recipient`, whose assertion is `assertion`;
// `sender` is the envelope's `from` with its encryption key id. `random` feeds the ephemeral
// HPKE key (empty: the secure random source).
base::Result<E2EEKeyWrap> buildE2EEKeyWrap(
    std::string_view content_key, std::string_view message_id, std::string_view conversation_id,
    std::string_view purpose, const EncryptionKeyAssertion* assertion,
    const E2EEIdentityRef& sender, const E2EERecipientRef& recipient,
    const RandomSource& random = {});

// True when the wrap's value is blank, or equals the non-blank local value (both trimmed).
bool identityFieldMatches(std::string_view wrap_value, std::string_view local_value);

// The first wrap, in envelope order, for the local key id (computed from the private key when
// blank) whose recipient did, stable id and address match the local identity; the purpose is
// not consulted, so a sender opens its own messages through its "sender_copy" wrap.
base::Result<E2EEKeyWrap> selectE2EEKeyWrap(const E2EEMessageEnvelope& envelope,
                                            std::string_view local_address,
                                            std::string_view local_did,
                                            std::string_view local_stable_id,
                                            std::string_view local_key_id,
                                            std::string_view local_private_key);

// Checks the wrap's binding against the envelope's message and sender and unwraps the 32-byte
// content key with the local private key.
base::Result<std::string> openE2EEKeyWrap(
    const E2EEKeyWrap* wrap, std::string_view message_id, std::string_view conversation_id,
    std::string_view sender_address, std::string_view sender_did, std::string_view sender_stable_id,
    std::string_view sender_team_id, std::string_view sender_key_id,
    std::string_view local_private_key);

}  // namespace vrelid
