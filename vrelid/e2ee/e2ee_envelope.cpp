#include "vrelid/e2ee/e2ee_envelope.h"

#include <fmt/format.h>

#include <optional>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/wire_json.h"

namespace vrelid {

using wire::Opt;
constexpr Opt kOmit = Opt::kOmitEmpty;

WIRE_FIELDS(E2EEIdentityRef) {
  v.Field("address", r.address, kOmit);
  v.Field("did", r.did, kOmit);
  v.Field("stable_id", r.stable_id, kOmit);
  v.Field("team_id", r.team_id, kOmit);
  v.Field("encryption_key_id", r.encryption_key_id, kOmit);
}
WIRE_RECORD(E2EEIdentityRef, "E2EEIdentityRef")

WIRE_FIELDS(E2EERecipientRef) {
  v.Field("address", r.address, kOmit);
  v.Field("did", r.did, kOmit);
  v.Field("stable_id", r.stable_id, kOmit);
  v.Field("team_id", r.team_id, kOmit);
  v.Field("encryption_key_id", r.encryption_key_id, kOmit);
  v.Field("wrap_id", r.wrap_id, kOmit);
}
WIRE_RECORD(E2EERecipientRef, "E2EERecipientRef")

WIRE_FIELDS(E2EERouting) {
  v.Field("to", r.to, kOmit);
  v.Field("to_did", r.to_did, kOmit);
  v.Field("to_stable_id", r.to_stable_id, kOmit);
  v.Field("delivery_origin", r.delivery_origin, kOmit);
  v.Field("sender_observed_inbound_mode", r.sender_observed_inbound_mode, kOmit);
}
WIRE_RECORD(E2EERouting, "E2EERouting")

WIRE_FIELDS(E2EEPolicy) {
  v.Field("requires_e2ee", r.requires_e2ee);
  v.Field("legacy_plaintext_allowed", r.legacy_plaintext_allowed);
}
WIRE_RECORD(E2EEPolicy, "E2EEPolicy")

WIRE_FIELDS(E2EECryptoHeader) {
  v.Field("suite", r.suite);
  v.Field("content_nonce", r.content_nonce);
  v.Field("ciphertext_hash", r.ciphertext_hash, kOmit);
  v.Field("ciphertext_size", r.ciphertext_size);
  v.Field("inner_header_hash", r.inner_header_hash);
  v.Field("key_wraps_hash", r.key_wraps_hash);
}
WIRE_RECORD(E2EECryptoHeader, "E2EECryptoHeader")

WIRE_FIELDS(E2EEKeyWrap) {
  v.Field("wrap_id", r.wrap_id);
  v.Field("recipient_stable_id", r.recipient_stable_id, kOmit);
  v.Field("recipient_did", r.recipient_did, kOmit);
  v.Field("recipient_address", r.recipient_address, kOmit);
  v.Field("recipient_encryption_key_id", r.recipient_encryption_key_id);
  v.Field("sender_encryption_key_id", r.sender_encryption_key_id);
  v.Field("sender_did", r.sender_did);
  v.Field("sender_stable_id", r.sender_stable_id, kOmit);
  v.Field("wrap_purpose", r.wrap_purpose);
  v.Field("algorithm", r.algorithm);
  v.Field("encapsulated_key", r.encapsulated_key);
  v.Field("wrapped_cek", r.wrapped_cek);
}
WIRE_RECORD(E2EEKeyWrap, "E2EEKeyWrap")

WIRE_FIELDS(E2EEMessageEnvelope) {
  v.Field("message_version", r.message_version);
  v.Field("envelope_type", r.envelope_type);
  v.Field("kind", r.kind);
  v.Field("message_id", r.message_id);
  v.Field("conversation_id", r.conversation_id);
  v.Field("reply_to_message_id", r.reply_to_message_id, kOmit);
  v.Field("created_at", r.created_at);
  v.Field("expires_at", r.expires_at);
  v.Field("from", r.from);
  v.Field("sender_encryption_key", r.sender_encryption_key, kOmit);
  v.Field("recipients", r.recipients);
  v.Field("routing", r.routing);
  v.Field("policy", r.policy);
  v.Field("crypto", r.crypto);
  v.Field("key_wraps", r.key_wraps);
  v.Field("ciphertext", r.ciphertext);
  v.Field("signature", r.signature, kOmit);
  v.Field("signing_key_id", r.signing_key_id);
}

// The envelope is sent with its keys in sorted order, nested in other records too.
nlohmann::ordered_json ToJSON(const E2EEMessageEnvelope& e) {
  return nlohmann::ordered_json(nlohmann::json(wire::EncodeFields(e)));
}

base::Result<void> FromJSON(const nlohmann::json& j, E2EEMessageEnvelope* e) {
  return wire::DecodeFields(j, "E2EEMessageEnvelope", e);
}

WIRE_FIELDS(E2EEInnerPayload) {
  v.Field("inner_version", r.inner_version);
  v.Field("kind", r.kind);
  v.Field("message_id", r.message_id);
  v.Field("conversation_id", r.conversation_id);
  v.Field("reply_to_message_id", r.reply_to_message_id, kOmit);
  v.Field("created_at", r.created_at);
  v.Field("from", r.from);
  v.Field("recipients", r.recipients);
  v.Field("subject", r.subject, kOmit);
  v.Field("body", r.body);
}
WIRE_RECORD(E2EEInnerPayload, "E2EEInnerPayload")

namespace {

using nlohmann::json;

// The canonical text of an object from `rest`, the canonical text of the same object without
// `key`, when `key` sorts before every key of `rest` and so is written first; nothing when it
// does not. Long members (a ciphertext, a message body) are written this way instead of being
// copied into a JSON value and written from there.
std::optional<std::string> withLeadingMember(std::string_view key, std::string_view value,
                                             std::string_view rest) {
  if (rest.size() < 2 || rest.front() != '{' || rest.back() != '}') return std::nullopt;
  const bool empty = rest.size() == 2;
  if (!empty) {
    // The first key of `rest`, as written; the object's keys are the format's own ASCII names.
    if (rest[1] != '"') return std::nullopt;
    size_t end = rest.find_first_of("\"\\", 2);
    if (end == std::string_view::npos || rest[end] != '"') return std::nullopt;
    if (!(key < rest.substr(2, end - 2))) return std::nullopt;
  }
  std::string out;
  out.reserve(rest.size() + key.size() + value.size() + value.size() / 8 + 8);
  out.push_back('{');
  writeCanonicalJSONString(out, key);
  out.push_back(':');
  writeCanonicalJSONString(out, value);
  if (empty) {
    out.push_back('}');
  } else {
    out.push_back(',');
    out.append(rest.substr(1));
  }
  return out;
}

}  // namespace

json E2EEMessageEnvelopeToJSON(const E2EEMessageEnvelope& e) { return json(ToJSON(e)); }

base::Result<E2EEMessageEnvelope> E2EEMessageEnvelopeFromJSON(const json& j) {
  TRY(wire::RequireObject(j, "E2EEMessageEnvelope"));
  E2EEMessageEnvelope e;
  TRY(FromJSON(j, &e));
  return e;
}

// Like the envelope, the inner payload is written with its keys in sorted order.
json E2EEInnerPayloadToJSON(const E2EEInnerPayload& p) { return json(ToJSON(p)); }

base::Result<E2EEInnerPayload> E2EEInnerPayloadFromJSON(const json& j) {
  TRY(wire::RequireObject(j, "E2EEInnerPayload"));
  E2EEInnerPayload p;
  TRY(FromJSON(j, &p));
  return p;
}

// --- Canonical forms ---

std::string e2eeHashBytes(std::string_view bytes) {
  return "sha256:" + base::Base64Encode(Sha256(bytes), base::Base64::kStdRaw);
}

base::Result<std::string> e2eeHashCanonical(std::string_view label, const json& value) {
  auto canonical = CanonicalJSONValue(value);
  if (!canonical) return base::Fail(base::Errorf("canonicalize {}: {}", label, canonical.error()));
  return e2eeHashBytes(*canonical);
}

void addNonEmpty(json& object, const std::string& key, std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.empty()) object[key] = std::string(t);
}

