/*
 * Checks the signing and verifying of mail envelopes and arbitrary JSON payloads, the seven-day
 * timestamp window, the readers of signed text, and the signatures on identity changes. Keys come
 * from fixed seeds, so the DIDs and signatures made from fixed text repeat from run to run.
 * Canonical texts are compared with literal strings, because a single changed byte would
 * invalidate signatures made over them. The verifiers are then given a good input and altered
 * copies of it. Results are compared as a status plus an error message, which keeps a signature
 * that merely does not match apart from input that cannot be decoded.
 */
#include "vrelid/identity/message_signature.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/time.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"

namespace vrelid {
namespace {

using nlohmann::json;

// The three members belong together: `pub` is derived from `priv`, and `did` from `pub`. Changing
// one by hand would make verification against `did` fail.
struct Key {
  std::string priv, pub, did;
};

// The seed is `fill` repeated 32 times, the length of an Ed25519 seed. The same letter therefore
// gives the same key in each test, and two letters stand for two independent signers.
Key makeKey(char fill) {
  Key k;
  k.priv = Ed25519PrivateKeyFromSeed(std::string(32, fill)).value();
  k.pub = Ed25519PublicKeyOf(k.priv);
  k.did = ComputeDIDKey(k.pub);
  return k;
}

// Signs the bytes of `text` as they are, with no canonicalising, and encodes without padding. A
// signature of 64 bytes becomes 86 characters (21 groups of 3 bytes give 84, the last byte gives
// 2), which is where the "input byte 86" in the padding cases comes from.
std::string sign(const Key& k, std::string_view text) {
  return base::Base64Encode(Ed25519Sign(k.priv, text).value(), base::Base64::kStdRaw);
}

// Leaves the envelope unsigned, with `signing_key_id` and the optional `wait_seconds` not set. The
// tamper case for `wait_seconds` depends on that absence.
MessageEnvelope mailEnvelope(const Key& sender) {
  MessageEnvelope e;
  e.from = "alice";
  e.from_did = sender.did;
  e.to = "bob";
  e.to_did = "did:key:zBob";
  e.type = "mail";
  e.subject = "status";
  e.body = "build is green";
  e.timestamp = "2024-05-06T07:08:09Z";
  e.message_id = "6f1c2a9e-0000-4000-8000-000000000001";
  return e;
}

TEST(MessageEnvelopeTest, CanonicalJSONMemberRules) {
  MessageEnvelope empty;
  // Members that appear even when empty, in sorted order and without the braces, so that a case
  // can append further members. The first one, `"body":"",`, takes exactly 10 characters, which
  // lets the escaping case below replace it by means of `substr(10)`.
  const std::string always =
      R"("body":"","from":"","from_did":"","subject":"","timestamp":"","to":"","to_did":"","type":"")";
  struct Case {
    const char* name;
    MessageEnvelope env;
    std::string want;
  } cases[] = {
      {"only the always-present members", empty, "{" + always + "}"},
      {"priority empty stays absent",
       [] {
         MessageEnvelope e;
         e.priority = "";
         return e;
       }(),
       "{" + always + "}"},
      {"wait_seconds 0 is present",
       [] {
         // `wait_seconds` is optional, and its presence decides, not its value: 0 is written as a
         // member while an unset one is left out. An empty `priority`, in contrast, counts as
         // absent.
         MessageEnvelope e;
         e.wait_seconds = 0;
         return e;
       }(),
       "{" + always + R"(,"wait_seconds":0})"},
      {"negative wait_seconds",
       [] {
         MessageEnvelope e;
         e.wait_seconds = -30;
         return e;
       }(),
       "{" + always + R"(,"wait_seconds":-30})"},
      {"fields outside the text",
       [] {
         MessageEnvelope e;
         // These four stay out of the signed text. The signature cannot cover itself, and the
         // others may be set after signing without invalidating it.
         e.signature = "sig";
         e.signing_key_id = "did:key:zX";
         e.require_recipient_binding = true;
         e.existing_conversation = true;
         return e;
       }(),
       "{" + always + "}"},
      {"every member",
       [] {
         MessageEnvelope e;
         // Each value set here shows up in the wanted text in byte order of the member names, not
         // in the order of assignment. The spaces around the body survive, so bodies are not
         // trimmed before signing.
         e.from = "a";
         e.from_did = "did:key:zA";
         e.to = "b";
         e.to_did = "did:key:zB";
         e.type = "chat";
         e.priority = "high";
         e.wait_seconds = 120;
         e.subject = "s";
         e.body = " x ";
         e.timestamp = "t";
         e.from_stable_id = "did:vrel:A";
         e.to_stable_id = "did:vrel:B";
         e.message_id = "m";
         e.conversation_id = "c";
         e.reply_to = "r";
         e.sender_leaving = true;
         e.hang_on = true;
         return e;
       }(),
       R"({"body":" x ","conversation_id":"c","from":"a","from_did":"did:key:zA",)"
       R"("from_stable_id":"did:vrel:A","hang_on":true,"message_id":"m","priority":"high",)"
       R"("reply_to":"r","sender_leaving":true,"subject":"s","timestamp":"t","to":"b",)"
       R"("to_did":"did:key:zB","to_stable_id":"did:vrel:B","type":"chat","wait_seconds":120})"},
      {"fixed-field escaping of the body",
       [] {
         MessageEnvelope e;
         e.body = "\t\x01\xe2\x80\xa8\xff<&>";
         return e;
       }(),
       "{\"body\":\"\\t\\u0001\xe2\x80\xa8\xef\xbf\xbd<&>\"," + always.substr(10) + "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalJSON(c.env), c.want) << c.name;
}

TEST(MessageEnvelopeTest, SignAndVerifyRoundTrip) {
  Key alice = makeKey('a');
  MessageEnvelope e = mailEnvelope(alice);
  e.signature = SignMessage(alice.priv, e).value();
  EXPECT_EQ(e.signature.find('='), std::string::npos);
  EXPECT_EQ(base::Base64Decode(e.signature, base::Base64::kStdRaw)->size(), 64u);
  // Checks the signature directly against the canonical text, without VerifyMessage, so an error
  // shared by SignMessage and VerifyMessage cannot hide behind a round trip that agrees with
  // itself.
  EXPECT_TRUE(Ed25519Verify(alice.pub, CanonicalJSON(e),
                            *base::Base64Decode(e.signature, base::Base64::kStdRaw)));

  VerifyResult r = VerifyMessage(e);
  EXPECT_EQ(r.status, kStatusVerified);
  EXPECT_FALSE(r.error.has_value());

  // Fields outside the canonical text do not affect the signature.
  e.require_recipient_binding = true;
  // A `signing_key_id` equal to `from_did` is accepted just as an empty one is; a differing one
  // fails in VerifyMessageOutcomes.
  e.signing_key_id = alice.did;
  EXPECT_EQ(VerifyMessage(e).status, kStatusVerified);

  // A key of the wrong length comes back as a failed result, not as a signature that never
  // verifies.
  EXPECT_FALSE(SignMessage("short key", e).has_value());
}

TEST(MessageEnvelopeTest, VerifyMessageOutcomes) {
  Key alice = makeKey('a');
  Key mallory = makeKey('m');
  MessageEnvelope good = mailEnvelope(alice);
  good.signature = SignMessage(alice.priv, good).value();

  // Returns a changed copy of the signed envelope. The signature is the one made before the
  // change, so altering signed content leaves it stale unless the change signs again.
  auto with = [&](auto change) {
    MessageEnvelope e = good;
    change(e);
    return e;
  };
  // Unverified means there was nothing to check against: no sender, no signature, or a did:vrel
  // that carries no public key. Failed means the check was made or attempted and did not succeed.
  // A signature that does not match has no error text; a key id mismatch and undecodable input
  // have one.
  struct Case {
    const char* name;
    MessageEnvelope env;
    std::string status;
    std::string error;  // empty: no error
  } cases[] = {
      {"no from_did", with([](auto& e) { e.from_did = ""; }), kStatusUnverified, ""},
      {"no signature", with([](auto& e) { e.signature = ""; }), kStatusUnverified, ""},
      {"signing key id differs, though the signature is good",
       with([](auto& e) { e.signing_key_id = "did:key:zOther"; }), kStatusFailed,
       "signing_key_id \"did:key:zOther\" does not match from_did \"" + alice.did + "\""},
      {"did:vrel sender", with([](auto& e) {
         // The key id is changed along with the sender. Both still agree, so the outcome comes
         // from the kind of DID and not from the mismatch rule.
         e.from_did = "did:vrel:abc";
         e.signing_key_id = "did:vrel:abc";
       }),
       kStatusUnverified, ""},
      {"undecodable did:key", with([](auto& e) { e.from_did = "did:key:z0"; }), kStatusFailed,
       "extract public key from from_did: invalid did:key: base58 decode: base58: invalid "
       "character \"0\" at position 0"},
      {"padded signature", with([](auto& e) { e.signature += "="; }), kStatusFailed,
       "decode signature: illegal base64 data at input byte 86"},
      {"signature by another key",
       with([&](auto& e) { e.signature = SignMessage(mallory.priv, e).value(); }), kStatusFailed,
       ""},
      {"short signature", with([](auto& e) { e.signature = "AAAA"; }), kStatusFailed, ""},
      {"tampered body", with([](auto& e) { e.body += "!"; }), kStatusFailed, ""},
      {"tampered wait_seconds", with([](auto& e) { e.wait_seconds = 0; }), kStatusFailed, ""},
      {"good", good, kStatusVerified, ""},
  };
  for (const auto& c : cases) {
    VerifyResult r = VerifyMessage(c.env);
    EXPECT_EQ(r.status, c.status) << c.name;
    // An absent error is compared as empty text, so a case that wants no error also fails when an
    // unexpected message appears.
    EXPECT_EQ(r.error ? r.error->Message() : "", c.error) << c.name;
  }
}

// Decoding keeps the last payload: asked in turn for other payloads, each still gets its own
// object, and text that is no JSON object gets none.
TEST(SignedPayloadTest, DecodeKeepsNoStaleObject) {
  // The last entry equals the first, so the second round begins by asking for the same text twice
  // in a row. The other steps switch payloads, with non-objects in between, and "two" must come
  // back correctly after them.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"body":"one"})", "one"}, {R"({"body":"two"})", "two"}, {"[1,2]", ""}, {"not json", ""},
      {R"({"body":"two"})", "two"}, {R"({"body":"one"})", "one"},
  };
  // The second round starts with whatever the first one left remembered, so a result that depends
  // on earlier calls would show up here.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [text, body] : cases) {
      auto doc = DecodeSignedPayload(text);
      if (body.empty()) {
        EXPECT_EQ(doc, nullptr) << text;
        continue;
      }
      ASSERT_NE(doc, nullptr) << text;
      EXPECT_EQ(doc->value("body", ""), body) << text;
    }
  }
}

// A large payload is parsed once while a keep of it lives, each nested keep answers for its own
// payload, and once the keeps are gone nothing of them is given out.
TEST(SignedPayloadTest, AKeepParsesALargePayloadOnce) {
  // The body alone is 1 << 20 = 1048576 characters. The size matters, because the last check
  // expects a fresh parse once no keep is alive.
  const std::string large = R"({"body":")" + std::string(1 << 20, 'x') + R"("})";
  const std::string small = R"({"body":"small"})";
  std::shared_ptr<const nlohmann::json> kept;
  {
    SignedPayloadKeep outer(large);
    // Holding the pointer past the scope keeps the object's address occupied. Without it, a later
    // parse could land at the same address and the final inequality would prove nothing.
    kept = DecodeSignedPayload(large);
    ASSERT_NE(kept, nullptr);
    {
      // The inner keep covers only its own payload and ends with this block. Asking for the small
      // text must not displace the large one, which is still served after the inner keep is gone.
      SignedPayloadKeep inner(small);
      EXPECT_EQ(DecodeSignedPayload(small)->value("body", ""), "small");
      EXPECT_EQ(DecodeSignedPayload(large), kept);  // the outer keep still answers
    }
    EXPECT_EQ(DecodeSignedPayload(std::string(large)), kept);  // by content, not by address
    // A keep may be made for text that does not parse; decoding it then yields null, as it does
    // without a keep.
    SignedPayloadKeep not_json("not json");
    EXPECT_EQ(DecodeSignedPayload("not json"), nullptr);
  }
  auto after = DecodeSignedPayload(large);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, kept);
  EXPECT_EQ(after->value("body", "").size(), size_t{1} << 20);
}

