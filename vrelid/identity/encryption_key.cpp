/*
 * Makes and stores the X25519 key of an identity and builds, signs and checks the assertion that
 * publishes it. The builder derives the key id from the raw public key, fills a record and signs
 * it last; the verifier computes both the id and the signed payload again from the record it is
 * given. Both sides share ComputeEncryptionKeyID and encryptionAssertionSignedPayload, so a change
 * to either makes records already issued fail. No state is kept between calls, and failures come
 * back as base::Result errors.
 */
#include "vrelid/identity/encryption_key.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/pem.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/internal/encryption_key_fields.h"

namespace vrelid {
namespace {

// The newline is part of the hashed input and parts the label from the key bytes. Changing one
// byte here changes the id of each key, so ids already published would no longer match.
constexpr std::string_view kKeyIDDomain = "telvo-e2ee-v2 encryption-key\n";

// floor rounds toward the past on both sides of the epoch: 05:06:07.654321 becomes 05:06:07, and
// half a second before 1970 becomes -1 s, where duration_cast would give 0.
base::SysTime wholeSecondsUTC(base::SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

}  // namespace

WIRE_RECORD(EncryptionKeyAssertion, "EncryptionKeyAssertion")

nlohmann::json EncryptionKeyAssertionToJSON(const EncryptionKeyAssertion& a) {
  return nlohmann::json(ToJSON(a));
}

base::Result<EncryptionKeyAssertion> EncryptionKeyAssertionFromJSON(const nlohmann::json& j) {
  TRY(wire::RequireObject(j, "EncryptionKeyAssertion"));
  EncryptionKeyAssertion a;
  TRY(FromJSON(j, &a));
  return a;
}

base::Result<std::string> ComputeEncryptionKeyID(std::string_view public_key) {
  // Counts raw bytes, so the 43-character base64 form of a key is refused as well.
  if (public_key.size() != kX25519KeySize) {
    return base::Fail(
        fmt::format("encryption public key must be 32 bytes, got {}", public_key.size()));
  }
  std::string input(kKeyIDDomain);
  input.append(public_key);
  // A 32-byte digest gives 43 characters without padding, so an id is 50 characters long with its
  // prefix.
  return "sha256:" + base::Base64Encode(Sha256(input), base::Base64::kStdRaw);
}

base::Result<X25519Keypair> GenerateX25519Keypair() {
  auto pair = X25519GenerateKeypair();
  if (!pair) return base::Fail(base::Errorf("generate x25519 keypair: {}", pair.error()));
  return pair;
}

base::Result<void> SaveX25519PrivateKey(const std::string& path, std::string_view private_key) {
  // Both checks come before the write, so a refused key leaves a file already at the path as it
  // was.
  if (private_key.empty()) return base::Fail("missing x25519 private key");
  if (private_key.size() != kX25519KeySize) {
    // A key file always holds exactly one 32-byte scalar; anything else would not load again.
    return base::Fail(fmt::format("invalid x25519 private key size {}", private_key.size()));
  }
  // LoadX25519PrivateKey compares with the same PEM type, so changing the constant makes key files
  // already on disk unreadable.
  return atomicWriteFileMode(path, PemEncode(kX25519PrivateKeyPEMType, private_key), 0600,
                             base::FileSync::kSyncWithDir);
}

base::Result<std::string> LoadX25519PrivateKey(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(base::Errorf("read {}: {}", path, data.error()));
  auto block = PemDecodeFirst(*data);
  if (!block) return base::Fail(fmt::format("no PEM block in {}", path));
  // The type is tested before the size: an Ed25519 seed also has 32 bytes, and only the label
  // tells it apart.
  if (block->type != kX25519PrivateKeyPEMType) {
    return base::Fail(fmt::format("unexpected PEM type {} in {}", base::Quote(block->type), path));
  }
  if (block->bytes.size() != kX25519KeySize) {
    return base::Fail(
        fmt::format("invalid x25519 private key size {} in {}", block->bytes.size(), path));
  }
  // Deriving the public key serves as a test of the private one; the result is dropped.
  if (auto pub = X25519PublicKeyOf(block->bytes); !pub) {
    return base::Fail(base::Errorf("parse x25519 private key {}: {}", path, pub.error()));
  }
  return std::move(block->bytes);
}

// The signature is left out, since it is made over this text. The nine members set first enter as
// they stand, so a blank after the version changes the payload, while custody " self " signs like
// "self".
base::Result<std::string> encryptionAssertionSignedPayload(const EncryptionKeyAssertion* a) {
  if (a == nullptr) return base::Fail("missing encryption key assertion");
  nlohmann::json j = nlohmann::json::object();
  j["operation"] = a->operation;
  j["version"] = a->version;
  j["identity_did"] = a->identity_did;
  j["encryption_key_id"] = a->encryption_key_id;
  j["encryption_public_key"] = a->encryption_public_key;
  j["algorithm"] = a->algorithm;
  j["created_at"] = a->created_at;
  j["not_before"] = a->not_before;
  j["expires_at"] = a->expires_at;
  // Tests presence, not blankness: a present empty stable id is signed as "". The two members
  // below are left out when blank, so there empty and absent sign alike.
  if (a->identity_stable_id) j["identity_stable_id"] = base::Trimmed(*a->identity_stable_id);
  if (!base::IsBlank(a->custody)) j["custody"] = base::Trimmed(a->custody);
  if (a->previous_encryption_key_id && !base::IsBlank(*a->previous_encryption_key_id)) {
    j["previous_encryption_key_id"] = base::Trimmed(*a->previous_encryption_key_id);
  }
  return CanonicalJSONValue(j);
}

base::Result<void> SignEncryptionKeyAssertion(EncryptionKeyAssertion* assertion,
                                              std::string_view signing_private_key) {
  if (assertion == nullptr) return base::Fail("missing encryption key assertion");
  if (signing_private_key.empty()) return base::Fail("signing key is required");
  std::string payload = TRY(encryptionAssertionSignedPayload(assertion));
  std::string signature = TRY(Ed25519Sign(signing_private_key, payload));
  // Set only after both steps succeed, so an error leaves the record unchanged. A signed member
  // changed after this point no longer fits the signature.
  assertion->signature = base::Base64Encode(signature, base::Base64::kStdRaw);
  return {};
}

base::Result<EncryptionKeyAssertion> BuildEncryptionKeyAssertion(
    std::string_view signing_private_key, std::string_view identity_did, std::string_view stable_id,
    std::string_view encryption_public_key, std::string_view previous_key_id,
    base::SysTime issued_at) {
  // SignEncryptionKeyAssertion tests this too, but the key is already used below to derive the
  // did:key.
  if (signing_private_key.empty()) return base::Fail("signing key is required");
  std::string did = base::Trimmed(identity_did);
  if (did.empty()) return base::Fail("identity did:key is required");
  // Derived from the signing key and compared, so that the record cannot name an identity whose
  // key did not sign it.
  std::string computed = ComputeDIDKey(Ed25519PublicKeyOf(signing_private_key));
  if (computed != did) {
    return base::Fail(
        fmt::format("identity did:key {} does not match signing key {}", did, computed));
  }
  base::SysTime issued = issued_at == base::SysTime{} ? base::SystemNow() : issued_at;
  // Cut before the lifetime is added, so all three times are whole seconds. Rounding down also
  // keeps created_at from lying after the moment of issue, which the verifier would refuse.
  issued = wholeSecondsUTC(issued);
  std::string key_id = TRY(ComputeEncryptionKeyID(encryption_public_key));

  EncryptionKeyAssertion a;
  a.operation = kEncryptionKeyOperation;
  a.version = kEncryptionKeyVersion;
  a.identity_did = did;
  a.custody = kEncryptionKeyCustodySelf;
  a.encryption_key_id = key_id;
  a.encryption_public_key = base::Base64Encode(encryption_public_key, base::Base64::kStdRaw);
  a.algorithm = kEncryptionKeyAlgorithm;
  a.created_at = base::FormatRFC3339(issued);
  a.not_before = a.created_at;
  a.expires_at = base::FormatRFC3339(issued + kEncryptionKeyLifetime);
  // Must stay unset for a local identity: the verifier refuses even an empty stable id there.
  if (!base::IsBlank(stable_id)) a.identity_stable_id = base::Trimmed(stable_id);
  if (!base::IsBlank(previous_key_id))
    a.previous_encryption_key_id = base::Trimmed(previous_key_id);
  TRY(SignEncryptionKeyAssertion(&a, signing_private_key));
  return a;
}

base::Result<base::SysTime> parseContractTime(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return base::Fail("empty timestamp");
  return base::ParseRFC3339(t);
}

// Returns at the first failure, with the signature tested last. Until then the fields are only
// what the record claims, so nothing may be taken from it before the whole function succeeds.
base::Result<void> VerifyEncryptionKeyAssertion(const EncryptionKeyAssertion* a,
                                                std::string_view current_did_key,
                                                std::string_view expected_stable_id,
                                                base::SysTime at) {
  if (a == nullptr) return base::Fail("missing encryption key assertion");
  // Operation, version and algorithm are compared untrimmed, just as they are signed.
  if (a->operation != kEncryptionKeyOperation) {
    return base::Fail(
        fmt::format("encryption key assertion operation={}", base::Quote(a->operation)));
  }
  if (a->version != kEncryptionKeyVersion) {
    return base::Fail(
        fmt::format("unsupported encryption key assertion version {}", base::Quote(a->version)));
  }
  if (a->algorithm != kEncryptionKeyAlgorithm) {
    return base::Fail(
        fmt::format("unsupported encryption key algorithm {}", base::Quote(a->algorithm)));
  }
  // Blank custody passes, in line with the payload, which leaves it out. The message quotes the
  // untrimmed text so that stray blanks show.
  if (std::string_view custody = base::TrimSpace(a->custody);
      !custody.empty() && custody != kEncryptionKeyCustodySelf &&
      custody != kEncryptionKeyCustodyHosted) {
    return base::Fail(
        fmt::format("unsupported encryption key custody {}", base::Quote(a->custody)));
  }
  // Only the caller's did:key is trimmed; the record's must match it exactly.
  std::string_view current = base::TrimSpace(current_did_key);
  if (a->identity_did != current) {
    return base::Fail("encryption key assertion identity_did does not match current did:key");
  }
  if (!base::IsBlank(expected_stable_id)) {
    if (!a->identity_stable_id ||
        base::TrimSpace(*a->identity_stable_id) != base::TrimSpace(expected_stable_id)) {
      return base::Fail("encryption key assertion identity_stable_id does not match did:vrel");
    }
  } else if (a->identity_stable_id) {
    return base::Fail("local encryption key assertions must omit identity_stable_id");
  }
  auto public_key = base::Base64Decode(a->encryption_public_key, base::Base64::kStdRaw);
  if (!public_key) {
    return base::Fail(base::Errorf("decode encryption_public_key: {}", public_key.error()));
  }
  // Also checks the size: a 31-byte key fails here, before the ids are compared.
  std::string key_id = TRY(ComputeEncryptionKeyID(*public_key));
  if (key_id != a->encryption_key_id) {
    return base::Fail("encryption_key_id does not match encryption_public_key");
  }
  auto not_before = parseContractTime(a->not_before);
  if (!not_before) return base::Fail(base::Errorf("invalid not_before: {}", not_before.error()));
  auto expires_at = parseContractTime(a->expires_at);
  if (!expires_at) return base::Fail(base::Errorf("invalid expires_at: {}", expires_at.error()));
  auto created_at = parseContractTime(a->created_at);
  if (!created_at) return base::Fail(base::Errorf("invalid created_at: {}", created_at.error()));
  // Stands outside the test of `at`, so an empty or reversed window is refused at the zero time
  // too.
  if (!(*expires_at > *not_before)) return base::Fail("expires_at must be after not_before");
  if (at != base::SysTime{}) {
    if (*created_at > at) return base::Fail("created_at must not be in the future");
    if (*not_before > at) return base::Fail("encryption key assertion is not active yet");
    // The end is exclusive: with expires_at 05:06:07, a check at 05:06:06 passes and one at
    // 05:06:07 fails.
    if (!(at < *expires_at)) return base::Fail("encryption key assertion is expired");
  }
  std::string payload = TRY(encryptionAssertionSignedPayload(a));
  // The key comes from the caller's did:key, so the record does not choose who must have signed
  // it.
  auto signer = ExtractPublicKey(current);
  if (!signer) return base::Fail(base::Errorf("extract current did:key: {}", signer.error()));
  auto signature = base::Base64Decode(a->signature, base::Base64::kStdRaw);
  if (!signature) {
    return base::Fail(
        base::Errorf("decode encryption key assertion signature: {}", signature.error()));
  }
  if (!Ed25519Verify(*signer, payload, *signature)) {
    return base::Fail("invalid encryption key assertion signature");
  }
  return {};
}

}  // namespace vrelid