json e2eeIdentityRefMap(std::string_view address, std::string_view did, std::string_view stable_id,
                        std::string_view team_id, std::string_view encryption_key_id,
                        bool include_key_id) {
  json j = json::object();
  addNonEmpty(j, "address", address);
  addNonEmpty(j, "did", did);
  addNonEmpty(j, "stable_id", stable_id);
  addNonEmpty(j, "team_id", team_id);
  if (include_key_id) addNonEmpty(j, "encryption_key_id", encryption_key_id);
  return j;
}

json e2eeIdentityRefsJSONValue(const std::vector<E2EEIdentityRef>& refs) {
  json out = json::array();
  for (const auto& r : refs) {
    out.push_back(e2eeIdentityRefMap(r.address, r.did, r.stable_id, r.team_id, "", false));
  }
  return out;
}

json e2eeRecipientRefsJSONValue(const std::vector<E2EERecipientRef>& refs) {
  json out = json::array();
  for (const auto& r : refs) {
    json j =
        e2eeIdentityRefMap(r.address, r.did, r.stable_id, r.team_id, r.encryption_key_id, true);
    addNonEmpty(j, "wrap_id", r.wrap_id);
    out.push_back(std::move(j));
  }
  return out;
}

json e2eeRoutingMap(std::string_view to, std::string_view to_did, std::string_view to_stable_id,
                    std::string_view delivery_origin, std::string_view observed_inbound_mode) {
  json j = json::object();
  addNonEmpty(j, "to", to);
  addNonEmpty(j, "to_did", to_did);
  addNonEmpty(j, "to_stable_id", to_stable_id);
  addNonEmpty(j, "delivery_origin", delivery_origin);
  addNonEmpty(j, "sender_observed_inbound_mode", observed_inbound_mode);
  return j;
}