TEST(SignedPayloadTest, SignArbitraryPayloadCanonicalisesAndSigns) {
  Key k = makeKey('p');
  json payload = {{"zeta", {{"b", 2}, {"a", 1.5}}}, {"alpha", "\xe2\x80\xa8"}, {"n", 1e21}};
  const json before = payload;
  // The blanks and the newline around the timestamp are trimmed before it enters the signed text,
  // as the expected string shows.
  auto r = SignArbitraryPayload(k.priv, &payload, "  2024-05-06T07:08:09Z\n");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(payload, before);  // the caller's payload is untouched
  EXPECT_EQ(r->canonical, R"({"alpha":"\u2028","n":1e+21,"timestamp":"2024-05-06T07:08:09Z",)"
                          R"("zeta":{"a":1.5,"b":2}})");
  EXPECT_EQ(r->signer_did, k.did);
  // Verification gets the returned canonical text, not `payload`: the signature covers that text,
  // including the added timestamp.
  EXPECT_EQ(VerifySignedPayload(r->canonical, r->signature, k.did, "").status, kStatusVerified);

  auto bare = SignArbitraryPayload(k.priv, nullptr, "2024-05-06T07:08:09Z");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->canonical, R"({"timestamp":"2024-05-06T07:08:09Z"})");
  // A default-constructed json is null, and it is treated like a null pointer: the signed text
  // holds nothing but the timestamp.
  json null_payload;
  EXPECT_EQ(SignArbitraryPayload(k.priv, &null_payload, "t")->canonical, R"({"timestamp":"t"})");
}

