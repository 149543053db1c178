/*
 * Exercises the content-key wraps from building through selection to opening, with generated
 * parties in place of real identities. The fixture seals one fixed key from one sender, and its
 * two helpers hold message, conversation and sender constant so that a test can vary a single
 * input. Golden and hand-built bindings check the wrap id and HPKE info without relying on the
 * code that produced them. The refusal tables then compare error prefixes, which shows at which
 * step a bad input was stopped.
 */
#include "vrelid/e2ee/e2ee_key_wrap.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/base64.h"
#include "base/json.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/hpke.h"
#include "vrelid/e2ee/internal/e2ee_testing.h"
#include "vrelid/encoding/canonical_json.h"

namespace vrelid {
namespace {

using testing::MakeParty;
using testing::Party;

// GoogleTest builds a new fixture for each test, so the parties and the key are not shared between
// tests and may be changed freely.
class KeyWrapTest : public ::testing::Test {
 protected:
  Party sender_ = MakeParty('s', "example.com/sender", true, "team:example.com");
  Party alice_ = MakeParty('a', "example.com/alice");
  // Parentheses matter: they give 32 bytes of 0x11, where braces would make a two-character
  // string.
  std::string cek_ = std::string(32, '\x11');

  // Binds to message "m1" and conversation "c1", the values `open` uses by default. No random
  // source is passed, so each call seals with a fresh ephemeral key, and two wraps for one party
  // share a wrap id but differ in ciphertext.
  E2EEKeyWrap wrapFor(const Party& p, std::string_view purpose = "delivery") {
    auto w = buildE2EEKeyWrap(cek_, "m1", "c1", purpose, &p.assertion, sender_.identity(), p.ref());
    EXPECT_TRUE(w) << w.error().Message();
    return *w;
  }
  // Takes the sender from the fixture, not from the wrap, as a receiver would take it from the
  // envelope. Another message id plays a wrap moved to a different message.
  base::Result<std::string> open(const E2EEKeyWrap& w, const Party& local,
                                 std::string_view message_id = "m1") {
    const E2EEIdentityRef s = sender_.identity();
    return openE2EEKeyWrap(&w, message_id, "c1", s.address, s.did, s.stable_id, s.team_id,
                           s.encryption_key_id, local.enc.private_key);
  }
};

TEST_F(KeyWrapTest, BindingGolden) {
  // Positional: address, did, stable id, team id, key id, wrap id. The blank address gives no key,
  // and "team" and "ignored" must not show up in the binding, nor may the sender's address and
  // team passed below.
  E2EERecipientRef r{" ", "did:key:zR", "did:vrel:R", "team", " sha256:R ", "ignored"};
  nlohmann::json b = e2eeKeyWrapBindingMap(" m ", "c", "sender/addr", " did:key:zS ", "",
                                           "sender-team", "sha256:K", "delivery", r);
  // Ten keys: the nine fixed ones plus the recipient's stable id. The sender's stable id is empty
  // and so left out.
  EXPECT_EQ(CanonicalJSONValue(b).value(),
            R"({"conversation_id":"c","message_id":"m","recipient_did":"did:key:zR",)"
            R"("recipient_encryption_key_id":"sha256:R","recipient_stable_id":"did:vrel:R",)"
            R"("sender_did":"did:key:zS","sender_encryption_key_id":"sha256:K",)"
            R"("suite":"telvo-e2ee-v2.x25519-hkdf-sha256-aes256gcm-ed25519",)"
            R"("version":"telvo-e2ee-wrap-v1","wrap_purpose":"delivery"})");
  // The nine fixed keys stay when blank.
  nlohmann::json empty = e2eeKeyWrapBindingMap("", "", "", "", "", "", "", "", {});
  EXPECT_EQ(empty.size(), 9u);
}

// The wrap id is the hash of the binding text and the HPKE info is a fixed label, a newline
// and that text; both written out here member by member.
TEST_F(KeyWrapTest, WrapIDAndHPKEInfoCoverTheBindingText) {
  E2EEKeyWrap w = wrapFor(alice_);
  // Both parties have a stable id and the recipient an address, so all twelve members occur,
  // already in sorted order.
  const std::string binding =
      R"({"conversation_id":"c1","message_id":"m1","recipient_address":")" + alice_.address +
      R"(","recipient_did":")" + alice_.did + R"(","recipient_encryption_key_id":")" +
      alice_.assertion.encryption_key_id + R"(","recipient_stable_id":")" + alice_.stable_id +
      R"(","sender_did":")" + sender_.did + R"(","sender_encryption_key_id":")" +
      sender_.assertion.encryption_key_id + R"(","sender_stable_id":")" + sender_.stable_id +
      R"(","suite":"telvo-e2ee-v2.x25519-hkdf-sha256-aes256gcm-ed25519",)"
      R"("version":"telvo-e2ee-wrap-v1","wrap_purpose":"delivery"})";
  // Hashes and encodes by hand instead of calling e2eeHashBytes, so an error in that function
  // cannot cancel itself out.
  EXPECT_EQ(w.wrap_id, "sha256:" + base::Base64Encode(Sha256(binding), base::Base64::kStdRaw));
  // Opens with the prefix written as a literal rather than through the constant, so a change to
  // the constant fails this test. The other arguments are the raw decoded members of the wrap.
  auto cek = hpkeBaseOpenX25519AES256GCM(
      alice_.enc.private_key, base::Base64Decode(w.encapsulated_key, base::Base64::kStdRaw).value(),
      "telvo-e2ee-v2 key-wrap\n" + binding, "",
      base::Base64Decode(w.wrapped_cek, base::Base64::kStdRaw).value());
  ASSERT_TRUE(cek.has_value()) << cek.error().Message();
  EXPECT_EQ(*cek, cek_);
}

