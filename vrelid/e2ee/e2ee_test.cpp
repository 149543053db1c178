#include "vrelid/e2ee/e2ee.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/base64.h"
#include "base/json.h"
#include "tests/support/fixtures.h"
#include "vrelid/crypto/internal/aes_gcm.h"
#include "vrelid/e2ee/e2ee_key_wrap.h"
#include "vrelid/e2ee/internal/e2ee_testing.h"

namespace vrelid {
namespace {

using std::chrono::seconds;
using testing::MakeParty;
using testing::Party;

std::string b64(std::string_view bytes) { return base::Base64Encode(bytes, base::Base64::kStdRaw); }

class E2EETest : public ::testing::Test {
 protected:
  Party sender_ = MakeParty('s', "example.com/sender", true, "team:example.com");
  Party alice_ = MakeParty('a', "example.com/alice", true, "team:example.com");
  Party bob_ = MakeParty('b', "", false);  // local identity: no address, no stable id
  Party carol_ = MakeParty('c', "other.org/carol");
  base::SysTime created_ = testsupport::At("2025-05-02T10:00:00.750Z");

  E2EEMessageInput input(const Party& from, std::vector<E2EERecipientKey> to) {
    E2EEMessageInput in;
    in.sender_address = from.address;
    in.sender_did = from.did;
    in.sender_stable_id = from.stable_id;
    in.sender_team_id = from.team_id;
    in.sender_encryption_key = from.assertion;
    in.sender_signing_key = from.signing_key;
    in.recipients = std::move(to);
    in.subject = "Subject";
    in.body = "Body text";
    in.message_id = "msg-1";
    in.conversation_id = "conv-1";
    in.created_at = created_;
    return in;
  }

  base::Result<E2EEInnerPayload> decryptAs(const Party& p, const E2EEMessageEnvelope& e) {
    return DecryptE2EEMessage(&e, p.address, p.did, p.stable_id, p.assertion.encryption_key_id,
                              p.enc.private_key);
  }

  void resign(E2EEMessageEnvelope& e, const Party& by) {
    ASSERT_TRUE(signE2EEEnvelope(&e, by.signing_key));
  }
  void rehashWraps(E2EEMessageEnvelope& e) {
    e.crypto.key_wraps_hash =
        e2eeHashCanonical("key_wraps", e2eeKeyWrapsJSONValue(e.key_wraps)).value();
  }