TEST(SignedPayloadTest, SignArbitraryPayloadErrors) {
  Key k = makeKey('p');
  // The signer adds `timestamp` itself, so a payload that already has that member is refused
  // instead of being overwritten.
  json with_ts = {{"timestamp", "x"}};
  json array = json::array({1});
  // JSON has no number for NaN. The signer reports this instead of signing some substitute for the
  // value.
  json nan = {{"v", std::nan("")}};
  struct Case {
    const char* name;
    std::string key;
    const json* payload;
    std::string ts, want;
  } cases[] = {
      {"no key", "", nullptr, "t", "signing key is required"},
      {"blank timestamp", k.priv, nullptr, " \t", "timestamp is required"},
      {"payload has timestamp", k.priv, &with_ts, "t", "payload must not contain timestamp"},
      {"payload not an object", k.priv, &array, "t", "payload must be a JSON object"},
      {"value JSON cannot hold", k.priv, &nan, "t", "json: unsupported value: NaN"},
  };
  // The assertion on `r` comes first because `error()` may be read only on a failed result.
  for (const auto& c : cases) {
    auto r = SignArbitraryPayload(c.key, c.payload, c.ts);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(SignedPayloadTest, VerifySignedPayloadOutcomes) {
  Key k = makeKey('s');
  // Signed over the exact bytes, whitespace and key order included.
  const std::string payload = R"({ "z": 1,  "a": "x" })";
  const std::string sig = sign(k, payload);
  // An empty `key_id` skips the comparison with the sender. In the "bad did:key" case the base58
  // digit 1 decodes to a single zero byte, while 34 are needed: a two-byte key type and the
  // 32-byte key.
  struct Case {
    const char* name;
    std::string payload, sig, sender, key_id, status, error;
  } cases[] = {
      {"good", payload, sig, k.did, "", kStatusVerified, ""},
      {"good with matching key id", payload, sig, k.did, k.did, kStatusVerified, ""},
      {"re-canonicalised text does not verify", R"({"a":"x","z":1})", sig, k.did, "", kStatusFailed,
       ""},
      {"empty payload", "", sig, k.did, "", kStatusUnverified, ""},
      {"empty signature", payload, "", k.did, "", kStatusUnverified, ""},
      {"empty sender", payload, sig, "", "", kStatusUnverified, ""},
      {"key id mismatch", payload, sig, k.did, "did:key:zX", kStatusFailed,
       "signing_key_id \"did:key:zX\" does not match from_did \"" + k.did + "\""},
      {"did:vrel sender", payload, sig, "did:vrel:abc", "", kStatusUnverified, ""},
      {"bad did:key", payload, sig, "did:key:z1", "", kStatusFailed,
       "extract public key from from_did: invalid did:key: expected 34 bytes, got 1"},
      {"padded signature", payload, sig + "==", k.did, "", kStatusFailed,
       "decode signature: illegal base64 data at input byte 86"},
      {"wrong signer", payload, sign(makeKey('t'), payload), k.did, "", kStatusFailed, ""},
  };
  for (const auto& c : cases) {
    VerifyResult r = VerifySignedPayload(c.payload, c.sig, c.sender, c.key_id);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.error ? r.error->Message() : "", c.error) << c.name;
  }
}

TEST(FreshnessTest, SevenDayWindowBothWays) {
  using std::chrono::seconds;
  const auto day = seconds(24 * 60 * 60);
  // The table is built from one reading of the clock, but isTimestampFresh is called later. The
  // entries near an edge therefore leave one or two seconds for the test to run.
  const auto now = std::chrono::system_clock::now();
  auto at = [&](auto offset) { return base::FormatRFC3339Nano(now + offset); };
  struct Case {
    std::string ts;
    bool fresh;
  } cases[] = {
      {at(seconds(0)), true},
      {base::FormatRFC3339(now), true},
      {at(-7 * day + seconds(1)), true},
      {at(-7 * day - seconds(1)), false},
      {at(7 * day), true},  // the clock moves on, so this is inside the window when checked
      {at(7 * day + seconds(2)), false},
      {at(-30 * day), false},
      {"2024-05-06 07:08:09Z", false},
      {"", false},
      {"9999-12-31T23:59:59Z", false},
      {"0001-01-01T00:00:00Z", false},
  };
  // Text that cannot be read as a timestamp counts as not fresh. The years 1 and 9999 lie further
  // from now than 64-bit nanoseconds can express (about 292 years), so a difference taken in that
  // unit would overflow.
  for (const auto& c : cases) EXPECT_EQ(isTimestampFresh(c.ts), c.fresh) << c.ts;

  // Offsets other than Z are read as the instant they name.
  const auto in_plus2 = std::chrono::floor<seconds>(now) + std::chrono::hours(2);
  std::string local = base::FormatRFC3339(in_plus2);
  local.replace(local.size() - 1, 1, "+02:00");
  EXPECT_TRUE(isTimestampFresh(local)) << local;
}

TEST(ConversationStatusTest, Table) {
  // Only `expected` is trimmed: "  c1 " matches "c1", but " c1" in the payload does not. A
  // missing, null or blank id in the payload gives the legacy status, while a number or a payload
  // that is no object fails. A blank `expected` asks for nothing, so even "not json" is verified.
  struct Case {
    std::string payload, expected, want;
  } cases[] = {
      {R"({"conversation_id":"c1"})", "c1", kStatusVerified},
      {R"({"conversation_id":"c1"})", "  c1 ", kStatusVerified},
      {R"({"conversation_id":" c1"})", "c1", kStatusFailed},
      {R"({"conversation_id":"c2"})", "c1", kStatusFailed},
      {R"({"body":"x"})", "c1", kStatusVerifiedLegacy},
      {R"({"conversation_id":"  "})", "c1", kStatusVerifiedLegacy},
      {R"({"conversation_id":null})", "c1", kStatusVerifiedLegacy},
      {R"({"conversation_id":7})", "c1", kStatusFailed},
      {"not json", "c1", kStatusFailed},
      {"[]", "c1", kStatusFailed},
      {"", "c1", kStatusFailed},
      {"not json", " \t", kStatusVerified},
      {R"({"conversation_id":"c2"})", "", kStatusVerified},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignedPayloadConversationStatus(c.payload, c.expected), c.want)
        << c.payload << " / " << c.expected;
  }
}