json e2eeCryptoMap(std::string_view suite, std::string_view content_nonce,
                   std::string_view ciphertext_hash, int64_t ciphertext_size,
                   std::string_view inner_header_hash, std::string_view key_wraps_hash,
                   bool include_ciphertext_hash) {
  json j = json::object();
  j["suite"] = std::string(suite);
  j["content_nonce"] = std::string(content_nonce);
  j["inner_header_hash"] = std::string(inner_header_hash);
  j["key_wraps_hash"] = std::string(key_wraps_hash);
  j["ciphertext_size"] = ciphertext_size;
  if (include_ciphertext_hash) addNonEmpty(j, "ciphertext_hash", ciphertext_hash);
  return j;
}

json e2eeKeyWrapsJSONValue(const std::vector<E2EEKeyWrap>& wraps) {
  json out = json::array();
  for (const auto& w : wraps) {
    json j = json::object();
    j["wrap_id"] = w.wrap_id;
    j["recipient_encryption_key_id"] = w.recipient_encryption_key_id;
    j["sender_encryption_key_id"] = w.sender_encryption_key_id;
    j["sender_did"] = w.sender_did;
    j["wrap_purpose"] = w.wrap_purpose;
    j["algorithm"] = w.algorithm;
    j["encapsulated_key"] = w.encapsulated_key;
    j["wrapped_cek"] = w.wrapped_cek;
    addNonEmpty(j, "recipient_stable_id", w.recipient_stable_id);
    addNonEmpty(j, "recipient_did", w.recipient_did);
    addNonEmpty(j, "recipient_address", w.recipient_address);
    addNonEmpty(j, "sender_stable_id", w.sender_stable_id);
    out.push_back(std::move(j));
  }
  return out;
}