TEST_F(KeyWrapTest, BuildAndOpen) {
  E2EEKeyWrap w = wrapFor(alice_);
  EXPECT_EQ(w.algorithm, "hpke-base-x25519-hkdf-sha256-aes256gcm");
  EXPECT_EQ(w.recipient_address, alice_.address);
  EXPECT_EQ(w.recipient_did, alice_.did);
  EXPECT_EQ(w.recipient_stable_id, alice_.stable_id);
  EXPECT_EQ(w.sender_did, sender_.did);
  EXPECT_EQ(w.sender_encryption_key_id, sender_.assertion.encryption_key_id);
  EXPECT_EQ(base::Base64Decode(w.encapsulated_key, base::Base64::kStdRaw)->size(), 32u);
  // 32 bytes of content key plus a 16-byte GCM tag.
  EXPECT_EQ(base::Base64Decode(w.wrapped_cek, base::Base64::kStdRaw)->size(), 48u);
  // The JSON form of the binding, canonicalized again, must give the same bytes as the text that
  // the builder hashed directly.
  std::string binding =
      CanonicalJSONValue(e2eeKeyWrapBindingMap("m1", "c1", "", sender_.did, sender_.stable_id, "",
                                               sender_.assertion.encryption_key_id, "delivery",
                                               alice_.ref()))
          .value();
  EXPECT_EQ(w.wrap_id, e2eeHashBytes(binding));
  EXPECT_EQ(open(w, alice_).value(), cek_);
  // The sender's address and team id are not bound.
  EXPECT_EQ(
      openE2EEKeyWrap(&w, "m1", "c1", "other/addr", sender_.did, sender_.stable_id, "other-team",
                      sender_.assertion.encryption_key_id, alice_.enc.private_key)
          .value(),
      cek_);
}

TEST_F(KeyWrapTest, BuildRefusals) {
  E2EERecipientRef wrong_id = alice_.ref();
  wrong_id.encryption_key_id = "sha256:other";
  EncryptionKeyAssertion bad_key = alice_.assertion;
  // The key id is left as it was, so the id check passes and the failure comes from decoding.
  bad_key.encryption_public_key = "!!";
  EncryptionKeyAssertion short_key = alice_.assertion;
  // Valid base64 of the wrong length: it gets past decoding and is refused when HPKE parses the
  // key.
  short_key.encryption_public_key = base::Base64Encode(std::string(31, 'k'), base::Base64::kStdRaw);
  // `want` is a prefix, because some messages end in detail from a lower layer. The inputs point
  // at the three altered copies above, which therefore have to outlive the loop.
  struct Case {
    const char* name;
    std::string cek;
    const EncryptionKeyAssertion* assertion;
    E2EERecipientRef ref;
    std::string want;
  } cases[] = {
      {"31-byte key", std::string(31, 'k'), &alice_.assertion, alice_.ref(),
       "content key must be 32 bytes"},
      {"33-byte key", std::string(33, 'k'), &alice_.assertion, alice_.ref(),
       "content key must be 32 bytes"},
      {"no assertion", cek_, nullptr, alice_.ref(),
       "recipient encryption key assertion is required"},
      {"key id mismatch", cek_, &alice_.assertion, wrong_id,
       "recipient encryption key id mismatch"},
      {"bad base64", cek_, &bad_key, alice_.ref(), "decode recipient encryption public key: "},
      {"short key", cek_, &short_key, alice_.ref(), "parse recipient x25519 public key: "},
  };
  for (const auto& c : cases) {
    auto w =
        buildE2EEKeyWrap(c.cek, "m1", "c1", "delivery", c.assertion, sender_.identity(), c.ref);
    // Fatal on purpose in effect: the next line reads the error, which exists only when the build
    // was refused.
    ASSERT_FALSE(w) << c.name;
    EXPECT_TRUE(w.error().Message().starts_with(c.want)) << c.name << ": " << w.error().Message();
  }
}

