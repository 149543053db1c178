/*
 * Builds the canonical texts that are signed, signs and verifies them with Ed25519, and reads
 * facts out of signed payloads. An envelope's text is rebuilt from its fields on both the signing
 * and the verifying side, whereas an arbitrary payload is verified over the bytes as received.
 * VerifyMessage and VerifySignedPayload both end in verifyOver, which settles malformed input
 * before it tries the signature. The payload readers go through DecodeSignedPayload, which
 * consults the thread's live SignedPayloadKeep objects first and then a single remembered payload.
 */
#include "vrelid/identity/message_signature.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/wire_json.h"

namespace vrelid {
namespace {

constexpr auto kFreshnessWindow = std::chrono::seconds(7 * 24 * 60 * 60);

// The caller has already written the opening brace, so a size above 1 means an earlier member
// exists and a comma is due. Only the value is escaped; the key must be a plain literal.
void appendMember(std::string& out, std::string_view key, std::string_view value) {
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":\"");
  writeEscapedString(out, value);
  out.push_back('"');
}

// For values that stand unquoted in JSON, here true and integers; the literal is copied as it is.
void appendLiteral(std::string& out, std::string_view key, std::string_view literal) {
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
  out.append(literal);
}

// The checks both verifiers run before the signature itself. Returns a final result, or
// nothing with the decoded public key and signature filled in.
std::optional<VerifyResult> checkSignatureInputs(std::string_view signature,
                                                 std::string_view from_did,
                                                 std::string_view signing_key_id,
                                                 std::string* public_key,
                                                 std::string* signature_bytes) {
  // An empty key id is accepted. This test precedes the prefix test, so a mismatch gives failed
  // even when from_did is not a did:key.
  if (!signing_key_id.empty() && signing_key_id != from_did) {
    return VerifyResult{kStatusFailed, base::Error::New(fmt::format(
                                           "signing_key_id {} does not match from_did {}",
                                           base::Quote(signing_key_id), base::Quote(from_did)))};
  }
  // A DID of another kind carries no key to check against, so the outcome is unverified rather
  // than failed.
  if (!from_did.starts_with(kDIDKeyPrefix)) return VerifyResult{kStatusUnverified, std::nullopt};
  auto key = ExtractPublicKey(from_did);
  if (!key) {
    return VerifyResult{kStatusFailed,
                        base::Errorf("extract public key from from_did: {}", key.error())};
  }
  auto sig = base::Base64Decode(signature, base::Base64::kStdRaw);
  if (!sig) return VerifyResult{kStatusFailed, base::Errorf("decode signature: {}", sig.error())};
  *public_key = std::move(*key);
  *signature_bytes = std::move(*sig);
  return std::nullopt;
}

// A well-formed signature that does not match gives failed with no error, which lets callers tell
// it from malformed input, where an error is set.
VerifyResult verifyOver(std::string_view message, std::string_view signature,
                        std::string_view from_did, std::string_view signing_key_id) {
  std::string public_key, signature_bytes;
  if (auto early = checkSignatureInputs(signature, from_did, signing_key_id, &public_key,
                                        &signature_bytes)) {
    return *std::move(early);
  }
  if (!Ed25519Verify(public_key, message, signature_bytes)) return {kStatusFailed, std::nullopt};
  return {kStatusVerified, std::nullopt};
}

base::Result<std::string> decodeRawSignature(std::string_view signature) {
  return base::Base64Decode(signature, base::Base64::kStdRaw);
}

}  // namespace

