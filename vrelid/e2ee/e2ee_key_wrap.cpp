/*
 * Seals a message's content key to one party, finds the wrap meant for a local identity and opens
 * it again. Building and opening both derive the same binding text from the message, sender,
 * recipient and purpose; its hash becomes the wrap id and its bytes go into the HPKE info. Both
 * sides must therefore trim and omit members alike, or the wrap will not open. A receiver first
 * selects a wrap from the envelope, then opens it with the sender and message taken from that
 * envelope. Failures come back as results with a message, and nothing here keeps state between
 * calls.
 */
#include "vrelid/e2ee/e2ee_key_wrap.h"

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/encoding/canonical_json.h"

namespace vrelid {
namespace {

using nlohmann::json;

// Shared by sealing and opening. Any change to the prefix or the binding makes wraps built earlier
// impossible to open, as the info enters the derivation of the HPKE key.
std::string wrapInfo(std::string_view binding) {
  return std::string(kE2EEWrapInfoPrefix) + std::string(binding);
}

}  // namespace

namespace {

// The binding object's canonical text. The sender's address and team id play no part.
std::string bindingText(std::string_view message_id, std::string_view conversation_id,
                        std::string_view sender_did, std::string_view sender_stable_id,
                        std::string_view sender_key_id, std::string_view purpose,
                        const E2EERecipientRef& recipient) {
  using base::TrimSpace;
  // Twelve slots: nine fixed members, kept even when blank, and up to three optional ones. The
  // entries are views into the caller's text, not copies. Their order here does not matter, since
  // the canonical text comes out with sorted keys.
  std::pair<std::string_view, std::string_view> members[12] = {
      {"version", kE2EEWrapVersion},
      {"suite", kE2EESuite},
      {"message_id", TrimSpace(message_id)},
      {"conversation_id", TrimSpace(conversation_id)},
      {"sender_did", TrimSpace(sender_did)},
      {"sender_encryption_key_id", TrimSpace(sender_key_id)},
      {"wrap_purpose", TrimSpace(purpose)},
      {"recipient_did", TrimSpace(recipient.did)},
      {"recipient_encryption_key_id", TrimSpace(recipient.encryption_key_id)},
  };
  // Must equal the number of fixed entries above. After adding one, raise both this and the array
  // size; otherwise the first optional member overwrites the new entry, or the last one runs past
  // the array.
  size_t n = 9;
  // Trimmed when non-blank.
  for (auto [key, value] :
       {std::pair<std::string_view, std::string_view>{"recipient_stable_id", recipient.stable_id},
        {"recipient_address", recipient.address},
        {"sender_stable_id", sender_stable_id}}) {
    // A blank member adds no key at all, so an address of " " and an empty one give the same
    // binding, and " x/y " binds as "x/y".
    if (std::string_view t = TrimSpace(value); !t.empty()) members[n++] = {key, t};
  }
  return CanonicalTextObject(std::span(members, n));
}

}  // namespace

json e2eeKeyWrapBindingMap(std::string_view message_id, std::string_view conversation_id,
                           std::string_view /*sender_address*/, std::string_view sender_did,
                           std::string_view sender_stable_id, std::string_view /*sender_team_id*/,
                           std::string_view sender_key_id, std::string_view purpose,
                           const E2EERecipientRef& recipient) {
  // The same text as a JSON value, for callers that want the object. Exceptions are off, so text
  // that does not parse would yield a discarded value instead of a throw.
  return json::parse(bindingText(message_id, conversation_id, sender_did, sender_stable_id,
                                 sender_key_id, purpose, recipient),
                     nullptr, false);
}

base::Result<E2EEKeyWrap> buildE2EEKeyWrap(
    std::string_view content_key, std::string_view message_id, std::string_view conversation_id,
    std::string_view purpose, const EncryptionKeyAssertion* assertion,
    const E2EEIdentityRef& sender, const E2EERecipientRef& recipient, const RandomSource& random) {
  // openE2EEKeyWrap refuses any other length, so a wrong size is stopped here before a wrap is
  // made that no recipient could use.
  if (content_key.size() != kE2EEContentKeySize) {
    return base::Fail("content key must be 32 bytes");
  }
  if (assertion == nullptr) return base::Fail("recipient encryption key assertion is required");
  // The binding names the recipient's key id while the sealing uses the assertion's public key.
  // Without this check a wrap could name one key and be sealed to another, and selection by key id
  // would then lead to a failed opening.
  if (base::TrimSpace(assertion->encryption_key_id) !=
      base::TrimSpace(recipient.encryption_key_id)) {
    return base::Fail("recipient encryption key id mismatch");
  }
  std::string binding = bindingText(message_id, conversation_id, sender.did, sender.stable_id,
                                    sender.encryption_key_id, purpose, recipient);
  auto public_key =
      base::Base64Decode(base::TrimSpace(assertion->encryption_public_key), base::Base64::kStdRaw);
  if (!public_key) {
    return base::Fail(
        base::Errorf("decode recipient encryption public key: {}", public_key.error()));
  }
  // The empty argument is the associated data; the context is carried by the info alone. A key
  // that decodes but has the wrong length is refused inside this call, and TRY passes its error
  // on.
  HpkeSealed sealed =
      TRY(hpkeBaseSealX25519AES256GCM(*public_key, wrapInfo(binding), "", content_key, random));

  E2EEKeyWrap w;
  // Hash of the very bytes used in the info, which lets the opener detect a mismatch before any
  // decryption.
  w.wrap_id = e2eeHashBytes(binding);
  // The recipient members and the purpose are what the opener rebuilds the binding from, so they
  // are stored trimmed, as they were bound. The sender members are informative there: opening uses
  // the sender passed by its caller.
  w.recipient_stable_id = base::Trimmed(recipient.stable_id);
  w.recipient_did = base::Trimmed(recipient.did);
  w.recipient_address = base::Trimmed(recipient.address);
  w.recipient_encryption_key_id = base::Trimmed(recipient.encryption_key_id);
  w.sender_encryption_key_id = base::Trimmed(sender.encryption_key_id);
  w.sender_did = base::Trimmed(sender.did);
  w.sender_stable_id = base::Trimmed(sender.stable_id);
  w.wrap_purpose = base::Trimmed(purpose);
  w.algorithm = std::string(kE2EEWrapAlgorithm);
  w.encapsulated_key = base::Base64Encode(sealed.encapsulated_key, base::Base64::kStdRaw);
  // A 32-byte key plus the 16-byte GCM tag gives 48 bytes, or 64 base64 characters; the 32-byte
  // encapsulated key gives 43 without padding.
  w.wrapped_cek = base::Base64Encode(sealed.ciphertext, base::Base64::kStdRaw);
  return w;
}

bool identityFieldMatches(std::string_view wrap_value, std::string_view local_value) {
  std::string_view w = base::TrimSpace(wrap_value);
  // The rule is one-sided. A blank wrap value makes no claim and fits any party, but a wrap that
  // names a value is not matched by a local identity lacking it: ("", "x") is true and ("x", "")
  // is false.
  if (w.empty()) return true;
  std::string_view l = base::TrimSpace(local_value);
  return !l.empty() && l == w;
}

base::Result<E2EEKeyWrap> selectE2EEKeyWrap(const E2EEMessageEnvelope& envelope,
                                            std::string_view local_address,
                                            std::string_view local_did,
                                            std::string_view local_stable_id,
                                            std::string_view local_key_id,
                                            std::string_view local_private_key) {
  std::string key_id = base::Trimmed(local_key_id);
  // A given id is used as it stands, without comparing it to the private key; a key that does not
  // belong to it shows up only when the wrap is opened.
  if (key_id.empty() && !local_private_key.empty()) {
    std::string public_key = TRY(X25519PublicKeyOf(local_private_key));
    key_id = TRY(ComputeEncryptionKeyID(public_key));
  }
  for (const E2EEKeyWrap& w : envelope.key_wraps) {
    // The key id must be equal outright; a blank one in the wrap is no wildcard, unlike the three
    // identity members after it.
    if (base::TrimSpace(w.recipient_encryption_key_id) == key_id &&
        identityFieldMatches(w.recipient_did, local_did) &&
        identityFieldMatches(w.recipient_stable_id, local_stable_id) &&
        identityFieldMatches(w.recipient_address, local_address)) {
      return w;
    }
  }
  return base::Fail("not a recipient");
}

base::Result<std::string> openE2EEKeyWrap(
    const E2EEKeyWrap* wrap, std::string_view message_id, std::string_view conversation_id,
    std::string_view /*sender_address*/, std::string_view sender_did,
    std::string_view sender_stable_id, std::string_view /*sender_team_id*/,
    std::string_view sender_key_id, std::string_view local_private_key) {
  if (wrap == nullptr) return base::Fail("missing key wrap");
  // Compared without trimming, so even a trailing blank is refused. The algorithm is not part of
  // the binding and needs this check of its own.
  if (wrap->algorithm != kE2EEWrapAlgorithm) return base::Fail("unsupported key wrap algorithm");
  // Team id and wrap id stay empty because the binding does not read them.
  E2EERecipientRef recipient;
  recipient.address = base::Trimmed(wrap->recipient_address);
  recipient.did = base::Trimmed(wrap->recipient_did);
  recipient.stable_id = base::Trimmed(wrap->recipient_stable_id);
  recipient.encryption_key_id = base::Trimmed(wrap->recipient_encryption_key_id);
  std::string binding = bindingText(message_id, conversation_id, sender_did, sender_stable_id,
                                    sender_key_id, wrap->wrap_purpose, recipient);
  // Message, conversation and sender come from the caller, the rest from the wrap, so a wrap
  // copied into another message fails here. Recomputing the wrap id to fit does not help: the HPKE
  // info below would still differ from the one used for sealing.
  if (e2eeHashBytes(binding) != base::TrimSpace(wrap->wrap_id)) {
    return base::Fail("key wrap binding mismatch");
  }
  auto enc = base::Base64Decode(base::TrimSpace(wrap->encapsulated_key), base::Base64::kStdRaw);
  if (!enc) return base::Fail(base::Errorf("decode encapsulated key: {}", enc.error()));
  auto sealed = base::Base64Decode(base::TrimSpace(wrap->wrapped_cek), base::Base64::kStdRaw);
  if (!sealed) return base::Fail(base::Errorf("decode wrapped content key: {}", sealed.error()));
  auto content_key =
      hpkeBaseOpenX25519AES256GCM(local_private_key, *enc, wrapInfo(binding), "", *sealed);
  if (!content_key) return base::Fail(base::Errorf("open key wrap: {}", content_key.error()));
  // Successful opening proves nothing about the length, since a sender can seal any number of
  // bytes.
  if (content_key->size() != kE2EEContentKeySize) {
    // Wiped before the string is released, so that the refused key bytes do not linger in freed
    // memory.
    OPENSSL_cleanse(content_key->data(), content_key->size());
    return base::Fail("invalid content key size");
  }
  return content_key;
}

}  // namespace vrelid