  // What a dishonest sender can do: encrypt `plaintext` under the envelope's own content key and
  // nonce with consistent hashes, and sign it.
  void reseal(E2EEMessageEnvelope& e, const std::string& plaintext,
              const std::string& inner_header_hash) {
    E2EEKeyWrap own = selectE2EEKeyWrap(e, sender_.address, sender_.did, sender_.stable_id, "",
                                        sender_.enc.private_key)
                          .value();
    std::string cek = openE2EEKeyWrap(&own, e.message_id, e.conversation_id, e.from.address,
                                      e.from.did, e.from.stable_id, e.from.team_id,
                                      e.from.encryption_key_id, sender_.enc.private_key)
                          .value();
    std::string nonce = base::Base64Decode(e.crypto.content_nonce, base::Base64::kStdRaw).value();
    e.crypto.inner_header_hash = inner_header_hash;
    e.crypto.ciphertext_size = static_cast<int64_t>(plaintext.size() + 16);
    std::string aad = e2eeEnvelopeCanonical(e, false, false, false).value();
    std::string ct = aesGCMSeal(cek, nonce, plaintext, aad).value();
    e.ciphertext = b64(ct);
    e.crypto.ciphertext_hash = e2eeHashBytes(ct);
    resign(e, sender_);
  }
  void resealInner(E2EEMessageEnvelope& e, const E2EEInnerPayload& inner) {
    reseal(e, e2eeInnerPayloadCanonical(inner).value(), e2eeInnerHeaderHash(inner).value());
  }
};

TEST_F(E2EETest, MailRoundTripToOneRecipientAndSenderCopy) {
  auto env = EncryptE2EEMail(input(sender_, {alice_.recipient()}));
  ASSERT_TRUE(env) << env.error().Message();
  const E2EEMessageEnvelope& e = *env;
  EXPECT_EQ(e.message_version, 2);
  EXPECT_EQ(e.envelope_type, "telvo.e2ee.message");
  EXPECT_EQ(e.kind, "mail");
  EXPECT_EQ(e.created_at, "2025-05-02T10:00:00Z");
  EXPECT_EQ(e.expires_at, "2025-05-02T10:05:00Z");
  EXPECT_EQ(e.signing_key_id, sender_.did);
  EXPECT_EQ(e.from, sender_.identity());
  EXPECT_FALSE(e.sender_encryption_key);  // the sender has an address
  EXPECT_EQ(e.routing.to, alice_.address);
  EXPECT_EQ(e.routing.to_did, alice_.did);
  EXPECT_EQ(e.routing.to_stable_id, alice_.stable_id);
  EXPECT_EQ(e.policy, (E2EEPolicy{true, false}));
  EXPECT_EQ(e.crypto.suite, kE2EESuite);
  ASSERT_EQ(e.key_wraps.size(), 2u);
  EXPECT_EQ(e.key_wraps[0].wrap_purpose, "delivery");
  EXPECT_EQ(e.recipients[0].wrap_id, e.key_wraps[0].wrap_id);
  EXPECT_EQ(e.key_wraps[1].wrap_purpose, "sender_copy");
  EXPECT_EQ(base::Base64Decode(e.ciphertext, base::Base64::kStdRaw)->size(),
            static_cast<size_t>(e.crypto.ciphertext_size));
  EXPECT_TRUE(VerifyE2EEMessageEnvelopeSignature(&e));

  for (const Party* p : {&alice_, &sender_}) {
    auto inner = decryptAs(*p, e);
    ASSERT_TRUE(inner) << inner.error().Message();
    EXPECT_EQ(inner->subject, "Subject");
    EXPECT_EQ(inner->body, "Body text");
    EXPECT_EQ(inner->kind, "mail");
    EXPECT_EQ(inner->from.team_id, "team:example.com");
    EXPECT_EQ(inner->from.encryption_key_id, "");
    ASSERT_EQ(inner->recipients.size(), 1u);
    EXPECT_EQ(inner->recipients[0].did, alice_.did);
  }

  // The wire form survives a trip through JSON text and still opens.
  auto parsed =
      E2EEMessageEnvelopeFromJSON(nlohmann::json::parse(E2EEMessageEnvelopeToJSON(e).dump()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, e);
  EXPECT_EQ(decryptAs(alice_, *parsed)->body, "Body text");
}

TEST_F(E2EETest, ChatToSeveralRecipientsFromASenderWithoutAddress) {
  E2EEMessageInput in = input(bob_, {alice_.recipient(), sender_.recipient(), carol_.recipient()});
  in.kind = "ignored";  // chat sets its own kind
  in.reply_to_message_id = " msg-0 ";
  in.delivery_origin = " https://origin ";
  auto env = EncryptE2EEChat(in);
  ASSERT_TRUE(env) << env.error().Message();
  const E2EEMessageEnvelope& e = *env;
  EXPECT_EQ(e.kind, "chat");
  EXPECT_EQ(e.reply_to_message_id, "msg-0");
  ASSERT_EQ(e.key_wraps.size(), 4u);
  EXPECT_EQ(e.key_wraps[3].wrap_purpose, "sender_copy");
  EXPECT_EQ(e.routing.to, alice_.address + "," + sender_.address + "," + carol_.address);
  EXPECT_EQ(e.routing.to_did, "");
  EXPECT_EQ(e.routing.delivery_origin, "https://origin");
  ASSERT_TRUE(e.sender_encryption_key);  // no address: the key travels with the message
  EXPECT_EQ(*e.sender_encryption_key, bob_.assertion);

  for (const Party* p : {&alice_, &sender_, &carol_, &bob_}) {
    auto inner = decryptAs(*p, e);
    ASSERT_TRUE(inner) << inner.error().Message();
    EXPECT_EQ(inner->subject, "");
    EXPECT_EQ(inner->body, "Body text");
    EXPECT_EQ(inner->reply_to_message_id, "msg-0");
  }

  // The recipients can answer Bob with the key his envelope carries.
  auto learned = E2EERecipientFromEnvelopeSender(&e, testsupport::At("2025-05-03T00:00:00Z"));
  ASSERT_TRUE(learned) << learned.error().Message();
  EXPECT_EQ(learned->did, bob_.did);
  EXPECT_EQ(learned->address, "");
  EXPECT_EQ(learned->encryption_key, bob_.assertion);
  auto reply = EncryptE2EEChat(input(alice_, {*learned}));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(decryptAs(bob_, *reply)->body, "Body text");
}

TEST_F(E2EETest, ExpiredEnvelopeStillOpensAndNonRecipientsDoNot) {
  E2EEMessageInput in = input(sender_, {alice_.recipient()});
  auto e = EncryptE2EEMail(in).value();
  EXPECT_LT(testsupport::At(e.expires_at), base::SystemNow());
  EXPECT_TRUE(decryptAs(alice_, e));
  EXPECT_EQ(decryptAs(carol_, e).error().Message(), "not a recipient");
}

TEST_F(E2EETest, EncryptionRefusals) {
  auto failing = [](size_t) -> base::Result<std::string> { return base::Fail("no entropy"); };
  auto zero_nonce = [](size_t n) -> base::Result<std::string> {
    if (n == 12) return std::string(12, '\0');
    return RandomBytes(n);
  };
  E2EERecipientKey no_key = alice_.recipient();
  no_key.encryption_key.reset();
  E2EERecipientKey blank_did = alice_.recipient();
  blank_did.did = " ";
  E2EERecipientKey wrong_owner = carol_.recipient();
  wrong_owner.did = alice_.did;
  EncryptionKeyAssertion expired = sender_.assertion;
  // Keys signed by their identity but of small order: the error names whose key it is.
  auto small_order = [](const Party& p, const std::string& hex) {
    E2EERecipientKey r = p.recipient();
    r.encryption_key =
        BuildEncryptionKeyAssertion(p.signing_key, p.did, p.stable_id, testsupport::HexBytes(hex),
                                    "", testing::AssertionTime())
            .value();
    return r;
  };
  E2EERecipientKey alice_order8 =
      small_order(alice_, "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  E2EERecipientKey bob_zero = small_order(bob_, std::string(64, '0'));
  // One-character values are assigned as std::string(" "), not " ", in this file's tables: GCC 12
  // at -O3 warns falsely (-Wrestrict) on assigning a one-character literal.
  using Mutate = std::function<void(E2EEMessageInput&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    std::string want;
  } cases[] = {
      {"kind case", [](auto& in) { in.kind = "Mail"; }, "unsupported E2E message kind \"Mail\""},
      {"message id", [](auto& in) { in.message_id = std::string(" "); }, "message_id is required"},
      {"conversation id", [](auto& in) { in.conversation_id = ""; }, "conversation_id is required"},
      {"signing key", [](auto& in) { in.sender_signing_key.clear(); },
       "sender signing key is required"},
      {"sender assertion", [](auto& in) { in.sender_encryption_key.reset(); },
       "sender encryption key is required"},
      {"no recipients", [](auto& in) { in.recipients.clear(); },
       "at least one delivery recipient is required"},
      {"sender did", [](auto& in) { in.sender_did = std::string(" "); },
       "sender did and encryption key id are required"},
      {"sender key id", [](auto& in) { in.sender_encryption_key->encryption_key_id = ""; },
       "sender did and encryption key id are required"},
      {"short signing key", [](auto& in) { in.sender_signing_key.resize(32); },
       "sender signing key must be 64 bytes, got 32"},
      {"signing key of another", [&](auto& in) { in.sender_signing_key = carol_.signing_key; },
       "sender signing key does not match sender did"},
      {"sender assertion expired at creation",
       [](auto& in) { in.created_at = testsupport::At("2025-08-01T00:00:00Z"); },
       "sender encryption key assertion: encryption key assertion is expired"},
      {"sender stable id differs", [](auto& in) { in.sender_stable_id = "did:vrel:other"; },
       "sender encryption key assertion: encryption key assertion identity_stable_id does not "
       "match did:vrel"},
      {"recipient without key", [&](auto& in) { in.recipients = {no_key}; },
       "recipient 0 encryption key is required"},
      {"recipient blank did", [&](auto& in) { in.recipients = {blank_did}; },
       "recipient 0 did and encryption key are required"},
      {"recipient key of another identity",
       [&](auto& in) {
         in.recipients = {alice_.recipient(), wrong_owner};
       },
       "recipient encryption key assertion 1: encryption key assertion identity_did does not "
       "match current did:key"},
      {"recipient key of order 8", [&](auto& in) { in.recipients = {alice_order8}; },
       "recipient example.com/alice has an unusable encryption key " +
           alice_order8.encryption_key->encryption_key_id +
           ": x25519: public key is a low order point: every agreement with it is zero"},
      {"recipient without address, all-zero key",
       [&](auto& in) {
         in.recipients = {alice_.recipient(), bob_zero};
       },
       "recipient " + bob_.did + " has an unusable encryption key " +
           bob_zero.encryption_key->encryption_key_id +
           ": x25519: public key is a low order point: every agreement with it is zero"},
      {"random source fails", [&](auto& in) { in.random = failing; },
       "generate content key: no entropy"},
      {"all-zero nonce", [&](auto& in) { in.random = zero_nonce; },
       "generated all-zero content nonce"},
  };
  for (const auto& c : cases) {
    E2EEMessageInput in = input(sender_, {alice_.recipient()});
    c.mutate(in);
    auto got = EncryptE2EEMessage(in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }

  E2EEMessageInput two = input(sender_, {alice_.recipient(), carol_.recipient()});
  EXPECT_EQ(EncryptE2EEMail(two).error().Message(),
            "E2E mail requires exactly one delivery recipient");
  E2EEMessageInput none = input(sender_, {});
  none.random = failing;
  EXPECT_EQ(EncryptE2EEChat(none).error().Message(),
            "E2E chat requires at least one delivery recipient");
}

TEST_F(E2EETest, KindsAndTimes) {
  E2EEMessageInput in = input(sender_, {alice_.recipient()});
  in.kind = " chat ";
  in.subject = "";
  EXPECT_EQ(EncryptE2EEMessage(in)->kind, "chat");
  in.kind = "";
  EXPECT_EQ(EncryptE2EEMessage(in)->kind, "mail");
  in.kind = "Chat";
  EXPECT_EQ(EncryptE2EEMessage(in).error().Message(), "unsupported E2E message kind \"Chat\"");

  // A zero creation time means now (the assertions are issued in the past, so "now" must lie in
  // their window; skip the check otherwise).
  if (base::SystemNow() < testsupport::At("2025-07-30T00:00:00Z")) {
    in.kind = "mail";
    in.created_at = base::SysTime{};
    auto e = EncryptE2EEMessage(in).value();
    EXPECT_LE(std::chrono::abs(testsupport::At(e.created_at) - base::SystemNow()), seconds(5));
  }
}

TEST_F(E2EETest, EachDecryptionCheckFailsAlone) {
  const E2EEMessageEnvelope good = EncryptE2EEMail(input(sender_, {alice_.recipient()})).value();
  const E2EEMessageEnvelope other_message = [&] {
    E2EEMessageInput in = input(sender_, {alice_.recipient()});
    in.message_id = "msg-2";
    return EncryptE2EEMail(in).value();
  }();
  const E2EEInnerPayload inner = decryptAs(alice_, good).value();
  Party mallory = MakeParty('m', "example.com/mallory");

  using Mutate = std::function<void(E2EEMessageEnvelope&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    std::string want;
    const Party* as = nullptr;  // default: Alice
  } cases[] = {
      {"version", [](auto& e) { e.message_version = 3; }, "unsupported e2ee envelope version"},
      {"type", [](auto& e) { e.envelope_type = "telvo.e2ee.Message"; },
       "unsupported e2ee envelope version"},
      {"no signing key id", [](auto& e) { e.signing_key_id = std::string(" "); },
       "missing e2ee envelope signature key"},
      {"signing key id of another", [&](auto& e) { e.signing_key_id = mallory.did; },
       "e2ee envelope signing key does not match sender did"},
      {"signature not base64", [](auto& e) { e.signature += "=="; },
       "decode e2ee envelope signature: "},
      {"signed by another key", [&](auto& e) { resign(e, mallory); },
       "invalid e2ee envelope signature"},
      {"flipped ciphertext byte, not re-signed",
       [](auto& e) { e.ciphertext[5] = e.ciphertext[5] == 'A' ? 'B' : 'A'; },
       "invalid e2ee envelope signature"},
      {"recipients reordered by a relay",
       [&](auto& e) { e.recipients.insert(e.recipients.begin(), carol_.ref()); },
       "invalid e2ee envelope signature"},
      {"sender did not a did:key",
       [&](auto& e) {
         e.from.did = "did:web:x";
         e.signing_key_id = "did:web:x";
       },
       "extract e2ee sender did:key: "},
      {"ciphertext not base64",
       [&](auto& e) {
         e.ciphertext += "=";
         resign(e, sender_);
       },
       "decode ciphertext: "},
      {"wrong ciphertext hash",
       [&](auto& e) {
         e.crypto.ciphertext_hash = e2eeHashBytes("other");
         resign(e, sender_);
       },
       "ciphertext hash mismatch"},
      {"wrong ciphertext size",
       [&](auto& e) {
         e.crypto.ciphertext_size += 1;
         resign(e, sender_);
       },
       "ciphertext size mismatch"},
      {"key wraps changed after hashing",
       [&](auto& e) {
         e.key_wraps[0].wrapped_cek = e.key_wraps[1].wrapped_cek;
         resign(e, sender_);
       },
       "key_wraps hash mismatch"},
      {"not a recipient", nullptr, "not a recipient", &carol_},
      {"swapped wrap from another message",
       [&](auto& e) {
         e.key_wraps[0] = other_message.key_wraps[0];
         e.recipients[0].wrap_id = e.key_wraps[0].wrap_id;
         rehashWraps(e);
         resign(e, sender_);
       },
       "key wrap binding mismatch"},
      {"sender impersonated and re-signed",
       [&](auto& e) {
         e.from.did = mallory.did;
         e.signing_key_id = mallory.did;
         resign(e, mallory);
       },
       "key wrap binding mismatch"},
      {"wrap algorithm",
       [&](auto& e) {
         e.key_wraps[0].algorithm = "hpke-base-x25519-hkdf-sha256-aes128gcm";
         rehashWraps(e);
         resign(e, sender_);
       },
       "unsupported key wrap algorithm"},
      {"content nonce not base64",
       [&](auto& e) {
         e.crypto.content_nonce = std::string("*");
         resign(e, sender_);
       },
       "decode content nonce: "},
      {"flipped ciphertext byte, hashed and re-signed",
       [&](auto& e) {
         std::string ct = base::Base64Decode(e.ciphertext, base::Base64::kStdRaw).value();
         ct[3] ^= 0x01;
         e.ciphertext = b64(ct);
         e.crypto.ciphertext_hash = e2eeHashBytes(ct);
         resign(e, sender_);
       },
       "decrypt content: "},
      {"routing hint changed and re-signed",
       [&](auto& e) {
         e.routing.delivery_origin = "https://elsewhere";
         resign(e, sender_);
       },
       "decrypt content: "},
      {"expiry changed and re-signed",
       [&](auto& e) {
         e.expires_at = "2030-01-01T00:00:00Z";
         resign(e, sender_);
       },
       "decrypt content: "},
      {"recipient wrap id changed and re-signed",
       [&](auto& e) {
         e.recipients[0].wrap_id = e2eeHashBytes("x");
         resign(e, sender_);
       },
       "decrypt content: "},
      {"plaintext not JSON", [&](auto& e) { reseal(e, "not json", good.crypto.inner_header_hash); },
       "decode inner payload: "},
      {"inner header hash",
       [&](auto& e) { reseal(e, e2eeInnerPayloadCanonical(inner).value(), e2eeHashBytes("x")); },
       "inner header hash mismatch"},
      {"inner message id",
       [&](auto& e) {
         E2EEInnerPayload p = inner;
         p.message_id = "msg-9";
         resealInner(e, p);
       },
       "inner header does not match outer envelope"},
      {"inner version",
       [&](auto& e) {
         E2EEInnerPayload p = inner;
         p.inner_version = 1;
         resealInner(e, p);
       },
       "inner header does not match outer envelope"},
      {"inner sender team id",
       [&](auto& e) {
         E2EEInnerPayload p = inner;
         p.from.team_id = "team:other.org";
         resealInner(e, p);
       },
       "inner sender does not match outer envelope"},
      {"inner recipients count",
       [&](auto& e) {
         E2EEInnerPayload p = inner;
         p.recipients.push_back(p.recipients[0]);
         resealInner(e, p);
       },
       "inner recipients do not match outer envelope"},
      {"inner recipient differs",
       [&](auto& e) {
         E2EEInnerPayload p = inner;
         p.recipients[0].address = carol_.address;
         resealInner(e, p);
       },
       "inner recipients do not match outer envelope"},
  };
  for (const auto& c : cases) {
    E2EEMessageEnvelope e = good;
    if (c.mutate) c.mutate(e);
    auto got = decryptAs(c.as ? *c.as : alice_, e);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(c.want))
        << c.name << ": " << got.error().Message();
  }

  // The reseal helper itself produces envelopes that open.
  E2EEMessageEnvelope same = good;
  resealInner(same, inner);
  EXPECT_TRUE(decryptAs(alice_, same)) << "reseal of an unchanged payload";

  EXPECT_EQ(DecryptE2EEMessage(nullptr, "", "", "", "", "k").error().Message(),
            "missing e2ee envelope");
  EXPECT_EQ(DecryptE2EEMessage(&good, alice_.address, alice_.did, alice_.stable_id, "", "")
                .error()
                .Message(),
            "missing local encryption private key");
  // The right key id with another private key.
  auto wrong_key = DecryptE2EEMessage(&good, alice_.address, alice_.did, alice_.stable_id,
                                      alice_.assertion.encryption_key_id, carol_.enc.private_key);
  EXPECT_TRUE(wrong_key.error().Message().starts_with("open key wrap: "))
      << wrong_key.error().Message();
}

// Bodies of every form come back byte for byte, however the sender wrote the inner payload:
// escapes, non-ASCII text, characters the writer escapes as \u, and the payload forms another
// writer could produce (spacing, \u escapes, an escaped key, a repeated key).
TEST_F(E2EETest, InnerPayloadReadsTheSameInEveryForm) {
  struct Sent {
    const char* name;
    std::string body;
    std::string want;
  } sent[] = {
      {"empty", "", ""},
      {"escapes", "line\none\ttab \"quoted\" back\\slash /slash\r\n",
       "line\none\ttab \"quoted\" back\\slash /slash\r\n"},
      {"non-ASCII", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
      {"control and separators", "\x01\x1f \xe2\x80\xa8\xe2\x80\xa9",
       "\x01\x1f \xe2\x80\xa8\xe2\x80\xa9"},
      {"invalid UTF-8 becomes U+FFFD",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"long", std::string(70000, 'x') + "\n\"end\"", std::string(70000, 'x') + "\n\"end\""},
  };
  for (const Sent& c : sent) {
    SCOPED_TRACE(c.name);
    E2EEMessageInput in = input(sender_, {alice_.recipient()});
    in.body = c.body;
    auto e = EncryptE2EEMail(in);
    ASSERT_TRUE(e) << e.error().Message();
    auto inner = decryptAs(alice_, *e);
    ASSERT_TRUE(inner) << inner.error().Message();
    EXPECT_EQ(inner->body, c.want);
    EXPECT_EQ(inner->subject, "Subject");
  }

  // Escapes and non-ASCII text at every place in an eight- and a sixteen-byte block.
  const std::string specials = "\"\\\n\x1f\x7f\xc3\xa9\xe2\x80\xa9/";
  const std::string plain = "abcdefghijklmnopqrstuvwxyz01234";
  for (size_t at = 0; at <= 17; ++at) {
    E2EEMessageInput in = input(sender_, {alice_.recipient()});
    in.body = plain.substr(0, at) + specials + plain.substr(at) + specials;
    auto e = EncryptE2EEMail(in);
    ASSERT_TRUE(e) << e.error().Message();
    auto inner = decryptAs(alice_, *e);
    ASSERT_TRUE(inner) << inner.error().Message();
    EXPECT_EQ(inner->body, in.body) << at;
  }

  // Payloads as another writer may send them: the body member replaced in the canonical text.
  const E2EEMessageEnvelope good = EncryptE2EEMail(input(sender_, {alice_.recipient()})).value();
  const E2EEInnerPayload inner = decryptAs(alice_, good).value();
  const std::string canonical = e2eeInnerPayloadCanonical(inner).value();
  const std::string member = R"("body":"Body text")";
  ASSERT_NE(canonical.find(member), std::string::npos) << canonical;
  struct Written {
    const char* name;
    std::string body_member;
    std::string want_body;   // when it opens
    std::string want_error;  // prefix, when it does not
  } written[] = {
      {"spaced", R"( "body" :  "Body text" )", "Body text", ""},
      {"\\u escapes", R"("body":"B\u006fdy \ud83d\ude00 \/")", "Body \xf0\x9f\x98\x80 /", ""},
      {"escaped key", R"("b\u006fdy":"Body text")", "Body text", ""},
      {"repeated key, the last counts", R"("body":"first","body":"second")", "second", ""},
      {"raw control character", "\"body\":\"a\x01z\"", "", "decode inner payload: "},
      {"lone surrogate", R"("body":"\ud83d")", "", "decode inner payload: "},
      {"not a string", R"("body":7)", "", "decode inner payload: "},
      {"unknown escape", R"("body":"\q")", "", "decode inner payload: "},
  };
  for (const Written& c : written) {
    SCOPED_TRACE(c.name);
    std::string plaintext = canonical;
    plaintext.replace(plaintext.find(member), member.size(), c.body_member);
    E2EEMessageEnvelope e = good;
    reseal(e, plaintext, good.crypto.inner_header_hash);
    auto got = decryptAs(alice_, e);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->body, c.want_body);
      EXPECT_EQ(got->message_id, inner.message_id);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << got.error().Message();
    }
  }
}

TEST_F(E2EETest, DecryptWithClientIdentity) {
  auto e = EncryptE2EEMail(input(sender_, {alice_.recipient()})).value();
  E2EELocalIdentity client{alice_.address,         alice_.did, "", alice_.assertion,
                           alice_.enc.private_key, {}};
  // The stable id comes from the client's own assertion.
  EXPECT_EQ(DecryptE2EEEnvelope(&client, &e)->body, "Body text");
  client.encryption_key.reset();  // key id from the private key; stable id now missing
  EXPECT_EQ(DecryptE2EEEnvelope(&client, &e).error().Message(), "not a recipient");
  client.stable_id = alice_.stable_id;
  EXPECT_EQ(DecryptE2EEEnvelope(&client, &e)->body, "Body text");
  client.private_key.clear();
  EXPECT_EQ(DecryptE2EEEnvelope(&client, &e).error().Message(),
            "encrypted message requires local encryption private key; restore "
            ".vrel/encryption-keys or run `vrel id encryption-key setup` for future messages");
  EXPECT_EQ(DecryptE2EEEnvelope(nullptr, &e).error().Message(), "missing client");
}

// After a rotation the envelope names the earlier key: it opens with that key while the client
// keeps it, and otherwise the failure names the key it needs.
TEST_F(E2EETest, DecryptWithAnEarlierKeyAfterRotation) {
  auto e = EncryptE2EEMail(input(sender_, {alice_.recipient()})).value();
  X25519Keypair next = X25519KeypairFromPrivate(std::string(32, 'n')).value();
  EncryptionKeyAssertion rotated =
      BuildEncryptionKeyAssertion(alice_.signing_key, alice_.did, alice_.stable_id, next.public_key,
                                  alice_.assertion.encryption_key_id, testing::AssertionTime())
          .value();
  const std::string old_id = alice_.assertion.encryption_key_id;
  ASSERT_NE(rotated.encryption_key_id, old_id);

  E2EELocalIdentity client{alice_.address, alice_.did,       alice_.stable_id,
                           rotated,        next.private_key, {}};
  auto missing = DecryptE2EEEnvelope(&client, &e);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "message is encrypted to encryption key " + old_id +
                ", which this directory does not hold; restore that key into "
                ".vrel/encryption-keys and .vrel/encryption.yaml from a backup to read it");

  // An unrelated archived key changes nothing; the matching one opens the message.
  X25519Keypair other = X25519KeypairFromPrivate(std::string(32, 'o')).value();
  std::string other_id = ComputeEncryptionKeyID(other.public_key).value();
  client.previous_keys = {{other_id, other.private_key, alice_.did}};
  EXPECT_FALSE(DecryptE2EEEnvelope(&client, &e));
  client.previous_keys.push_back({old_id, alice_.enc.private_key, alice_.did});
  auto opened = DecryptE2EEEnvelope(&client, &e);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->body, "Body text");