// Nothing sorts the members afterwards, so the order of the calls is the order in the text. A new
// member must go in at its sorted place, as from, from_did and from_stable_id do, and must be left
// out when unset, or signatures over existing messages stop verifying.
std::string CanonicalJSON(const MessageEnvelope& e) {
  std::string out;
  // Only a size hint: escaping can make the text longer, and the string then grows.
  out.reserve(160 + e.body.size() + e.subject.size() + e.from.size() + e.to.size() +
              e.from_did.size() + e.to_did.size() + e.from_stable_id.size() +
              e.to_stable_id.size() + e.message_id.size() + e.conversation_id.size() +
              e.reply_to.size() + e.priority.size() + e.timestamp.size() + e.type.size());
  out.push_back('{');
  // Members in ascending bytewise key order.
  appendMember(out, "body", e.body);
  if (!e.conversation_id.empty()) appendMember(out, "conversation_id", e.conversation_id);
  appendMember(out, "from", e.from);
  appendMember(out, "from_did", e.from_did);
  if (!e.from_stable_id.empty()) appendMember(out, "from_stable_id", e.from_stable_id);
  // A false flag leaves no trace, so it signs the same text as an envelope that never set it.
  if (e.hang_on) appendLiteral(out, "hang_on", "true");
  if (!e.message_id.empty()) appendMember(out, "message_id", e.message_id);
  if (!e.priority.empty()) appendMember(out, "priority", e.priority);
  if (!e.reply_to.empty()) appendMember(out, "reply_to", e.reply_to);
  if (e.sender_leaving) appendLiteral(out, "sender_leaving", "true");
  appendMember(out, "subject", e.subject);
  appendMember(out, "timestamp", e.timestamp);
  appendMember(out, "to", e.to);
  appendMember(out, "to_did", e.to_did);
  if (!e.to_stable_id.empty()) appendMember(out, "to_stable_id", e.to_stable_id);
  appendMember(out, "type", e.type);
  // Presence is tested, not the value: a wait of 0 is written as "wait_seconds":0 and signs
  // differently from no wait at all.
  if (e.wait_seconds) appendLiteral(out, "wait_seconds", fmt::format("{}", *e.wait_seconds));
  out.push_back('}');
  return out;
}

// The text leaves out signature and signing_key_id, so the caller can fill both in after signing.
base::Result<std::string> SignMessage(std::string_view private_key,
                                      const MessageEnvelope& envelope) {
  std::string sig = TRY(Ed25519Sign(private_key, CanonicalJSON(envelope)));
  return base::Base64Encode(sig, base::Base64::kStdRaw);
}

VerifyResult VerifyMessage(const MessageEnvelope& envelope) {
  if (envelope.from_did.empty() || envelope.signature.empty()) {
    return {kStatusUnverified, std::nullopt};
  }
  // signing_key_id is not covered by the signature, so it is passed along to be compared with
  // from_did.
  return verifyOver(CanonicalJSON(envelope), envelope.signature, envelope.from_did,
                    envelope.signing_key_id);
}

base::Result<SignedPayload> SignArbitraryPayload(std::string_view private_key,
                                                 const nlohmann::json* payload,
                                                 std::string_view timestamp) {
  if (private_key.empty()) return base::Fail("signing key is required");
  const std::string_view ts = base::TrimSpace(timestamp);
  if (ts.empty()) return base::Fail("timestamp is required");
  nlohmann::json doc = nlohmann::json::object();
  // A null pointer and a JSON null both mean no members, and the signed text then holds the
  // timestamp alone.
  if (payload != nullptr && !payload->is_null()) {
    if (!payload->is_object()) return base::Fail("payload must be a JSON object");
    // Refused even when its value is null, since the assignment below would otherwise silently
    // replace the caller's member.
    if (payload->contains("timestamp")) return base::Fail("payload must not contain timestamp");
    doc = *payload;
  }
  doc["timestamp"] = std::string(ts);
  SignedPayload out;
  // The receiver verifies exact bytes, so this text has to be sent as it stands; writing the
  // object out again with other spacing would break the signature.
  out.canonical = TRY(CanonicalJSONValue(doc));
  std::string sig = TRY(Ed25519Sign(private_key, out.canonical));
  out.signature = base::Base64Encode(sig, base::Base64::kStdRaw);
  // Derived from the signing key itself, so the DID reported cannot differ from the key used.
  out.signer_did = ComputeDIDKey(Ed25519PublicKeyOf(private_key));
  return out;
}

VerifyResult VerifySignedPayload(std::string_view payload, std::string_view signature,
                                 std::string_view sender_did, std::string_view signing_key_id) {
  if (sender_did.empty() || signature.empty() || payload.empty()) {
    return {kStatusUnverified, std::nullopt};
  }
  return verifyOver(payload, signature, sender_did, signing_key_id);
}

