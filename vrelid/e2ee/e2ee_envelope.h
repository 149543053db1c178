// The end-to-end encrypted message envelope, version 2: its records and JSON wire form, the
// canonical forms its hashes, associated data and signature are computed over, and the check of
// its signature. The envelope is sealed under one content key, which is wrapped for each
// recipient and for the sender (e2ee_key_wrap.h); e2ee.h encrypts and decrypts messages.
//
// Canonical forms take members in one of two ways, and the difference is part of the format:
// "trimmed when non-blank" (addNonEmpty) and "as stored" (the exact text, also when empty).
// They are written from the records' field lists: a member the wire form leaves out when empty
// is the one signed trimmed when non-blank.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vrelid/encoding/wire_record.h"
#include "vrelid/identity/encryption_key.h"

namespace vrelid {

inline constexpr int64_t kE2EEMessageVersion = 2;
inline constexpr std::string_view kE2EEEnvelopeType = "telvo.e2ee.message";
inline constexpr std::string_view kE2EESuite = "telvo-e2ee-v2.x25519-hkdf-sha256-aes256gcm-ed25519";
inline constexpr int64_t kE2EEInnerVersion = 2;
inline constexpr std::string_view kE2EEKindMail = "mail";
inline constexpr std::string_view kE2EEKindChat = "chat";
inline constexpr size_t kE2EEContentKeySize = 32;
inline constexpr size_t kE2EEContentNonceSize = 12;
inline constexpr size_t kE2EETagSize = 16;
inline constexpr std::chrono::seconds kE2EEEnvelopeLifetime{300};

// Every key is omitted from the wire form when empty.
struct E2EEIdentityRef {
  std::string address;            // "address"
  std::string did;                // "did": a did:key
  std::string stable_id;          // "stable_id": a did:vrel
  std::string team_id;            // "team_id"
  std::string encryption_key_id;  // "encryption_key_id"

  bool operator==(const E2EEIdentityRef&) const = default;
};

struct E2EERecipientRef {
  std::string address;
  std::string did;
  std::string stable_id;
  std::string team_id;
  std::string encryption_key_id;
  std::string wrap_id;  // "wrap_id": the id of this recipient's "delivery" wrap

  bool operator==(const E2EERecipientRef&) const = default;
};

// Delivery hints for the service; every key omitted when empty.
struct E2EERouting {
  std::string to;                            // "to"
  std::string to_did;                        // "to_did"
  std::string to_stable_id;                  // "to_stable_id"
  std::string delivery_origin;               // "delivery_origin"
  std::string sender_observed_inbound_mode;  // "sender_observed_inbound_mode"

  bool operator==(const E2EERouting&) const = default;
};

struct E2EEPolicy {
  bool requires_e2ee = false;             // "requires_e2ee"
  bool legacy_plaintext_allowed = false;  // "legacy_plaintext_allowed"

  bool operator==(const E2EEPolicy&) const = default;
};

struct E2EECryptoHeader {
  std::string suite;              // "suite"
  std::string content_nonce;      // "content_nonce": base64 of 12 bytes
  std::string ciphertext_hash;    // "ciphertext_hash", omitted when empty
  int64_t ciphertext_size = 0;    // "ciphertext_size": inner payload length + 16
  std::string inner_header_hash;  // "inner_header_hash"
  std::string key_wraps_hash;     // "key_wraps_hash"

  bool operator==(const E2EECryptoHeader&) const = default;
};

struct E2EEKeyWrap {
  std::string wrap_id;                      // "wrap_id"
  std::string recipient_stable_id;          // "recipient_stable_id", omitted when empty
  std::string recipient_did;                // "recipient_did", omitted when empty
  std::string recipient_address;            // "recipient_address", omitted when empty
  std::string recipient_encryption_key_id;  // "recipient_encryption_key_id"
  std::string sender_encryption_key_id;     // "sender_encryption_key_id"
  std::string sender_did;                   // "sender_did"
  std::string sender_stable_id;             // "sender_stable_id", omitted when empty
  std::string wrap_purpose;                 // "wrap_purpose": "delivery" or "sender_copy"
  std::string algorithm;                    // "algorithm"
  std::string encapsulated_key;             // "encapsulated_key": base64 of 32 bytes
  std::string wrapped_cek;                  // "wrapped_cek": base64 of 48 bytes