  // Archived keys alone still read old mail; a message for someone else stays closed.
  client.private_key.clear();
  EXPECT_EQ(DecryptE2EEEnvelope(&client, &e)->body, "Body text");
  auto for_carol = EncryptE2EEMail(input(sender_, {carol_.recipient()})).value();
  EXPECT_EQ(DecryptE2EEEnvelope(&client, &for_carol).error().Message(), "not a recipient");

  // A wrong archived key under the right id is no way around the checks.
  client.previous_keys = {{old_id, other.private_key, alice_.did}};
  EXPECT_FALSE(DecryptE2EEEnvelope(&client, &e));
}

// After the signing key rotated, the identity's did:key is new while the messages sent before
// name the earlier one: each key opens them under the did:key its own assertion bound, whether
// it is still the active key or archived, and a did:key that is neither stays closed.
TEST_F(E2EETest, DecryptAfterASigningKeyRotation) {
  auto e = EncryptE2EEMail(input(sender_, {alice_.recipient()})).value();
  const std::string new_did = carol_.did;  // any other did:key stands for the rotated one
  const std::string old_id = alice_.assertion.encryption_key_id;

  // The active key still bound to the earlier did:key (not yet re-bound).
  E2EELocalIdentity client{alice_.address,         new_did, alice_.stable_id, alice_.assertion,
                           alice_.enc.private_key, {}};
  auto opened = DecryptE2EEEnvelope(&client, &e);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->body, "Body text");