bool isTimestampFresh(std::string_view timestamp) {
  // A fresh timestamp lies in the current year or next to it; anything else is refused before
  // parsing so that far-off years never reach the nanosecond clock arithmetic.
  int year = 0;
  // All four characters must be consumed: "202X" stops at the X and is refused. A text such as
  // "-123" does parse, and the year range below turns it away.
  if (timestamp.size() < 4 ||
      std::from_chars(timestamp.data(), timestamp.data() + 4, year).ptr != timestamp.data() + 4) {
    return false;
  }
  const int this_year = static_cast<int>(std::chrono::year_month_day{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())}
                                             .year());
  // The neighbouring years are let through because the window can span New Year, as when a message
  // of 30 December is checked on 2 January.
  if (year < this_year - 1 || year > this_year + 1) return false;
  auto t = base::ParseRFC3339(timestamp);
  if (!t) return false;
  const auto now = std::chrono::system_clock::now();
  // The earlier time is taken from the later one, so the distance is never negative and a
  // timestamp 8 days ahead is refused just like one 8 days old.
  const auto distance = *t > now ? *t - now : now - *t;
  return distance <= kFreshnessWindow;
}

VerificationStatus SignedPayloadConversationStatus(std::string_view payload,
                                                   std::string_view expected_conversation_id) {
  const std::string_view expected = base::TrimSpace(expected_conversation_id);
  // With no expected conversation the payload is not even decoded, so text that is not JSON also
  // gives verified here.
  if (expected.empty()) return kStatusVerified;
  auto doc = DecodeSignedPayload(payload);
  if (!doc) return kStatusFailed;
  auto it = doc->find("conversation_id");
  if (it == doc->end() || it->is_null()) return kStatusVerifiedLegacy;
  if (!it->is_string()) return kStatusFailed;
  const auto& got = it->get_ref<const std::string&>();
  // Only the expected id was trimmed: an expected " c1 " matches a payload's "c1", but a payload's
  // " c1" does not match "c1" and fails.
  if (got == expected) return kStatusVerified;
  if (base::IsBlank(got)) return kStatusVerifiedLegacy;
  return kStatusFailed;
}

// One entry in a per-thread chain of live keeps. The text is a copy, so the caller's buffer may go
// away while the keep lives.
struct SignedPayloadKeep::State {
  std::string text;
  // Kept apart from doc because a null doc is also a finished result, for a payload that is not an
  // object.
  bool decoded = false;
  std::shared_ptr<const nlohmann::json> doc;
  State* outer = nullptr;
};

namespace {

// Head of the chain; each State points outward to the keep that was live when it was made.
thread_local SignedPayloadKeep::State* innermost_keep = nullptr;

// Gives null both for text that does not parse and for valid JSON that is not an object.
std::shared_ptr<const nlohmann::json> decodeObject(std::string_view payload) {
  if (auto parsed = wire::Parse(payload); parsed && parsed->is_object()) {
    return std::make_shared<const nlohmann::json>(*std::move(parsed));
  }
  return nullptr;
}

}  // namespace

// Only registers the payload; decoding waits for the first DecodeSignedPayload call that asks for
// it. State lives on the heap, so the chain can hold its address.
SignedPayloadKeep::SignedPayloadKeep(std::string_view payload) : state_(std::make_unique<State>()) {
  state_->text.assign(payload);
  state_->outer = innermost_keep;
  innermost_keep = state_.get();
}

// Puts back the keep that was current at construction. Keeps must therefore end in reverse order
// on the thread that made them, as nested scopes do, or the chain would point at a freed State.
SignedPayloadKeep::~SignedPayloadKeep() { innermost_keep = state_->outer; }

std::shared_ptr<const nlohmann::json> DecodeSignedPayload(std::string_view payload) {
  for (SignedPayloadKeep::State* k = innermost_keep; k != nullptr; k = k->outer) {
    // The whole text is compared, so an inner keep for another payload does not hide an outer one
    // that matches.
    if (k->text != payload) continue;
    if (!k->decoded) {
      k->doc = decodeObject(payload);
      // Set after a failed decode too, so a bad payload is not parsed again for each check.
      k->decoded = true;
    }
    return k->doc;
  }
  // Outside a keep, larger payloads are decoded each time rather than kept.
  constexpr size_t kMaxKept = 256 << 10;
  struct Last {
    // Tells an unused slot from a remembered empty payload, since both have an empty text.
    bool set = false;
    std::string text;
    std::shared_ptr<const nlohmann::json> doc;
  };
  thread_local Last last;
  if (last.set && last.text == payload) return last.doc;
  std::shared_ptr<const nlohmann::json> doc = decodeObject(payload);
  // A payload above 262144 bytes is returned without touching the slot, so the smaller one
  // remembered before stays. Replacing the slot does not harm earlier callers, as their shared
  // pointers keep the old document alive.
  if (payload.size() <= kMaxKept) {
    last.set = true;
    last.text.assign(payload);
    last.doc = doc;
  }
  return doc;
}