  bool operator==(const E2EEKeyWrap&) const = default;
};

struct E2EEMessageEnvelope {
  int64_t message_version = 0;                                  // "message_version"
  std::string envelope_type;                                    // "envelope_type"
  std::string kind;                                             // "kind"
  std::string message_id;                                       // "message_id"
  std::string conversation_id;                                  // "conversation_id"
  std::string reply_to_message_id;                              // omitted when empty
  std::string created_at;                                       // "created_at"
  std::string expires_at;                                       // "expires_at"
  E2EEIdentityRef from;                                         // "from"
  std::optional<EncryptionKeyAssertion> sender_encryption_key;  // omitted when absent
  std::vector<E2EERecipientRef> recipients;                     // "recipients"
  E2EERouting routing;                                          // "routing"
  E2EEPolicy policy;                                            // "policy"
  E2EECryptoHeader crypto;                                      // "crypto"
  std::vector<E2EEKeyWrap> key_wraps;                           // "key_wraps"
  std::string ciphertext;                                       // "ciphertext": base64
  std::string signature;                                        // "signature", omitted when empty
  std::string signing_key_id;                                   // "signing_key_id": a did:key

  bool operator==(const E2EEMessageEnvelope&) const = default;
};

// The plaintext of an envelope. Its identity refs carry no encryption key ids.
struct E2EEInnerPayload {
  int64_t inner_version = 0;                // "inner_version"
  std::string kind;                         // "kind"
  std::string message_id;                   // "message_id"
  std::string conversation_id;              // "conversation_id"
  std::string reply_to_message_id;          // omitted when empty
  std::string created_at;                   // "created_at"
  E2EEIdentityRef from;                     // "from"
  std::vector<E2EEIdentityRef> recipients;  // "recipients"
  std::string subject;                      // "subject", omitted when empty
  std::string body;                         // "body"

