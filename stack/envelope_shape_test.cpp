/*
 * Checks the envelope shape test against JSON made by the client's own serializer, so that the two
 * cannot drift apart unnoticed. One fully filled envelope is the base for nearly every case. It
 * must pass as it is, then a recursive walk visits its members, puts a value of another type in
 * each and expects a refusal. The walk covers what the serializer wrote, so a member left out of
 * the base goes untested.
 */
#include "stack/envelope_shape.h"

#include <gtest/gtest.h>

#include <functional>

#include "vrelid/e2ee/e2ee_envelope.h"

namespace stack {
namespace {

using json = nlohmann::json;

// An envelope as the client writes it, every member and nested record present.
json clientEnvelope() {
  vrelid::E2EEMessageEnvelope e;
  e.message_version = 2;
  e.envelope_type = "telvo.e2ee.message";
  e.kind = "chat";
  e.message_id = "m";
  e.conversation_id = "c";
  e.reply_to_message_id = "r";
  e.created_at = "2026-01-01T00:00:00Z";
  e.expires_at = "2026-01-01T00:05:00Z";
  e.from = {.address = "a", .did = "d", .stable_id = "s", .team_id = "t", .encryption_key_id = "k"};
  vrelid::EncryptionKeyAssertion a;
  a.operation = "op";
  a.identity_stable_id = "did:vrel:x";
  a.previous_encryption_key_id = "sha256:p";
  a.custody = "self";
  e.sender_encryption_key = a;
  e.recipients.push_back({.address = "a",
                          .did = "d",
                          .stable_id = "s",
                          .team_id = "t",
                          .encryption_key_id = "k",
                          .wrap_id = "w"});
  e.routing = {.to = "to",
               .to_did = "d",
               .to_stable_id = "s",
               .delivery_origin = "o",
               .sender_observed_inbound_mode = "m"};
  e.policy = {.requires_e2ee = true, .legacy_plaintext_allowed = false};
  e.crypto = {.suite = "s",
              .content_nonce = "n",
              .ciphertext_hash = "h",
              .ciphertext_size = 17,
              .inner_header_hash = "i",
              .key_wraps_hash = "k"};
  vrelid::E2EEKeyWrap w;
  w.wrap_id = "w";
  w.recipient_stable_id = "s";
  w.sender_stable_id = "s";
  w.recipient_address = "a";
  // Two wraps, so that the last case can spoil the second while the first stays valid.
  e.key_wraps = {w, w};
  e.ciphertext = "Y2lwaGVy";
  e.signature = "sig";
  e.signing_key_id = "key";
  return vrelid::E2EEMessageEnvelopeToJSON(e);
}

// The client's own envelopes (whole, or with members left out or null) pass; any member given a
// value of another type, at any depth, is refused with a text naming it.
TEST(EnvelopeShapeTest, TheClientsEnvelopesPassAndEveryWrongTypeIsRefused) {
  const json full = clientEnvelope();
  EXPECT_EQ(EnvelopeShapeError(full), std::nullopt);
  EXPECT_EQ(EnvelopeShapeError(vrelid::E2EEMessageEnvelopeToJSON({})), std::nullopt);
  EXPECT_EQ(EnvelopeShapeError(json::object()), std::nullopt);
  json with_nulls = full;
  with_nulls["routing"] = nullptr;
  with_nulls["signature"] = nullptr;
  with_nulls["unknown"] = 5;
  EXPECT_EQ(EnvelopeShapeError(with_nulls), std::nullopt);

  // One value of each JSON type, with integer and fraction apart. Null is absent because a null
  // member passes.
  const json wrong[] = {json(5),    json(1.5),        json("x"),
                        json(true), json::array({5}), json::object()};
  size_t refused = 0;
  // Every member of the envelope and of each record in it, replaced by every other type.
  std::function<void(const json&, const json::json_pointer&)> walk =
      [&](const json& node, const json::json_pointer& at) {
        if (node.is_object()) {
          for (auto it = node.begin(); it != node.end(); ++it) walk(it.value(), at / it.key());
        } else if (node.is_array()) {
          // The first element stands for the whole array; a later index is tried at the end of the
          // test.
          if (!node.empty()) walk(node[0], at / 0);
        }
        // The root has no member name, and back() throws on an empty pointer.
        if (at.empty()) return;
        for (const json& v : wrong) {
          // The library keeps signed and unsigned integers as distinct types, so 5 in place of an
          // unsigned 17 would otherwise count as a wrong type.
          bool same =
              node.type() == v.type() || (node.is_number_integer() && v.is_number_integer());
          if (same || (node.is_array() && v.is_array() && v.empty())) continue;
          // A fresh copy each time keeps one wrong member per envelope, so the error can only be
          // about that one.
          json spoiled = full;
          spoiled[at] = v;
          auto why = EnvelopeShapeError(spoiled);
          // On failure this leaves only the current call of the walk, before the empty optional is
          // dereferenced.
          ASSERT_TRUE(why.has_value()) << at.to_string() << " = " << v.dump();
          EXPECT_NE(why->find(at.back()), std::string::npos) << *why;
          EXPECT_TRUE(why->starts_with("encrypted_envelope.")) << *why;
          ++refused;
        }
      };
  walk(full, json::json_pointer());
  // Guards against a walk that silently visits little: a string is refused for 5, 1.5, true, [5]
  // and {}, and at five apiece this takes over forty members.
  EXPECT_GT(refused, 200u);
  EXPECT_EQ(*EnvelopeShapeError(json("nope")), "encrypted_envelope must be an object");
  json listed = full;
  listed["key_wraps"][1] = "w";
  EXPECT_EQ(*EnvelopeShapeError(listed), "encrypted_envelope.key_wraps[1] must be an object");
}

}  // namespace
}  // namespace stack
