/*
 * Pins the exact text of the JSON forms of an encrypted message envelope, because a hash or
 * signature over them holds only while both ends build the same bytes. The canonical forms sort
 * their keys, trim chosen members and leave out blank optional ones, while the wire form keeps
 * members as stored. The fixtures put blanks around some members so that the two sets of rules
 * give different text. Longer forms are derived from shorter ones by inserting the extra members
 * at their sorted place, and the wire tests parse text back into equal values. A changed golden
 * string means a peer still using the old rules would compute different bytes.
 */
#include "vrelid/e2ee/e2ee_envelope.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "vrelid/encoding/canonical_json.h"

namespace vrelid {
namespace {

using nlohmann::json;

// For values that are expected to canonicalize; the refusal path goes through e2eeHashCanonical in
// HashNotation.
std::string canonical(const json& j) { return CanonicalJSONValue(j).value(); }

// An assertion with blanks around texts signed trimmed, a blank stable id and an empty custody
// (both left out of the signed form).
EncryptionKeyAssertion fixtureAssertion() {
  EncryptionKeyAssertion a;
  a.operation = " publish_encryption_key ";
  a.version = "telvo-e2ee-key-v1";
  a.identity_did = "did:key:zS";
  a.identity_stable_id = " ";
  a.custody = "";
  a.encryption_key_id = "sha256:K";
  a.encryption_public_key = "P";
  a.algorithm = "x25519";
  a.created_at = "t0";
  a.not_before = "t0";
  a.expires_at = "t1";
  a.previous_encryption_key_id = " sha256:Old ";
  a.signature = " S ";
  return a;
}

// An envelope whose members carry surrounding blanks where that tells the inclusion rules apart.
E2EEMessageEnvelope fixtureEnvelope() {
  E2EEMessageEnvelope e;
  e.message_version = 2;
  e.envelope_type = "telvo.e2ee.message";
  e.kind = "mail";
  // These blanks survive in the canonical envelope, where the id is taken as stored, but the inner
  // payload form trims its own message id. The goldens below pin both behaviours.
  e.message_id = " m1 ";
  e.conversation_id = "c1";
  // Blank but not empty. The canonical form tests for blankness and drops it; the wire form tests
  // for emptiness and keeps the three spaces.
  e.reply_to_message_id = "   ";
  e.created_at = "2025-01-01T00:00:00Z";
  e.expires_at = "2025-01-01T00:05:00Z";
  // Positional: address, did, stable id, team id, encryption key id. The empty stable id must
  // leave no key behind in either form.
  e.from = {" a/b ", "did:key:zS", "", "t:d", "sha256:K"};
  // Same order as `from`, with the wrap id as a sixth member. Its blanks are trimmed in the
  // canonical form and kept on the wire.
  e.recipients = {{"x/y", "did:key:zR", "", "", "sha256:R", " sha256:W "}};
  e.policy = {true, false};
  // Positional: suite, content nonce, ciphertext hash, ciphertext size, inner header hash, key
  // wraps hash. Reordering the struct's members would silently shift these strings, which the
  // goldens would then show.
  e.crypto = {"S", "N", " sha256:H ", 18, "sha256:I", "sha256:J"};
  E2EEKeyWrap w;
  w.wrap_id = "sha256:W";
  w.recipient_did = " did:key:zR ";
  w.recipient_encryption_key_id = "sha256:R";
  w.sender_encryption_key_id = "sha256:K";
  w.sender_did = "did:key:zS";
  w.wrap_purpose = "delivery";
  w.algorithm = "A";
  w.encapsulated_key = "E";
  w.wrapped_cek = "C";
  e.key_wraps = {w};
  e.ciphertext = "CT";
  e.signature = " SIG ";
  e.signing_key_id = "did:key:zS";
  return e;
}

TEST(E2EEEnvelopeTest, HashNotation) {
  EXPECT_EQ(e2eeHashBytes("abc"), "sha256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
  // The length does not depend on the input: 7 characters of "sha256:" plus 43 of unpadded base64
  // for a 32-byte digest make 50. Standard padding would make it 51.
  EXPECT_EQ(e2eeHashBytes("").size(), 50u);
  // The first argument is a label for error messages and does not enter the hash: an empty array
  // hashes as the two bytes "[]".
  EXPECT_EQ(e2eeHashCanonical("key_wraps", json::array()).value(), e2eeHashBytes("[]"));
  // JSON has no NaN, so canonicalizing must fail instead of hashing some substitute text. The
  // rfind at position 0 is a prefix test, leaving the detail after the label open.
  EXPECT_EQ(e2eeHashCanonical("inner_header", json(std::nan("")))
                .error()
                .Message()
                .rfind("canonicalize inner_header: ", 0),
            0u);
}

// The three flags add members to one base form. With all false, the signature, ciphertext and
// ciphertext hash are absent; the last two flags together bring in the ciphertext and its hash,
// and the first brings in the signature. The three expected strings are built on each other so
// that nothing else may differ between the forms.
TEST(E2EEEnvelopeTest, CanonicalEnvelopeFormsGolden) {
  E2EEMessageEnvelope e = fixtureEnvelope();
  // Shows the inclusion rules at once: the blank reply-to id and the empty stable ids have no key,
  // while an empty routing object stays as {}. The wrap's recipient did and the sender's address
  // are trimmed, but the message id keeps its blanks.
  const std::string aad =
      R"({"conversation_id":"c1","created_at":"2025-01-01T00:00:00Z",)"
      R"("crypto":{"ciphertext_size":18,"content_nonce":"N","inner_header_hash":"sha256:I",)"
      R"("key_wraps_hash":"sha256:J","suite":"S"},"envelope_type":"telvo.e2ee.message",)"
      R"("expires_at":"2025-01-01T00:05:00Z","from":{"address":"a/b","did":"did:key:zS",)"
      R"("encryption_key_id":"sha256:K","team_id":"t:d"},"key_wraps":[{"algorithm":"A",)"
      R"("encapsulated_key":"E","recipient_did":"did:key:zR",)"
      R"("recipient_encryption_key_id":"sha256:R","sender_did":"did:key:zS",)"
      R"("sender_encryption_key_id":"sha256:K","wrap_id":"sha256:W","wrap_purpose":"delivery",)"
      R"("wrapped_cek":"C"}],"kind":"mail","message_id":" m1 ","message_version":2,)"
      R"("policy":{"legacy_plaintext_allowed":false,"requires_e2ee":true},)"
      R"("recipients":[{"address":"x/y","did":"did:key:zR","encryption_key_id":"sha256:R",)"
      R"("wrap_id":"sha256:W"}],"routing":{},"signing_key_id":"did:key:zS"})";
  EXPECT_EQ(e2eeEnvelopeCanonical(e, false, false, false).value(), aad);

  std::string signed_form = e2eeEnvelopeCanonical(e, false, true, true).value();
  std::string want_signed = aad;
  // Each insertion goes before the key that follows it in sorted order: "ciphertext" comes before
  // "conversation_id" as "ci" sorts before "co".
  want_signed.replace(want_signed.find(R"("conversation_id")"), 0, R"("ciphertext":"CT",)");
  // Within crypto, "ciphertext_hash" sorts directly before "ciphertext_size". The fixture's hash
  // has blanks around it, so this also pins the trimming.
  want_signed.replace(want_signed.find(R"("ciphertext_size")"), 0,
                      R"("ciphertext_hash":"sha256:H",)");
  EXPECT_EQ(signed_form, want_signed);

  std::string want_full = want_signed;
  // "signature" sorts just before "signing_key_id", as "signa" comes before "signi". The signature
  // is trimmed here too, from " SIG " to "SIG".
  want_full.replace(want_full.find(R"("signing_key_id")"), 0, R"("signature":"SIG",)");
  EXPECT_EQ(e2eeEnvelopeCanonical(e, true, true, true).value(), want_full);

  // A reply-to id with blanks around it enters trimmed; the wire form keeps it as stored.
  e.reply_to_message_id = " r1 ";
  EXPECT_NE(
      e2eeEnvelopeCanonical(e, false, false, false).value().find(R"("reply_to_message_id":"r1")"),
      std::string::npos);
  EXPECT_EQ(E2EEMessageEnvelopeToJSON(e)["reply_to_message_id"], " r1 ");
}

TEST(E2EEEnvelopeTest, EmbeddedAssertionForm) {
  E2EEMessageEnvelope e = fixtureEnvelope();
  EncryptionKeyAssertion a = fixtureAssertion();
  EXPECT_EQ(canonical(e2eeEncryptionKeyAssertionJSONValue(a)),
            R"({"algorithm":"x25519","created_at":"t0","encryption_key_id":"sha256:K",)"
            R"("encryption_public_key":"P","expires_at":"t1","identity_did":"did:key:zS",)"
            R"("not_before":"t0","operation":"publish_encryption_key",)"
            R"("previous_encryption_key_id":"sha256:Old","signature":"S",)"
            R"("version":"telvo-e2ee-key-v1"})");
  e.sender_encryption_key = a;
  // The assertion belongs to the base form, with all three flags false, so a sender that adds or
  // drops it changes all the forms built on that one.
  EXPECT_TRUE(e2eeEnvelopeMap(e, false, false, false).contains("sender_encryption_key"));
  e.sender_encryption_key.reset();
  // An unset optional leaves no key at all, not a null, which would give other canonical bytes.
  EXPECT_FALSE(e2eeEnvelopeMap(e, false, false, false).contains("sender_encryption_key"));
}

// The signed form with every kind of member present: the embedded assertion, routing hints and
// a wrap naming its recipient by stable id, blanks around the members signed trimmed.
TEST(E2EEEnvelopeTest, SignedFormWithEveryMember) {
  E2EEMessageEnvelope e = fixtureEnvelope();
  // Positional: to, to did, to stable id, delivery origin, observed inbound mode. The two empty
  // members must not appear, and the blanks around the other values are trimmed.
  e.routing = {" x/y ", "did:key:zR", "", "", " open "};
  e.key_wraps[0].recipient_stable_id = " did:vrel:R ";
  // Blank, so the wrap gets no sender_stable_id key, while the recipient's stable id set above
  // appears trimmed.
  e.key_wraps[0].sender_stable_id = " ";
  EncryptionKeyAssertion a = fixtureAssertion();
  e.sender_encryption_key = a;
  const std::string want =
      R"({"ciphertext":"CT","conversation_id":"c1","created_at":"2025-01-01T00:00:00Z",)"
      R"("crypto":{"ciphertext_hash":"sha256:H","ciphertext_size":18,"content_nonce":"N",)"
      R"("inner_header_hash":"sha256:I","key_wraps_hash":"sha256:J","suite":"S"},)"
      R"("envelope_type":"telvo.e2ee.message","expires_at":"2025-01-01T00:05:00Z",)"
      R"("from":{"address":"a/b","did":"did:key:zS","encryption_key_id":"sha256:K",)"
      R"("team_id":"t:d"},"key_wraps":[{"algorithm":"A","encapsulated_key":"E",)"
      R"("recipient_did":"did:key:zR","recipient_encryption_key_id":"sha256:R",)"
      R"("recipient_stable_id":"did:vrel:R","sender_did":"did:key:zS",)"
      R"("sender_encryption_key_id":"sha256:K","wrap_id":"sha256:W","wrap_purpose":"delivery",)"
      R"("wrapped_cek":"C"}],"kind":"mail","message_id":" m1 ","message_version":2,)"
      R"("policy":{"legacy_plaintext_allowed":false,"requires_e2ee":true},)"
      R"("recipients":[{"address":"x/y","did":"did:key:zR","encryption_key_id":"sha256:R",)"
      R"("wrap_id":"sha256:W"}],)"
      R"("routing":{"sender_observed_inbound_mode":"open","to":"x/y","to_did":"did:key:zR"},)"
      R"("sender_encryption_key":{"algorithm":"x25519","created_at":"t0",)"
      R"("encryption_key_id":"sha256:K","encryption_public_key":"P","expires_at":"t1",)"
      R"("identity_did":"did:key:zS","not_before":"t0","operation":"publish_encryption_key",)"
      R"("previous_encryption_key_id":"sha256:Old","signature":"S",)"
      R"("version":"telvo-e2ee-key-v1"},"signing_key_id":"did:key:zS"})";
  EXPECT_EQ(e2eeEnvelopeCanonical(e, false, true, true).value(), want);
  // The encryptor's way of building it around a ciphertext in place gives the same bytes.
  EXPECT_EQ(std::string(kE2EESignedFormHead) + e.ciphertext + e2eeSignedFormTail(e), want);
  // A ciphertext that is not base64 is escaped like any text.
  e.ciphertext = "C\"T\n";
  // The ciphertext holds a real quote and a real newline, while the raw string expects the
  // two-character escapes \" and \n. Such text must go through e2eeEnvelopeCanonical, as the
  // head-and-tail way would insert it unescaped.
  EXPECT_TRUE(e2eeEnvelopeCanonical(e, false, true, true)
                  .value()
                  .starts_with(R"({"ciphertext":"C\"T\n","conversation_id")"));
}

TEST(E2EEEnvelopeTest, InnerPayloadForms) {
  E2EEInnerPayload p;
  p.inner_version = 2;
  p.kind = "mail";
  p.message_id = " m1 ";
  p.conversation_id = "c1";
  p.created_at = "2025-01-01T00:00:00Z";
  // The encryption key id is set to show that the inner form omits it: the header below names
  // parties by address, did, stable id and team id only. The blanks around the team id are
  // trimmed.
  p.from = {"a/b", "did:key:zS", "", " t:d ", "sha256:K"};
  p.recipients = {{"", "did:key:zR", "did:vrel:R", "", "sha256:R"}};
  p.reply_to_message_id = " ";
  p.subject = "";
  p.body = " hi ";
  const std::string header =
      R"({"conversation_id":"c1","created_at":"2025-01-01T00:00:00Z",)"
      R"("from":{"address":"a/b","did":"did:key:zS","team_id":"t:d"},"inner_version":2,)"
      R"("kind":"mail","message_id":"m1","recipients":[{"did":"did:key:zR",)"
      R"("stable_id":"did:vrel:R"}]})";
  // With the first argument false the map is the header alone, without body or subject. The
  // message id is trimmed to "m1" here, unlike in the envelope form, and the blank reply-to id is
  // dropped.
  EXPECT_EQ(canonical(e2eeInnerPayloadMap(false, p)), header);
  // The header hash is taken over that same text, so a change to the body or subject does not
  // alter it.
  EXPECT_EQ(e2eeInnerHeaderHash(p).value(), e2eeHashBytes(header));
  // Mail: the full form has the subject even when empty, and the body as stored.
  EXPECT_EQ(e2eeInnerPayloadCanonical(p).value(),
            R"({"body":" hi ",)" + header.substr(1, header.size() - 2) + R"(,"subject":""})");

  // The wire form keeps every member as stored.
  auto back = E2EEInnerPayloadFromJSON(json::parse(E2EEInnerPayloadToJSON(p).dump()));
  ASSERT_TRUE(back) << back.error().Message();
  // Equality covers what the canonical form drops or trims, such as the key ids and the blanks
  // around the message id, so the wire text loses nothing.
  EXPECT_EQ(*back, p);

  // Chat never has a subject key.
  p.kind = "chat";
  p.subject = "ignored";
  std::string chat = e2eeInnerPayloadCanonical(p).value();
  // Searching for the bare word rather than the quoted key would also catch the word inside a
  // value; the subject set above must have no trace in the chat form.
  EXPECT_EQ(chat.find("subject"), std::string::npos);
  EXPECT_NE(chat.find(R"("body":" hi ")"), std::string::npos);
  EXPECT_EQ(canonical(e2eeInnerPayloadMap(false, p)).find("body"), std::string::npos);
}

TEST(E2EEEnvelopeTest, RoutingHelpers) {
  std::vector<E2EERecipientRef> three = {{" a/one ", "", "", "", "", ""},
                                         {"", " did:key:z2 ", "", "", "", ""},
                                         {" ", "", "", "", "", ""}};
  // Each recipient gives one trimmed name, joined by commas. The third has only blanks and is
  // skipped, so the result has no trailing comma.
  EXPECT_EQ(e2eeRoutingTo(three), "a/one,did:key:z2");
  std::vector<E2EERecipientRef> stable_first = {{"", "did:key:z1", "did:vrel:1", "", "", ""}};
  // With both a stable id and a did present, the stable id is the name used.
  EXPECT_EQ(e2eeRoutingTo(stable_first), "did:vrel:1");
  EXPECT_EQ(e2eeSingleRecipientField(stable_first, "did"), "did:key:z1");
  EXPECT_EQ(e2eeSingleRecipientField(stable_first, "stable_id"), "did:vrel:1");
  EXPECT_EQ(e2eeSingleRecipientField(stable_first, "address"), "");
  // More than one recipient gives an empty string, even though one of the three does have a did.
  EXPECT_EQ(e2eeSingleRecipientField(three, "did"), "");
  EXPECT_EQ(firstNonEmptyString({" ", "", " x "}), "x");
  EXPECT_EQ(firstNonEmptyString({" ", ""}), "");
  // Blank arguments produce no key, and the fourth argument, the delivery origin, is trimmed.
  EXPECT_EQ(canonical(e2eeRoutingMap(" ", "", "", " o ", "")), R"({"delivery_origin":"o"})");
}

TEST(E2EEEnvelopeTest, WireJSONRoundTrip) {
  E2EEMessageEnvelope e = fixtureEnvelope();
  e.routing.delivery_origin = "https://o";
  json j = E2EEMessageEnvelopeToJSON(e);
  // An empty optional member is absent from the wire text; parsing must bring it back as empty for
  // the equality below to hold.
  EXPECT_FALSE(j["key_wraps"][0].contains("recipient_address"));
  auto back = E2EEMessageEnvelopeFromJSON(json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, e);

  // A number sent as a string is refused, not converted, and the error names the member at fault.
  auto bad = E2EEMessageEnvelopeFromJSON(json::parse(R"({"message_version":"2"})"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("message_version"), std::string::npos);
  // An object is no substitute for an array, even when it is empty.
  EXPECT_FALSE(E2EEMessageEnvelopeFromJSON(json::parse(R"({"key_wraps":{}})")));
  // A fractional size is refused instead of being cut down to 1.
  EXPECT_FALSE(E2EEMessageEnvelopeFromJSON(json::parse(R"({"crypto":{"ciphertext_size":1.5}})")));
  // Leniency has its limits pinned here: null counts as an empty list, an unknown key is passed
  // over and missing members are accepted, while the wrong types above are errors.
  auto sparse = E2EEMessageEnvelopeFromJSON(json::parse(R"({"recipients":null,"x":[1]})"));
  ASSERT_TRUE(sparse);
  EXPECT_TRUE(sparse->recipients.empty());
}

// The wire form as sent: keys sorted, members kept as stored (blanks too), the optional ones
// left out only when empty.
TEST(E2EEEnvelopeTest, WireFormText) {
  E2EEMessageEnvelope e = fixtureEnvelope();
  e.routing.delivery_origin = "https://o";
  EXPECT_EQ(E2EEMessageEnvelopeToJSON(e).dump(),
            R"({"ciphertext":"CT","conversation_id":"c1","created_at":"2025-01-01T00:00:00Z",)"
            R"("crypto":{"ciphertext_hash":" sha256:H ","ciphertext_size":18,"content_nonce":"N",)"
            R"("inner_header_hash":"sha256:I","key_wraps_hash":"sha256:J","suite":"S"},)"
            R"("envelope_type":"telvo.e2ee.message","expires_at":"2025-01-01T00:05:00Z",)"
            R"("from":{"address":" a/b ","did":"did:key:zS","encryption_key_id":"sha256:K",)"
            R"("team_id":"t:d"},)"
            R"("key_wraps":[{"algorithm":"A","encapsulated_key":"E",)"
            R"("recipient_did":" did:key:zR ","recipient_encryption_key_id":"sha256:R",)"
            R"("sender_did":"did:key:zS","sender_encryption_key_id":"sha256:K",)"
            R"("wrap_id":"sha256:W","wrap_purpose":"delivery","wrapped_cek":"C"}],)"
            R"("kind":"mail","message_id":" m1 ","message_version":2,)"
            R"("policy":{"legacy_plaintext_allowed":false,"requires_e2ee":true},)"
            R"("recipients":[{"address":"x/y","did":"did:key:zR","encryption_key_id":"sha256:R",)"
            R"("wrap_id":" sha256:W "}],)"
            R"("reply_to_message_id":"   ","routing":{"delivery_origin":"https://o"},)"
            R"("signature":" SIG ","signing_key_id":"did:key:zS"})");

  e.reply_to_message_id.clear();
  e.signature.clear();
  e.routing = {};
  e.crypto.ciphertext_hash.clear();
  json j = E2EEMessageEnvelopeToJSON(e);
  EXPECT_FALSE(j.contains("reply_to_message_id"));
  EXPECT_FALSE(j.contains("signature"));
  // Routing differs from the optional members around it: with nothing set it stays as an empty
  // object.
  EXPECT_EQ(j["routing"].dump(), "{}");
  EXPECT_FALSE(j["crypto"].contains("ciphertext_hash"));
}

}  // namespace
}  // namespace vrelid