json e2eeEncryptionKeyAssertionJSONValue(const EncryptionKeyAssertion& a) {
  json j = json::object();
  j["operation"] = base::Trimmed(a.operation);
  j["version"] = base::Trimmed(a.version);
  j["identity_did"] = base::Trimmed(a.identity_did);
  j["encryption_key_id"] = base::Trimmed(a.encryption_key_id);
  j["encryption_public_key"] = base::Trimmed(a.encryption_public_key);
  j["algorithm"] = base::Trimmed(a.algorithm);
  j["created_at"] = base::Trimmed(a.created_at);
  j["not_before"] = base::Trimmed(a.not_before);
  j["expires_at"] = base::Trimmed(a.expires_at);
  j["signature"] = base::Trimmed(a.signature);
  if (a.identity_stable_id) addNonEmpty(j, "identity_stable_id", *a.identity_stable_id);
  if (a.previous_encryption_key_id) {
    addNonEmpty(j, "previous_encryption_key_id", *a.previous_encryption_key_id);
  }
  addNonEmpty(j, "custody", a.custody);
  return j;
}

json e2eeEnvelopeMap(const E2EEMessageEnvelope& e, bool include_signature, bool include_ciphertext,
                     bool include_ciphertext_hash) {
  json j = json::object();
  j["message_version"] = e.message_version;
  j["envelope_type"] = e.envelope_type;
  j["kind"] = e.kind;
  j["message_id"] = e.message_id;
  j["conversation_id"] = e.conversation_id;
  j["created_at"] = e.created_at;
  j["expires_at"] = e.expires_at;
  j["signing_key_id"] = e.signing_key_id;
  j["from"] = e2eeIdentityRefMap(e.from.address, e.from.did, e.from.stable_id, e.from.team_id,
                                 e.from.encryption_key_id, true);
  j["routing"] = e2eeRoutingMap(e.routing.to, e.routing.to_did, e.routing.to_stable_id,
                                e.routing.delivery_origin, e.routing.sender_observed_inbound_mode);
  j["policy"] = {{"requires_e2ee", e.policy.requires_e2ee},
                 {"legacy_plaintext_allowed", e.policy.legacy_plaintext_allowed}};
  j["crypto"] = e2eeCryptoMap(e.crypto.suite, e.crypto.content_nonce, e.crypto.ciphertext_hash,
                              e.crypto.ciphertext_size, e.crypto.inner_header_hash,
                              e.crypto.key_wraps_hash, include_ciphertext_hash);
  j["key_wraps"] = e2eeKeyWrapsJSONValue(e.key_wraps);
  if (e.sender_encryption_key) {
    j["sender_encryption_key"] = e2eeEncryptionKeyAssertionJSONValue(*e.sender_encryption_key);
  }
  j["recipients"] = e2eeRecipientRefsJSONValue(e.recipients);
  addNonEmpty(j, "reply_to_message_id", e.reply_to_message_id);
  if (include_ciphertext) j["ciphertext"] = e.ciphertext;
  if (include_signature) addNonEmpty(j, "signature", e.signature);
  return j;
}

base::Result<std::string> e2eeEnvelopeCanonical(const E2EEMessageEnvelope& e,
                                                bool include_signature, bool include_ciphertext,
                                                bool include_ciphertext_hash) {
  if (include_ciphertext) {
    std::string rest = TRY(
        CanonicalJSONValue(e2eeEnvelopeMap(e, include_signature, false, include_ciphertext_hash)));
    if (auto out = withLeadingMember("ciphertext", e.ciphertext, rest)) return *std::move(out);
  }
  return CanonicalJSONValue(
      e2eeEnvelopeMap(e, include_signature, include_ciphertext, include_ciphertext_hash));
}