  // A new key bound to the new did:key is active; the earlier one is archived.
  X25519Keypair next = X25519KeypairFromPrivate(std::string(32, 'n')).value();
  client.encryption_key =
      BuildEncryptionKeyAssertion(carol_.signing_key, new_did, alice_.stable_id, next.public_key,
                                  old_id, testing::AssertionTime())
          .value();
  client.private_key = next.private_key;
  client.previous_keys = {{old_id, alice_.enc.private_key, alice_.did}};
  opened = DecryptE2EEEnvelope(&client, &e);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->body, "Body text");

  // The archived key's assertion naming a did:key the wrap does not: nothing opens.
  client.previous_keys = {{old_id, alice_.enc.private_key, bob_.did}};
  EXPECT_FALSE(DecryptE2EEEnvelope(&client, &e));
  client.previous_keys = {{old_id, alice_.enc.private_key, ""}};
  EXPECT_FALSE(DecryptE2EEEnvelope(&client, &e));
}

TEST_F(E2EETest, LearningASenderKeyRefusals) {
  auto from_bob = EncryptE2EEChat(input(bob_, {alice_.recipient()})).value();
  auto from_sender = EncryptE2EEMail(input(sender_, {alice_.recipient()})).value();
  const base::SysTime now = testsupport::At("2025-05-03T00:00:00Z");
  using Mutate = std::function<void(E2EEMessageEnvelope&)>;
  struct Case {
    const char* name;
    const E2EEMessageEnvelope* base;
    Mutate mutate;
    std::string want;
    base::SysTime when;
  } cases[] = {
      {"sender with address carries no assertion", &from_sender, nullptr,
       "encrypted conversation does not include the sender E2E key assertion; ask the sender to "
       "upgrade vrel/Qo/channel, or explicitly send a server-readable upgrade note with "
       "--plaintext",
       now},
      {"blank sender did", &from_bob, [](auto& e) { e.from.did = std::string(" "); },
       "encrypted envelope sender did is missing", now},
      {"key id differs", &from_bob, [](auto& e) { e.from.encryption_key_id = "sha256:x"; },
       "sender encryption key assertion id does not match envelope sender key id", now},
      {"assertion for another did", &from_bob, [&](auto& e) { e.from.did = carol_.did; },
       "encryption key assertion identity_did does not match current did:key", now},
      {"assertion expired", &from_bob, nullptr, "encryption key assertion is expired",
       testsupport::At("2026-01-01T00:00:00Z")},
  };
  for (const auto& c : cases) {
    E2EEMessageEnvelope e = *c.base;
    if (c.mutate) c.mutate(e);
    auto got = E2EERecipientFromEnvelopeSender(&e, c.when);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(E2EERecipientFromEnvelopeSender(nullptr, now).error().Message(),
            "missing e2ee envelope");
}

// Copies of one wrap, signed by the sender, read as the one wrap: the same body when it opens,
// the same reason when it does not, whatever else the envelope holds.
TEST_F(E2EETest, CopiesOfAWrapReadAsOne) {
  const auto base =
      EncryptE2EEChat(input(sender_, {alice_.recipient(), carol_.recipient()})).value();
  E2EELocalIdentity client{alice_.address,         alice_.did, alice_.stable_id, alice_.assertion,
                           alice_.enc.private_key, {}};
  const E2EEInnerPayload inner = decryptAs(alice_, base).value();
  auto withCopies = [&](size_t copies, const std::function<void(E2EEKeyWrap&)>& spoil) {
    E2EEMessageEnvelope e = base;
    spoil(e.key_wraps[0]);
    std::vector<E2EEKeyWrap> wraps(copies, e.key_wraps[0]);
    wraps.insert(wraps.end(), e.key_wraps.begin() + 1, e.key_wraps.end());
    e.key_wraps = std::move(wraps);
    rehashWraps(e);
    resealInner(e, inner);  // the wraps are part of what the content is sealed with
    return e;
  };
  struct Case {
    std::string name;
    std::function<void(E2EEKeyWrap&)> spoil;
    std::string want;  // "" opens
  };
  const std::vector<Case> cases = {
      {"as sent", [](E2EEKeyWrap&) {}, ""},
      {"wrapped key spoiled", [](E2EEKeyWrap& w) { w.wrapped_cek = b64(std::string(48, 'x')); },
       "open key wrap"},
      {"wrapped key not base64", [](E2EEKeyWrap& w) { w.wrapped_cek = "***"; },
       "decode wrapped content key"},
      {"bound to another message", [](E2EEKeyWrap& w) { w.wrap_id = "sha256:x"; },
       "key wrap binding mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const E2EEMessageEnvelope single = withCopies(1, c.spoil);
    const E2EEMessageEnvelope copied = withCopies(2000, c.spoil);
    auto one = DecryptE2EEEnvelope(&client, &single);
    auto many = DecryptE2EEEnvelope(&client, &copied);
    if (c.want.empty()) {
      ASSERT_TRUE(one) << one.error().Message();
      ASSERT_TRUE(many) << many.error().Message();
      EXPECT_EQ(many->body, "Body text");
      continue;
    }
    ASSERT_FALSE(one);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().Message(), one.error().Message());
    EXPECT_NE(one.error().Message().find(c.want), std::string::npos) << one.error().Message();
  }
  // The envelope's own checks still hold over every copy.
  E2EEMessageEnvelope unsigned_copy = withCopies(2000, [](E2EEKeyWrap&) {});
  unsigned_copy.key_wraps.push_back(unsigned_copy.key_wraps[0]);
  EXPECT_EQ(DecryptE2EEEnvelope(&client, &unsigned_copy).error().Message(),
            "invalid e2ee envelope signature");
  rehashWraps(unsigned_copy);
  EXPECT_EQ(DecryptE2EEEnvelope(&client, &unsigned_copy).error().Message(),
            "invalid e2ee envelope signature");
  E2EEMessageEnvelope unhashed = withCopies(2000, [](E2EEKeyWrap&) {});
  unhashed.key_wraps.pop_back();
  resign(unhashed, sender_);
  EXPECT_EQ(DecryptE2EEEnvelope(&client, &unhashed).error().Message(), "key_wraps hash mismatch");
}

}  // namespace
}  // namespace vrelid
