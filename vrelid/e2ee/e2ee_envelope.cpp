#include "vrelid/e2ee/e2ee_envelope.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "base/base64.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/wire_json.h"

namespace vrelid {
namespace {

using nlohmann::json;

// Wire-form helpers.
void putIfNotEmpty(json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

json identityRefToJSON(const E2EEIdentityRef& r) {
  json j = json::object();
  putIfNotEmpty(j, "address", r.address);
  putIfNotEmpty(j, "did", r.did);
  putIfNotEmpty(j, "stable_id", r.stable_id);
  putIfNotEmpty(j, "team_id", r.team_id);
  putIfNotEmpty(j, "encryption_key_id", r.encryption_key_id);
  return j;
}

base::Result<void> identityRefFromJSON(const json& j, E2EEIdentityRef* r) {
  wire::Fields f(j, "E2EEIdentityRef");
  f.Str("address", &r->address);
  f.Str("did", &r->did);
  f.Str("stable_id", &r->stable_id);
  f.Str("team_id", &r->team_id);
  f.Str("encryption_key_id", &r->encryption_key_id);
  return f.Done();
}

json recipientRefToJSON(const E2EERecipientRef& r) {
  json j = json::object();
  putIfNotEmpty(j, "address", r.address);
  putIfNotEmpty(j, "did", r.did);
  putIfNotEmpty(j, "stable_id", r.stable_id);
  putIfNotEmpty(j, "team_id", r.team_id);
  putIfNotEmpty(j, "encryption_key_id", r.encryption_key_id);
  putIfNotEmpty(j, "wrap_id", r.wrap_id);
  return j;
}

base::Result<void> recipientRefFromJSON(const json& j, E2EERecipientRef* r) {
  wire::Fields f(j, "E2EERecipientRef");
  f.Str("address", &r->address);
  f.Str("did", &r->did);
  f.Str("stable_id", &r->stable_id);
  f.Str("team_id", &r->team_id);
  f.Str("encryption_key_id", &r->encryption_key_id);
  f.Str("wrap_id", &r->wrap_id);
  return f.Done();
}

json keyWrapToJSON(const E2EEKeyWrap& w) {
  json j = json::object();
  j["wrap_id"] = w.wrap_id;
  putIfNotEmpty(j, "recipient_stable_id", w.recipient_stable_id);
  putIfNotEmpty(j, "recipient_did", w.recipient_did);
  putIfNotEmpty(j, "recipient_address", w.recipient_address);
  j["recipient_encryption_key_id"] = w.recipient_encryption_key_id;
  j["sender_encryption_key_id"] = w.sender_encryption_key_id;
  j["sender_did"] = w.sender_did;
  putIfNotEmpty(j, "sender_stable_id", w.sender_stable_id);
  j["wrap_purpose"] = w.wrap_purpose;
  j["algorithm"] = w.algorithm;
  j["encapsulated_key"] = w.encapsulated_key;
  j["wrapped_cek"] = w.wrapped_cek;
  return j;
}

base::Result<void> keyWrapFromJSON(const json& j, E2EEKeyWrap* w) {
  wire::Fields f(j, "E2EEKeyWrap");
  f.Str("wrap_id", &w->wrap_id);
  f.Str("recipient_stable_id", &w->recipient_stable_id);
  f.Str("recipient_did", &w->recipient_did);
  f.Str("recipient_address", &w->recipient_address);
  f.Str("recipient_encryption_key_id", &w->recipient_encryption_key_id);
  f.Str("sender_encryption_key_id", &w->sender_encryption_key_id);
  f.Str("sender_did", &w->sender_did);
  f.Str("sender_stable_id", &w->sender_stable_id);
  f.Str("wrap_purpose", &w->wrap_purpose);
  f.Str("algorithm", &w->algorithm);
  f.Str("encapsulated_key", &w->encapsulated_key);
  f.Str("wrapped_cek", &w->wrapped_cek);
  return f.Done();
}

base::Result<void> routingFromJSON(const json& j, E2EERouting* r) {
  wire::Fields f(j, "E2EERouting");
  f.Str("to", &r->to);
  f.Str("to_did", &r->to_did);
  f.Str("to_stable_id", &r->to_stable_id);
  f.Str("delivery_origin", &r->delivery_origin);
  f.Str("sender_observed_inbound_mode", &r->sender_observed_inbound_mode);
  return f.Done();
}

base::Result<void> policyFromJSON(const json& j, E2EEPolicy* p) {
  wire::Fields f(j, "E2EEPolicy");
  f.Bool("requires_e2ee", &p->requires_e2ee);
  f.Bool("legacy_plaintext_allowed", &p->legacy_plaintext_allowed);
  return f.Done();
}

base::Result<void> cryptoHeaderFromJSON(const json& j, E2EECryptoHeader* c) {
  wire::Fields f(j, "E2EECryptoHeader");
  f.Str("suite", &c->suite);
  f.Str("content_nonce", &c->content_nonce);
  f.Str("ciphertext_hash", &c->ciphertext_hash);
  f.Int("ciphertext_size", &c->ciphertext_size);
  f.Str("inner_header_hash", &c->inner_header_hash);
  f.Str("key_wraps_hash", &c->key_wraps_hash);
  return f.Done();
}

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

json E2EEMessageEnvelopeToJSON(const E2EEMessageEnvelope& e) {
  json j = json::object();
  j["message_version"] = e.message_version;
  j["envelope_type"] = e.envelope_type;
  j["kind"] = e.kind;
  j["message_id"] = e.message_id;
  j["conversation_id"] = e.conversation_id;
  putIfNotEmpty(j, "reply_to_message_id", e.reply_to_message_id);
  j["created_at"] = e.created_at;
  j["expires_at"] = e.expires_at;
  j["from"] = identityRefToJSON(e.from);
  if (e.sender_encryption_key) {
    j["sender_encryption_key"] = EncryptionKeyAssertionToJSON(*e.sender_encryption_key);
  }
  json recipients = json::array();
  for (const auto& r : e.recipients) recipients.push_back(recipientRefToJSON(r));
  j["recipients"] = std::move(recipients);
  json routing = json::object();
  putIfNotEmpty(routing, "to", e.routing.to);
  putIfNotEmpty(routing, "to_did", e.routing.to_did);
  putIfNotEmpty(routing, "to_stable_id", e.routing.to_stable_id);
  putIfNotEmpty(routing, "delivery_origin", e.routing.delivery_origin);
  putIfNotEmpty(routing, "sender_observed_inbound_mode", e.routing.sender_observed_inbound_mode);
  j["routing"] = std::move(routing);
  j["policy"] = {{"requires_e2ee", e.policy.requires_e2ee},
                 {"legacy_plaintext_allowed", e.policy.legacy_plaintext_allowed}};
  json crypto = json::object();
  crypto["suite"] = e.crypto.suite;
  crypto["content_nonce"] = e.crypto.content_nonce;
  putIfNotEmpty(crypto, "ciphertext_hash", e.crypto.ciphertext_hash);
  crypto["ciphertext_size"] = e.crypto.ciphertext_size;
  crypto["inner_header_hash"] = e.crypto.inner_header_hash;
  crypto["key_wraps_hash"] = e.crypto.key_wraps_hash;
  j["crypto"] = std::move(crypto);
  json wraps = json::array();
  for (const auto& w : e.key_wraps) wraps.push_back(keyWrapToJSON(w));
  j["key_wraps"] = std::move(wraps);
  j["ciphertext"] = e.ciphertext;
  putIfNotEmpty(j, "signature", e.signature);
  j["signing_key_id"] = e.signing_key_id;
  return j;
}

base::Result<E2EEMessageEnvelope> E2EEMessageEnvelopeFromJSON(const json& j) {
  TRY(wire::RequireObject(j, "E2EEMessageEnvelope"));
  E2EEMessageEnvelope e;
  wire::Fields f(j, "E2EEMessageEnvelope");
  f.Int("message_version", &e.message_version);
  f.Str("envelope_type", &e.envelope_type);
  f.Str("kind", &e.kind);
  f.Str("message_id", &e.message_id);
  f.Str("conversation_id", &e.conversation_id);
  f.Str("reply_to_message_id", &e.reply_to_message_id);
  f.Str("created_at", &e.created_at);
  f.Str("expires_at", &e.expires_at);
  f.Obj("from", &e.from, identityRefFromJSON);
  f.OptObj("sender_encryption_key", &e.sender_encryption_key,
           [](const json& v, EncryptionKeyAssertion* out) {
             return wire::Assign(EncryptionKeyAssertionFromJSON(v), out);
           });
  f.List("recipients", &e.recipients, recipientRefFromJSON);
  f.Obj("routing", &e.routing, routingFromJSON);
  f.Obj("policy", &e.policy, policyFromJSON);
  f.Obj("crypto", &e.crypto, cryptoHeaderFromJSON);
  f.List("key_wraps", &e.key_wraps, keyWrapFromJSON);
  f.Str("ciphertext", &e.ciphertext);
  f.Str("signature", &e.signature);
  f.Str("signing_key_id", &e.signing_key_id);
  TRY(f.Done());
  return e;
}

json E2EEInnerPayloadToJSON(const E2EEInnerPayload& p) {
  json j = json::object();
  j["inner_version"] = p.inner_version;
  j["kind"] = p.kind;
  j["message_id"] = p.message_id;
  j["conversation_id"] = p.conversation_id;
  putIfNotEmpty(j, "reply_to_message_id", p.reply_to_message_id);
  j["created_at"] = p.created_at;
  j["from"] = identityRefToJSON(p.from);
  json recipients = json::array();
  for (const auto& r : p.recipients) recipients.push_back(identityRefToJSON(r));
  j["recipients"] = std::move(recipients);
  putIfNotEmpty(j, "subject", p.subject);
  j["body"] = p.body;
  return j;
}

base::Result<E2EEInnerPayload> E2EEInnerPayloadFromJSON(const json& j) {
  TRY(wire::RequireObject(j, "E2EEInnerPayload"));
  E2EEInnerPayload p;
  wire::Fields f(j, "E2EEInnerPayload");
  f.Int("inner_version", &p.inner_version);
  f.Str("kind", &p.kind);
  f.Str("message_id", &p.message_id);
  f.Str("conversation_id", &p.conversation_id);
  f.Str("reply_to_message_id", &p.reply_to_message_id);
  f.Str("created_at", &p.created_at);
  f.Obj("from", &p.from, identityRefFromJSON);
  f.List("recipients", &p.recipients, identityRefFromJSON);
  f.Str("subject", &p.subject);
  f.Str("body", &p.body);
  TRY(f.Done());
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