json e2eeInnerPayloadMap(bool include_body, const E2EEInnerPayload& p) {
  json j = json::object();
  j["inner_version"] = p.inner_version;
  j["kind"] = base::Trimmed(p.kind);
  j["message_id"] = base::Trimmed(p.message_id);
  j["conversation_id"] = base::Trimmed(p.conversation_id);
  j["created_at"] = base::Trimmed(p.created_at);
  j["from"] =
      e2eeIdentityRefMap(p.from.address, p.from.did, p.from.stable_id, p.from.team_id, "", false);
  j["recipients"] = e2eeIdentityRefsJSONValue(p.recipients);
  addNonEmpty(j, "reply_to_message_id", p.reply_to_message_id);
  if (include_body) {
    if (p.kind == kE2EEKindMail) j["subject"] = p.subject;
    j["body"] = p.body;
  }
  return j;
}

base::Result<std::string> e2eeInnerPayloadCanonical(const E2EEInnerPayload& p) {
  return e2eeInnerPayloadCanonical(p, p.subject, p.body);
}

base::Result<std::string> e2eeInnerPayloadCanonical(const E2EEInnerPayload& header,
                                                    std::string_view subject,
                                                    std::string_view body) {
  json without_body = e2eeInnerPayloadMap(false, header);
  if (header.kind == kE2EEKindMail) without_body["subject"] = std::string(subject);
  std::string rest = TRY(CanonicalJSONValue(without_body));
  if (auto out = withLeadingMember("body", body, rest)) return *std::move(out);
  without_body["body"] = std::string(body);
  return CanonicalJSONValue(without_body);
}

base::Result<std::string> e2eeInnerHeaderHash(const E2EEInnerPayload& p) {
  return e2eeHashCanonical("inner_header", e2eeInnerPayloadMap(false, p));
}

std::string firstNonEmptyString(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view v = base::TrimSpace(t);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::string e2eeRoutingTo(const std::vector<E2EERecipientRef>& refs) {
  std::vector<std::string> parts;
  for (const auto& r : refs) {
    std::string v = firstNonEmptyString({r.address, r.stable_id, r.did});
    if (!v.empty()) parts.push_back(std::move(v));
  }
  return base::Join(parts, ",");
}

std::string e2eeSingleRecipientField(const std::vector<E2EERecipientRef>& refs,
                                     std::string_view field) {
  if (refs.size() != 1) return "";
  if (field == "did") return base::Trimmed(refs[0].did);
  if (field == "stable_id") return base::Trimmed(refs[0].stable_id);
  return "";
}

base::Result<void> signE2EEEnvelope(E2EEMessageEnvelope* e, std::string_view signing_private_key) {
  std::string signed_form = TRY(e2eeEnvelopeCanonical(*e, false, true, true));
  std::string signature = TRY(Ed25519Sign(signing_private_key, signed_form));
  e->signature = base::Base64Encode(signature, base::Base64::kStdRaw);
  return {};
}

base::Result<void> VerifyE2EEMessageEnvelopeSignature(const E2EEMessageEnvelope* e) {
  if (e == nullptr) return base::Fail("missing e2ee envelope");
  if (base::IsBlank(e->signing_key_id)) return base::Fail("missing e2ee envelope signature key");
  if (base::TrimSpace(e->signing_key_id) != base::TrimSpace(e->from.did)) {
    return base::Fail("e2ee envelope signing key does not match sender did");
  }
  auto signature = base::Base64Decode(base::TrimSpace(e->signature), base::Base64::kStdRaw);
  if (!signature) {
    return base::Fail(base::Errorf("decode e2ee envelope signature: {}", signature.error()));
  }
  std::string signed_form = TRY(e2eeEnvelopeCanonical(*e, false, true, true));
  // The key comes from the did as written, not trimmed.
  auto key = ExtractPublicKey(e->from.did);
  if (!key) return base::Fail(base::Errorf("extract e2ee sender did:key: {}", key.error()));
  if (!Ed25519Verify(*key, signed_form, *signature)) {
    return base::Fail("invalid e2ee envelope signature");
  }
  return {};
}

}  // namespace vrelid