TEST_F(KeyWrapTest, OpenRefusesAWrapMovedOrChanged) {
  E2EEKeyWrap good = wrapFor(alice_);
  Party mallory = MakeParty('m', "example.com/mallory");
  using Mutate = std::function<void(E2EEKeyWrap&)>;
  // The prefix tells which check stopped the wrap. Altering the wrap id, address, did or purpose
  // makes the rebuilt binding's hash differ from the stored id. The added "=" fails because the
  // encoding is unpadded. Swapping the first character for another base64 letter still decodes and
  // still matches the binding, so only the GCM tag can reject it.
  struct Case {
    const char* name;
    Mutate mutate;
    std::string message_id;
    std::string want;
  } cases[] = {
      {"wrap id", [](auto& w) { w.wrap_id = e2eeHashBytes("x"); }, "m1",
       "key wrap binding mismatch"},
      {"recipient address", [](auto& w) { w.recipient_address = "example.com/bob"; }, "m1",
       "key wrap binding mismatch"},
      {"recipient did", [&](auto& w) { w.recipient_did = mallory.did; }, "m1",
       "key wrap binding mismatch"},
      {"purpose", [](auto& w) { w.wrap_purpose = "sender_copy"; }, "m1",
       "key wrap binding mismatch"},
      {"other message", nullptr, "m2", "key wrap binding mismatch"},
      {"algorithm", [](auto& w) { w.algorithm += " "; }, "m1", "unsupported key wrap algorithm"},
      {"encapsulated key", [](auto& w) { w.encapsulated_key = "@"; }, "m1",
       "decode encapsulated key: "},
      {"wrapped key", [](auto& w) { w.wrapped_cek += "="; }, "m1", "decode wrapped content key: "},
      {"sealed key changed",
       [](auto& w) { w.wrapped_cek[0] = w.wrapped_cek[0] == 'A' ? 'B' : 'A'; }, "m1",
       "open key wrap: "},
  };
  for (const auto& c : cases) {
    E2EEKeyWrap w = good;
    // Empty for the "other message" case, where the wrap stays intact and the message id alone
    // differs. Calling an empty std::function would throw.
    if (c.mutate) c.mutate(w);
    auto got = open(w, alice_, c.message_id);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(c.want))
        << c.name << ": " << got.error().Message();
  }
  // Another sender in the envelope's `from`.
  auto other_sender = openE2EEKeyWrap(&good, "m1", "c1", "", mallory.did, "", "",
                                      sender_.assertion.encryption_key_id, alice_.enc.private_key);
  // Only the sender passed by the caller changed; the sender did stored in the wrap is not
  // consulted.
  EXPECT_EQ(other_sender.error().Message(), "key wrap binding mismatch");
  // The right key id with another private key.
  auto wrong_key = open(good, mallory);
  // The binding check does not involve the private key, so it passes, and the refusal comes from
  // the decryption itself.
  EXPECT_TRUE(wrong_key.error().Message().starts_with("open key wrap: "))
      << wrong_key.error().Message();
  // The null test comes before the other arguments are looked at, so they may all be empty.
  EXPECT_EQ(openE2EEKeyWrap(nullptr, "m1", "c1", "", "", "", "", "", "").error().Message(),
            "missing key wrap");
}