TEST(SignedEnvelopeMetadataTest, ReadsKnownMembersOnly) {
  // A null member reads as empty text, and members outside the metadata are ignored whatever their
  // type, such as the nested `body`.
  auto meta = parseSignedEnvelopeMetadata(
      R"({"from":"a","to":"b","from_did":"did:key:zA","to_did":"did:key:zB",)"
      R"("from_stable_id":"did:vrel:A","to_stable_id":null,"conversation_id":"c",)"
      R"("body":{"nested":true},"wait_seconds":5})");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->from, "a");
  EXPECT_EQ(meta->to, "b");
  EXPECT_EQ(meta->from_did, "did:key:zA");
  EXPECT_EQ(meta->to_did, "did:key:zB");
  EXPECT_EQ(meta->from_stable_id, "did:vrel:A");
  EXPECT_EQ(meta->to_stable_id, "");
  EXPECT_EQ(meta->conversation_id, "c");

  // Besides broken JSON and non-objects, a known member of the wrong type, here a number for
  // `from`, rejects the whole text.
  for (std::string bad : {"", "{", "[1]", "\"text\"", R"({"from":1})"}) {
    EXPECT_FALSE(parseSignedEnvelopeMetadata(bad).has_value()) << bad;
  }
}

TEST(AnnouncementTest, RotationSignature) {
  Key old_key = makeKey('o');
  Key new_key = makeKey('n');
  const std::string ts = "2024-05-06T07:08:09Z";
  const std::string text = CanonicalRotationJSON(old_key.did, new_key.did, ts);
  // The member names are sorted, so `new_did` precedes `old_did` although the function takes the
  // old one first.
  EXPECT_EQ(text, R"({"new_did":")" + new_key.did + R"(","old_did":")" + old_key.did +
                      R"(","timestamp":")" + ts + R"("})");
  // The old key signs its own successor, so the announcement verifies with the old public key and
  // not with the new one.
  const std::string sig = sign(old_key, text);

  // The result has three outcomes: true, false for a signature that does not match, and an error
  // for one that cannot be decoded. A public key one byte short gives false, not an error.
  EXPECT_EQ(VerifyRotationSignature(old_key.pub, old_key.did, new_key.did, ts, sig), true);
  EXPECT_EQ(VerifyRotationSignature(new_key.pub, old_key.did, new_key.did, ts, sig), false);
  EXPECT_EQ(VerifyRotationSignature(old_key.pub, old_key.did, new_key.did, ts + " ", sig), false);
  EXPECT_EQ(VerifyRotationSignature(old_key.pub.substr(1), old_key.did, new_key.did, ts, sig),
            false);
  auto bad = VerifyRotationSignature(old_key.pub, old_key.did, new_key.did, ts, sig + "=");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "decode rotation signature: illegal base64 data at input byte 86");
}

