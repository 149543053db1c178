// Signed mail and chat messages, signed arbitrary payloads, the freshness window, the
// payload-to-conversation binding and the two signed key announcements.
//
// Every signature here is plain Ed25519 over a canonical JSON text, carried as standard base64
// without padding. Verifiers never fail hard: they return a status word, with an error only
// where the input was malformed.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vrelid/encoding/wire_record.h"

namespace vrelid {

// One of the verification status words shared by mail, chat, the runner and diagnostics.
using VerificationStatus = std::string;
inline constexpr char kStatusVerified[] = "verified";
inline constexpr char kStatusVerifiedCustodial[] = "verified_custodial";
inline constexpr char kStatusVerifiedLegacy[] = "verified_legacy";
inline constexpr char kStatusUnverified[] = "unverified";
inline constexpr char kStatusFailed[] = "failed";
inline constexpr char kStatusIdentityMismatch[] = "identity_mismatch";
// Signed by a key its holder no longer holds (a team certificate revoked, a key rotated out of
// the identity's audit log): the signature is good, but the service's unsigned date is all that
// places it before the retirement, so the message is never taken for a verified one.
inline constexpr char kStatusKeyRetired[] = "key_retired";

// The signed form of one mail or chat message. Members after `hang_on` never enter the
// canonical text.
struct MessageEnvelope {
  std::string from;
  std::string from_did;  // the sender's did:key
  std::string to;
  std::string to_did;
  std::string type;  // "mail" or "chat"
  std::string priority;
  std::optional<int64_t> wait_seconds;  // present (0 included) or absent
  std::string subject;
  std::string body;
  std::string timestamp;  // RFC 3339
  std::string from_stable_id;
  std::string to_stable_id;
  std::string message_id;
  std::string conversation_id;
  std::string reply_to;
  bool sender_leaving = false;
  bool hang_on = false;

  std::string signature;       // unpadded standard base64
  std::string signing_key_id;  // the did:key that made the signature
  // Steer only the sender's recipient resolution.
  bool require_recipient_binding = false;
  bool existing_conversation = false;
};

// The fixed-field canonical text of an envelope: body, from, from_did, subject, timestamp, to,
// to_did and type always; priority, the stable ids, message_id, conversation_id and reply_to
// when not empty; wait_seconds when present; sender_leaving and hang_on only as true.
std::string CanonicalJSON(const MessageEnvelope& envelope);

// Signs CanonicalJSON(envelope) with a 64-byte Ed25519 private key.
base::Result<std::string> SignMessage(std::string_view private_key,
                                      const MessageEnvelope& envelope);

// A verification outcome: the status word, and an error only when the input was malformed.
struct VerifyResult {
  VerificationStatus status;
  std::optional<base::Error> error;
};

// Checks, first match wins: no from_did or signature → unverified; signing_key_id set and
// different from from_did → failed (error); from_did not a did:key → unverified; from_did
// undecodable → failed (error); signature not unpadded base64 → failed (error); bad signature
// → failed; otherwise verified.
VerifyResult VerifyMessage(const MessageEnvelope& envelope);

struct SignedPayload {
  std::string signer_did;  // did:key of the signing key
  std::string signature;
  std::string canonical;  // the exact text that was signed
};

// Adds "timestamp" (trimmed) to a copy of the payload object, canonicalises it with the
// general writer and signs it. `payload` may be null (no members); it must not hold
// "timestamp" already.
base::Result<SignedPayload> SignArbitraryPayload(std::string_view private_key,
                                                 const nlohmann::json* payload,
                                                 std::string_view timestamp);

// Verifies a signature over the exact bytes of `payload` (not re-canonicalised), with the same
// order of checks as VerifyMessage.
VerifyResult VerifySignedPayload(std::string_view payload, std::string_view signature,
                                 std::string_view sender_did, std::string_view signing_key_id);

// True when the RFC 3339 timestamp lies within 7 days (inclusive) of the system clock, past or
// future.
bool isTimestampFresh(std::string_view timestamp);

// A signed payload decoded as a JSON object, or null when it is not one. Each thread keeps the
// last small payload it decoded: the checks of one message read the same payload several times.
std::shared_ptr<const nlohmann::json> DecodeSignedPayload(std::string_view payload);

// While one lives, DecodeSignedPayload of its payload on this thread decodes it once, whatever
// its size, and gives that decode to every later call; the decode is let go with it. The checks
// of one large message hold one, so that its payload is parsed once, not once per check, and no
// thread keeps a large decode once the message is done.
class SignedPayloadKeep {
 public:
  explicit SignedPayloadKeep(std::string_view payload);
  ~SignedPayloadKeep();
  SignedPayloadKeep(const SignedPayloadKeep&) = delete;
  SignedPayloadKeep& operator=(const SignedPayloadKeep&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Whether a signed payload belongs to the expected conversation: verified when the expected id
// is blank or matches the payload's conversation_id, verified_legacy when the payload names no
// conversation, failed otherwise (including a payload that is not a JSON object).
VerificationStatus SignedPayloadConversationStatus(std::string_view payload,
                                                   std::string_view expected_conversation_id);

// The sender and recipient facts a signed payload carries.
struct signedEnvelopeMetadata {
  std::string from;
  std::string to;
  std::string from_did;
  std::string to_did;
  std::string from_stable_id;
  std::string to_stable_id;
  std::string conversation_id;
};

// Reads the metadata members of a signed payload text; other members are ignored. Empty when
// the text is not a JSON object or one of these members is neither a string nor null.
std::optional<signedEnvelopeMetadata> parseSignedEnvelopeMetadata(std::string_view payload);

// Carried in received messages under "rotation_announcement": the identity whose key was
// old_did now signs with new_did; the old key signs it.
struct RotationAnnouncement {
  std::string old_did;
  std::string new_did;
  std::string timestamp;
  std::string old_key_signature;
};

// Carried under "replacement_announcement": the address now belongs to new_did instead of
// old_did; the namespace controller key controller_did signs it.
struct ReplacementAnnouncement {
  std::string address;
  std::string old_did;
  std::string new_did;
  std::string controller_did;
  std::string timestamp;
  std::string controller_signature;
};

// Wire forms of the two announcements (all members always written).
WIRE_DECLARE(RotationAnnouncement);
WIRE_DECLARE(ReplacementAnnouncement);

// {"new_did":...,"old_did":...,"timestamp":...} in the fixed-field form.
std::string CanonicalRotationJSON(std::string_view old_did, std::string_view new_did,
                                  std::string_view timestamp);
// Whether the old key (32 bytes) signed the rotation text. Errors only for a signature that is
// not unpadded base64 ("decode rotation signature: ...").
base::Result<bool> VerifyRotationSignature(std::string_view old_public_key,
                                           std::string_view old_did, std::string_view new_did,
                                           std::string_view timestamp, std::string_view signature);

// {"address","controller_did","new_did","old_did","timestamp"} in the fixed-field form.
std::string CanonicalReplacementJSON(std::string_view address, std::string_view controller_did,
                                     std::string_view old_did, std::string_view new_did,
                                     std::string_view timestamp);
// Whether the controller key (32 bytes) signed the replacement text. Errors only for a
// signature that is not unpadded base64 (the decoder's error as it is).
base::Result<bool> VerifyReplacementSignature(std::string_view controller_public_key,
                                              std::string_view address,
                                              std::string_view controller_did,
                                              std::string_view old_did, std::string_view new_did,
                                              std::string_view timestamp,
                                              std::string_view signature);

}  // namespace vrelid
