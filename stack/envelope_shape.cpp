#include "stack/envelope_shape.h"

#include <fmt/format.h>

#include <span>
#include <string_view>

namespace stack {

namespace {

using json = nlohmann::json;

enum class Kind { kText, kInteger, kBool, kObject, kObjectList };

struct Member {
  std::string_view key;
  Kind kind;
  std::span<const Member> nested = {};  // the members of an object, or of each listed object
};

constexpr Member kIdentityRef[] = {
    {"address", Kind::kText},           {"did", Kind::kText},
    {"stable_id", Kind::kText},         {"team_id", Kind::kText},
    {"encryption_key_id", Kind::kText},
};

constexpr Member kRecipientRef[] = {
    {"address", Kind::kText}, {"did", Kind::kText},     {"stable_id", Kind::kText},
    {"team_id", Kind::kText}, {"wrap_id", Kind::kText}, {"encryption_key_id", Kind::kText},
};

constexpr Member kRouting[] = {
    {"to", Kind::kText},
    {"to_did", Kind::kText},
    {"to_stable_id", Kind::kText},
    {"delivery_origin", Kind::kText},
    {"sender_observed_inbound_mode", Kind::kText},
};

constexpr Member kPolicy[] = {
    {"requires_e2ee", Kind::kBool},
    {"legacy_plaintext_allowed", Kind::kBool},
};

constexpr Member kCrypto[] = {
    {"suite", Kind::kText},
    {"content_nonce", Kind::kText},
    {"ciphertext_hash", Kind::kText},
    {"ciphertext_size", Kind::kInteger},
    {"inner_header_hash", Kind::kText},
    {"key_wraps_hash", Kind::kText},
};

constexpr Member kKeyWrap[] = {
    {"wrap_id", Kind::kText},
    {"recipient_stable_id", Kind::kText},
    {"recipient_did", Kind::kText},
    {"recipient_address", Kind::kText},
    {"recipient_encryption_key_id", Kind::kText},
    {"sender_encryption_key_id", Kind::kText},
    {"sender_did", Kind::kText},
    {"sender_stable_id", Kind::kText},
    {"wrap_purpose", Kind::kText},
    {"algorithm", Kind::kText},
    {"encapsulated_key", Kind::kText},
    {"wrapped_cek", Kind::kText},
};

constexpr Member kKeyAssertion[] = {
    {"operation", Kind::kText},
    {"version", Kind::kText},
    {"identity_did", Kind::kText},
    {"identity_stable_id", Kind::kText},
    {"custody", Kind::kText},
    {"encryption_key_id", Kind::kText},
    {"encryption_public_key", Kind::kText},
    {"algorithm", Kind::kText},
    {"created_at", Kind::kText},
    {"not_before", Kind::kText},
    {"expires_at", Kind::kText},
    {"previous_encryption_key_id", Kind::kText},
    {"signature", Kind::kText},
};

constexpr Member kEnvelope[] = {
    {"message_version", Kind::kInteger},
    {"envelope_type", Kind::kText},
    {"kind", Kind::kText},
    {"message_id", Kind::kText},
    {"conversation_id", Kind::kText},
    {"reply_to_message_id", Kind::kText},
    {"created_at", Kind::kText},
    {"expires_at", Kind::kText},
    {"from", Kind::kObject, kIdentityRef},
    {"sender_encryption_key", Kind::kObject, kKeyAssertion},
    {"recipients", Kind::kObjectList, kRecipientRef},
    {"routing", Kind::kObject, kRouting},
    {"policy", Kind::kObject, kPolicy},
    {"crypto", Kind::kObject, kCrypto},
    {"key_wraps", Kind::kObjectList, kKeyWrap},
    {"ciphertext", Kind::kText},
    {"signature", Kind::kText},
    {"signing_key_id", Kind::kText},
};

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::kText:
      return "a string";
    case Kind::kInteger:
      return "an integer";
    case Kind::kBool:
      return "a boolean";
    case Kind::kObject:
      return "an object";
    case Kind::kObjectList:
      return "an array of objects";
  }
  return "";
}

bool hasKind(const json& v, Kind k) {
  switch (k) {
    case Kind::kText:
      return v.is_string();
    case Kind::kInteger:
      return v.is_number_integer();
    case Kind::kBool:
      return v.is_boolean();
    case Kind::kObject:
      return v.is_object();
    case Kind::kObjectList:
      return v.is_array();
  }
  return false;
}

std::optional<std::string> check(const json& obj, std::span<const Member> members,
                                 const std::string& where) {
  for (const Member& m : members) {
    auto it = obj.find(m.key);
    if (it == obj.end() || it->is_null()) continue;
    const std::string name = fmt::format("{}.{}", where, m.key);
    if (!hasKind(*it, m.kind)) return fmt::format("{} must be {}", name, kindName(m.kind));
    if (m.kind == Kind::kObject) {
      if (auto bad = check(*it, m.nested, name)) return bad;
    } else if (m.kind == Kind::kObjectList) {
      for (size_t i = 0; i < it->size(); ++i) {
        const json& item = (*it)[i];
        const std::string at = fmt::format("{}[{}]", name, i);
        if (!item.is_object()) return fmt::format("{} must be an object", at);
        if (auto bad = check(item, m.nested, at)) return bad;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> EnvelopeShapeError(const json& envelope) {
  if (!envelope.is_object()) return "encrypted_envelope must be an object";
  return check(envelope, kEnvelope, "encrypted_envelope");
}

}  // namespace stack