TEST(AnnouncementTest, ReplacementSignature) {
  Key controller = makeKey('c');
  Key old_key = makeKey('o');
  Key new_key = makeKey('n');
  const std::string ts = "2024-05-06T07:08:09Z";
  const std::string addr = "example.com/alice";
  const std::string text =
      CanonicalReplacementJSON(addr, controller.did, old_key.did, new_key.did, ts);
  EXPECT_EQ(text, R"({"address":")" + addr + R"(","controller_did":")" + controller.did +
                      R"(","new_did":")" + new_key.did + R"(","old_did":")" + old_key.did +
                      R"(","timestamp":")" + ts + R"("})");
  // Unlike a rotation, a replacement is signed by the controller, so it needs no signature from
  // the old key.
  const std::string sig = sign(controller, text);

  EXPECT_EQ(VerifyReplacementSignature(controller.pub, addr, controller.did, old_key.did,
                                       new_key.did, ts, sig),
            true);
  // Swapping old and new must not verify.
  EXPECT_EQ(VerifyReplacementSignature(controller.pub, addr, controller.did, new_key.did,
                                       old_key.did, ts, sig),
            false);
  EXPECT_EQ(VerifyReplacementSignature(old_key.pub, addr, controller.did, old_key.did, new_key.did,
                                       ts, sig),
            false);
  // The decoding error comes through without the "decode rotation signature" prefix that the
  // rotation check adds.
  auto bad = VerifyReplacementSignature(controller.pub, addr, controller.did, old_key.did,
                                        new_key.did, ts, "!!");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "illegal base64 data at input byte 0");
}

}  // namespace
}  // namespace vrelid