std::optional<signedEnvelopeMetadata> parseSignedEnvelopeMetadata(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  auto doc = DecodeSignedPayload(payload);
  if (!doc) return std::nullopt;
  signedEnvelopeMetadata meta;
  const std::pair<const char*, std::string*> fields[] = {
      {"from", &meta.from},
      {"to", &meta.to},
      {"from_did", &meta.from_did},
      {"to_did", &meta.to_did},
      {"from_stable_id", &meta.from_stable_id},
      {"to_stable_id", &meta.to_stable_id},
      {"conversation_id", &meta.conversation_id},
  };
  for (const auto& [key, dst] : fields) {
    auto it = doc->find(key);
    // A member that is absent or null leaves its field empty, so callers cannot tell it from an
    // empty string.
    if (it == doc->end() || it->is_null()) continue;
    // One member of the wrong type, such as "to": 5, discards the whole result, including the
    // fields already filled in.
    if (!it->is_string()) return std::nullopt;
    *dst = it->get<std::string>();
  }
  return meta;
}

std::string CanonicalRotationJSON(std::string_view old_did, std::string_view new_did,
                                  std::string_view timestamp) {
  return FixedFieldWriter()
      .String("old_did", old_did)
      .String("new_did", new_did)
      .String("timestamp", timestamp)
      .Text();
}

// False means the signature decoded but does not match. The key comes from the caller and old_did
// enters only as signed text, so the caller must pass the key that belongs to old_did.
base::Result<bool> VerifyRotationSignature(std::string_view old_public_key,
                                           std::string_view old_did, std::string_view new_did,
                                           std::string_view timestamp, std::string_view signature) {
  auto sig = decodeRawSignature(signature);
  if (!sig) return base::Fail(base::Errorf("decode rotation signature: {}", sig.error()));
  return Ed25519Verify(old_public_key, CanonicalRotationJSON(old_did, new_did, timestamp), *sig);
}

std::string CanonicalReplacementJSON(std::string_view address, std::string_view controller_did,
                                     std::string_view old_did, std::string_view new_did,
                                     std::string_view timestamp) {
  return FixedFieldWriter()
      .String("address", address)
      .String("controller_did", controller_did)
      .String("old_did", old_did)
      .String("new_did", new_did)
      .String("timestamp", timestamp)
      .Text();
}

base::Result<bool> VerifyReplacementSignature(std::string_view controller_public_key,
                                              std::string_view address,
                                              std::string_view controller_did,
                                              std::string_view old_did, std::string_view new_did,
                                              std::string_view timestamp,
                                              std::string_view signature) {
  std::string sig = TRY(decodeRawSignature(signature));
  // As with rotation, controller_did is only part of the signed text; the caller must supply the
  // key it stands for.
  return Ed25519Verify(
      controller_public_key,
      CanonicalReplacementJSON(address, controller_did, old_did, new_did, timestamp), sig);
}

// The wire form carries the signature, which the canonical text leaves out. The two are built
// separately, so a change here does not alter what is signed.
WIRE_FIELDS(RotationAnnouncement) {
  v.Field("old_did", r.old_did);
  v.Field("new_did", r.new_did);
  v.Field("timestamp", r.timestamp);
  v.Field("old_key_signature", r.old_key_signature);
}
WIRE_RECORD(RotationAnnouncement, "RotationAnnouncement")

WIRE_FIELDS(ReplacementAnnouncement) {
  // A verifier needs address, both DIDs, controller_did and timestamp exactly as signed, since
  // CanonicalReplacementJSON rebuilds the text from all five.
  v.Field("address", r.address);
  v.Field("old_did", r.old_did);
  v.Field("new_did", r.new_did);
  v.Field("controller_did", r.controller_did);
  v.Field("timestamp", r.timestamp);
  v.Field("controller_signature", r.controller_signature);
}
WIRE_RECORD(ReplacementAnnouncement, "ReplacementAnnouncement")

}  // namespace vrelid
