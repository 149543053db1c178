// End-to-end encryption keys: the X25519 key pair of an identity, its key identifier and key
// file, and the encryption-key assertion: a record signed with the identity's Ed25519 key that
// publishes the X25519 public key for 90 days.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/encoding/wire_record.h"

namespace vrelid {

inline constexpr std::string_view kEncryptionKeyOperation = "publish_encryption_key";
inline constexpr std::string_view kEncryptionKeyVersion = "telvo-e2ee-key-v1";
inline constexpr std::string_view kEncryptionKeyAlgorithm = "x25519";
inline constexpr std::string_view kEncryptionKeyCustodySelf = "self";
inline constexpr std::string_view kEncryptionKeyCustodyHosted = "hosted_custodial";
inline constexpr std::string_view kX25519PrivateKeyPEMType = "X25519 PRIVATE KEY";
inline constexpr std::chrono::seconds kEncryptionKeyLifetime{90 * 24 * 3600};

// The published record. Optional members tell an absent member from a present empty one: the
// signed payload and the verifier depend on the difference.
struct EncryptionKeyAssertion {
  std::string operation;                                  // "operation"
  std::string version;                                    // "version"
  std::string identity_did;                               // "identity_did"
  std::optional<std::string> identity_stable_id;          // "identity_stable_id"
  std::string custody;                                    // "custody", omitted when empty
  std::string encryption_key_id;                          // "encryption_key_id"
  std::string encryption_public_key;                      // "encryption_public_key" (base64)
  std::string algorithm;                                  // "algorithm"
  std::string created_at;                                 // "created_at"
  std::string not_before;                                 // "not_before"
  std::string expires_at;                                 // "expires_at"
  std::optional<std::string> previous_encryption_key_id;  // "previous_encryption_key_id"
  std::string signature;                                  // "signature"

  bool operator==(const EncryptionKeyAssertion&) const = default;
};

// An earlier X25519 key of the local identity, kept after a rotation so that messages sent to it
// still open. Never used to encrypt.
struct ArchivedEncryptionKey {
  std::string key_id;       // "sha256:..."
  std::string private_key;  // 32 raw bytes
  // The did:key the key's own assertion bound it to: senders wrapped to the key under that
  // did:key, which differs from the current one once the signing key has rotated. Empty when
  // the assertion is not at hand.
  std::string identity_did;
};

// The wire form (absent optionals left out, custody left out when empty) and its reader. The
// reader ignores unknown keys, treats null as absent and refuses members of the wrong type.
nlohmann::json EncryptionKeyAssertionToJSON(const EncryptionKeyAssertion& assertion);
base::Result<EncryptionKeyAssertion> EncryptionKeyAssertionFromJSON(const nlohmann::json& value);
// The same mapping for records that carry an assertion (keys in sorted order).
WIRE_DECLARE(EncryptionKeyAssertion);

// "sha256:" + unpadded base64 of SHA-256("telvo-e2ee-v2 encryption-key\n" || public key).
base::Result<std::string> ComputeEncryptionKeyID(std::string_view public_key);

base::Result<X25519Keypair> GenerateX25519Keypair();

// One PEM block "X25519 PRIVATE KEY" holding the raw 32 bytes, written atomically, mode 0600.
// An empty key is an absent one.
base::Result<void> SaveX25519PrivateKey(const std::string& path, std::string_view private_key);
base::Result<std::string> LoadX25519PrivateKey(const std::string& path);

// Builds and signs an assertion for `encryption_public_key`, issued at `issued_at` (the zero
// time, base::SysTime{}, means now). Blank stable and previous ids are left out.
base::Result<EncryptionKeyAssertion> BuildEncryptionKeyAssertion(
    std::string_view signing_private_key, std::string_view identity_did, std::string_view stable_id,
    std::string_view encryption_public_key, std::string_view previous_key_id,
    base::SysTime issued_at);

// Signs the assertion's payload with a 64-byte Ed25519 key and stores the signature in it.
base::Result<void> SignEncryptionKeyAssertion(EncryptionKeyAssertion* assertion,
                                              std::string_view signing_private_key);

// Verifies an assertion for the identity whose current key is `current_did_key`. A blank
// `expected_stable_id` means a local identity, whose assertions must omit identity_stable_id.
// At the zero time (base::SysTime{}) the validity window is not tested.
base::Result<void> VerifyEncryptionKeyAssertion(const EncryptionKeyAssertion* assertion,
                                                std::string_view current_did_key,
                                                std::string_view expected_stable_id,
                                                base::SysTime at);

// The general canonical JSON of the signed members.
base::Result<std::string> encryptionAssertionSignedPayload(const EncryptionKeyAssertion* assertion);

// A trimmed RFC 3339 time, fractional seconds allowed; "empty timestamp" when blank.
base::Result<base::SysTime> parseContractTime(std::string_view text);

}  // namespace vrelid