TEST_F(KeyWrapTest, OpenRefusesAContentKeyOfAnotherSize) {
  // A sender that seals 31 bytes by hand: the wrap opens but the key is refused.
  E2EEKeyWrap w = wrapFor(alice_);
  // Has to equal the binding of the wrap above: the stored wrap id still matches, and the
  // hand-made seal opens under the same info. That way the size check is the one that decides.
  std::string binding =
      CanonicalJSONValue(e2eeKeyWrapBindingMap("m1", "c1", "", sender_.did, sender_.stable_id, "",
                                               sender_.assertion.encryption_key_id, "delivery",
                                               alice_.ref()))
          .value();
  // Sealing directly goes around the 32-byte check in buildE2EEKeyWrap. The result is 31 + 16 = 47
  // bytes, a length HPKE itself accepts.
  auto sealed =
      hpkeBaseSealX25519AES256GCM(alice_.enc.public_key, std::string(kE2EEWrapInfoPrefix) + binding,
                                  "", std::string(31, 'k'))
          .value();
  w.encapsulated_key = base::Base64Encode(sealed.encapsulated_key, base::Base64::kStdRaw);
  w.wrapped_cek = base::Base64Encode(sealed.ciphertext, base::Base64::kStdRaw);
  EXPECT_EQ(open(w, alice_).error().Message(), "invalid content key size");
}

TEST_F(KeyWrapTest, Selection) {
  // Made without an address or a stable id, so his wrap names only a did and a key id.
  Party bob = MakeParty('b', "", false);
  E2EEMessageEnvelope e;
  // The order matters to the checks below: 0 is alice, 1 is bob and 2 is the sender's own copy.
  e.key_wraps = {wrapFor(alice_), wrapFor(bob), wrapFor(sender_, "sender_copy")};
  // Captures the envelope by reference, so the wrap inserted further down is seen by later calls.
  // The private key is passed each time but used only when the key id is blank.
  auto select = [&](const Party& p, std::string address, std::string did, std::string stable,
                    std::string key_id) {
    return selectE2EEKeyWrap(e, address, did, stable, key_id, p.enc.private_key);
  };
  const std::string alice_key = alice_.assertion.encryption_key_id;

  // The wrap id identifies the wrap found, as each of the three binds a different recipient.
  EXPECT_EQ(select(alice_, alice_.address, alice_.did, alice_.stable_id, alice_key)->wrap_id,
            e.key_wraps[0].wrap_id);
  // Blank local key id: found through the private key's key id.
  EXPECT_EQ(select(alice_, alice_.address, alice_.did, alice_.stable_id, " ")->wrap_id,
            e.key_wraps[0].wrap_id);
  // The sender finds its own copy; the purpose is not consulted.
  EXPECT_EQ(select(sender_, sender_.address, sender_.did, sender_.stable_id, "")->wrap_purpose,
            "sender_copy");
  // A wrap naming an address is not taken by a local identity without one.
  EXPECT_EQ(select(alice_, "", alice_.did, alice_.stable_id, alice_key).error().Message(),
            "not a recipient");
  // The same one-sided rule for the stable id: alice's wrap names one, so a blank local value does
  // not match.
  EXPECT_EQ(select(alice_, alice_.address, alice_.did, "", alice_key).error().Message(),
            "not a recipient");
  EXPECT_EQ(select(alice_, "example.com/other", alice_.did, alice_.stable_id, alice_key)
                .error()
                .Message(),
            "not a recipient");
  // Bob's wrap leaves address and stable id blank: any local address matches them.
  EXPECT_EQ(select(bob, "anything/here", bob.did, "did:vrel:x", "")->wrap_id,
            e.key_wraps[1].wrap_id);
  // Two wraps for the same key: the first is taken.
  e.key_wraps.insert(e.key_wraps.begin(), wrapFor(alice_, "sender_copy"));
  // Both of alice's wraps fit her key and identity and differ only in purpose, so the purpose
  // reveals which was taken. The inserted one now stands first in the envelope.
  EXPECT_EQ(select(alice_, alice_.address, alice_.did, alice_.stable_id, alice_key)->wrap_purpose,
            "sender_copy");

  // Two blanks match because the wrap's side is blank, which is decided before the local value is
  // read.
  EXPECT_TRUE(identityFieldMatches(" ", ""));
  // Both sides are trimmed, so " x " and "x " compare as "x".
  EXPECT_TRUE(identityFieldMatches(" x ", "x "));
  EXPECT_FALSE(identityFieldMatches("x", " "));
  EXPECT_FALSE(identityFieldMatches("x", "y"));
}

}  // namespace
}  // namespace vrelid