  bool operator==(const E2EEInnerPayload&) const = default;
};

// One recipient to encrypt for (in memory only).
struct E2EERecipientKey {
  std::string address;
  std::string did;
  std::string stable_id;
  std::string team_id;
  std::string delivery_origin;
  std::string inbound_mode;
  std::optional<EncryptionKeyAssertion> encryption_key;
};

// Wire forms. The readers ignore unknown keys, treat null as absent and refuse members of the
// wrong type. The envelope's ToJSON and the two writers below give its keys in sorted order.
WIRE_DECLARE(E2EEIdentityRef);
WIRE_DECLARE(E2EERecipientRef);
WIRE_DECLARE(E2EERouting);
WIRE_DECLARE(E2EEPolicy);
WIRE_DECLARE(E2EECryptoHeader);
WIRE_DECLARE(E2EEKeyWrap);
WIRE_DECLARE(E2EEMessageEnvelope);
WIRE_DECLARE(E2EEInnerPayload);
nlohmann::json E2EEMessageEnvelopeToJSON(const E2EEMessageEnvelope& envelope);
base::Result<E2EEMessageEnvelope> E2EEMessageEnvelopeFromJSON(const nlohmann::json& value);
nlohmann::json E2EEInnerPayloadToJSON(const E2EEInnerPayload& payload);
base::Result<E2EEInnerPayload> E2EEInnerPayloadFromJSON(const nlohmann::json& value);

// Nothing when the envelope's Ed25519 signature by the did:key of `from` covers its signed form.
base::Result<void> VerifyE2EEMessageEnvelopeSignature(const E2EEMessageEnvelope* envelope);

// --- Canonical forms and helpers shared by the key wraps and the encryptor. ---

// "sha256:" + unpadded standard base64 of SHA-256.
std::string e2eeHashBytes(std::string_view bytes);
// e2eeHashBytes of the general canonical JSON of `value`; "canonicalize <label>: ..." on error.
base::Result<std::string> e2eeHashCanonical(std::string_view label, const nlohmann::json& value);

// Adds the trimmed text under `key` unless it is blank.
void addNonEmpty(nlohmann::json& object, const std::string& key, std::string_view text);

nlohmann::json e2eeIdentityRefMap(std::string_view address, std::string_view did,
                                  std::string_view stable_id, std::string_view team_id,
                                  std::string_view encryption_key_id, bool include_key_id);
nlohmann::json e2eeIdentityRefsJSONValue(const std::vector<E2EEIdentityRef>& refs);
nlohmann::json e2eeRecipientRefsJSONValue(const std::vector<E2EERecipientRef>& refs);
nlohmann::json e2eeRoutingMap(std::string_view to, std::string_view to_did,
                              std::string_view to_stable_id, std::string_view delivery_origin,
                              std::string_view observed_inbound_mode);
nlohmann::json e2eeCryptoMap(std::string_view suite, std::string_view content_nonce,
                             std::string_view ciphertext_hash, int64_t ciphertext_size,
                             std::string_view inner_header_hash, std::string_view key_wraps_hash,
                             bool include_ciphertext_hash);
nlohmann::json e2eeKeyWrapsJSONValue(const std::vector<E2EEKeyWrap>& wraps);
// e2eeHashCanonical of e2eeKeyWrapsJSONValue(wraps), written directly.
std::string e2eeKeyWrapsHash(const std::vector<E2EEKeyWrap>& wraps);
nlohmann::json e2eeEncryptionKeyAssertionJSONValue(const EncryptionKeyAssertion& assertion);

nlohmann::json e2eeEnvelopeMap(const E2EEMessageEnvelope& envelope, bool include_signature,
                               bool include_ciphertext, bool include_ciphertext_hash);
// (false, false, false) is the associated data of the content encryption; (false, true, true)
// is the signed form.
base::Result<std::string> e2eeEnvelopeCanonical(const E2EEMessageEnvelope& envelope,
                                                bool include_signature, bool include_ciphertext,
                                                bool include_ciphertext_hash);

// The signed form is kE2EESignedFormHead, the ciphertext as stored (base64 is never escaped),
// then e2eeSignedFormTail: "ciphertext" sorts before every other member. The encryptor builds
// it around a ciphertext that it encodes in place.
inline constexpr std::string_view kE2EESignedFormHead = R"({"ciphertext":")";
std::string e2eeSignedFormTail(const E2EEMessageEnvelope& envelope);

// The header form (without subject and body) or the full form of the inner payload.
nlohmann::json e2eeInnerPayloadMap(bool include_body, const E2EEInnerPayload& payload);
base::Result<std::string> e2eeInnerPayloadCanonical(const E2EEInnerPayload& payload);
// The full form of `header` with the subject and body given apart (header.subject and
// header.body play no part), so that a long body need not be copied into the payload first.
base::Result<std::string> e2eeInnerPayloadCanonical(const E2EEInnerPayload& header,
                                                    std::string_view subject,
                                                    std::string_view body);
// Appends that full form to `out`.
void appendE2EEInnerPayloadCanonical(std::string& out, const E2EEInnerPayload& header,
                                     std::string_view subject, std::string_view body);
base::Result<std::string> e2eeInnerHeaderHash(const E2EEInnerPayload& payload);

// Routing helpers: `to` joins each recipient's first non-blank of address, stable id and did;
// the single-recipient field is "did" or "stable_id" of the only recipient, else empty.
std::string e2eeRoutingTo(const std::vector<E2EERecipientRef>& refs);
std::string e2eeSingleRecipientField(const std::vector<E2EERecipientRef>& refs,
                                     std::string_view field);
std::string firstNonEmptyString(std::initializer_list<std::string_view> texts);

// Signs the signed form with a 64-byte Ed25519 key and stores the signature.
base::Result<void> signE2EEEnvelope(E2EEMessageEnvelope* envelope,
                                    std::string_view signing_private_key);

}  // namespace vrelid
