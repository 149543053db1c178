/*
 * Runs the mail and chat client against a recording HTTP server. A test sets the server's reply,
 * calls the client, then looks at the recorded request or the decoded messages. The fixture's
 * identities carry freshly generated keys, so a bad record is made by taking something properly
 * signed or sealed and changing the fields around it. The inbound tests expect such a message to
 * be marked failed in its place in the list while its neighbours still read. The last test checks
 * request paths alone.
 */
#include "telvo/mail.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "telvo/addressing.h"
#include "telvo/client.h"
#include "telvo/internal/mail.h"
#include "tests/support/recording_server.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/e2ee/e2ee.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/message_signature.h"

namespace telvo {
namespace {

using json = nlohmann::json;
using testsupport::RecordingServer;

// The two key pairs do different jobs: key signs messages and yields the did, while x25519 opens
// what was encrypted. assertion is built with the signing key and ties the X25519 public key to
// the did, so fields of two identities must not be mixed.
struct Identity {
  vrelid::Keypair key;
  std::string did;
  vrelid::X25519Keypair x25519;
  vrelid::EncryptionKeyAssertion assertion;
};

Identity newIdentity() {
  Identity id;
  id.key = vrelid::GenerateKeypair().value();
  id.did = vrelid::ComputeDIDKey(id.key.public_key);
  id.x25519 = vrelid::GenerateX25519Keypair().value();
  id.assertion = vrelid::BuildEncryptionKeyAssertion(id.key.private_key, id.did, "",
                                                     id.x25519.public_key, "", {})
                     .value();
  return id;
}

// Resolves fixed identifiers.
class FixedResolver : public vrelid::IdentityResolver {
 public:
  // Matches the identifier as an exact string, with no trimming or case folding, and returns a
  // copy; an unlisted one gives the error "not found".
  base::Result<vrelid::ResolvedIdentity> Resolve(const base::Context&,
                                                 std::string_view id) override {
    auto it = identities.find(std::string(id));
    if (it == identities.end()) return base::Fail("not found");
    return it->second;
  }
  // Public so that a test can fill it and change an entry while a client already holds the
  // resolver; the shared pointer makes the change visible to the next send.
  std::map<std::string, vrelid::ResolvedIdentity> identities;
};

class MailTest : public ::testing::Test {
 protected:
  // Gives the client what it needs to sign (private key and did) and to open sealed messages
  // (assertion with its X25519 private key). svc is moved into the Client at the end, so later
  // settings go through the Client's arrow operator, as in amy->SetStableID.
  Client clientOf(const Identity& id, const std::string& address) {
    auto svc = vrelid::Client::NewWithIdentity(server_.URL(), id.key.private_key, id.did).value();
    svc->SetAddress(address);
    svc->SetE2EEKey(id.assertion, id.x25519.private_key);
    return Client(std::move(svc));
  }

  json lastBody() { return json::parse(server_.Last().body); }

  // GoogleTest builds a new fixture for each test, so the request log starts empty and the keys
  // differ from test to test; no expected value may hard-code a did or a signature.
  RecordingServer server_;
  Identity amy_ = newIdentity(), bob_ = newIdentity();
  base::Context ctx_ = base::Context::Background();
};

// One request object serves the alias send, the send by identity and the unsigned send, so each
// later step starts with the fields set earlier, message_id "mine" among them.
TEST_F(MailTest, PlaintextSendSignsWhatItSends) {
  Client amy = clientOf(amy_, "ns/amy");
  server_.RespondJSON(200, R"({"message_id":"x","status":"delivered","delivered_at":"t"})");
  SendMessageRequest req;
  req.to_alias = "bob";
  req.subject = "s";
  req.body = "hi";
  req.priority = "normal";
  req.message_id = "mine";
  ASSERT_TRUE(amy.SendMessage(ctx_, &req).has_value());
  json body = lastBody();
  EXPECT_EQ(server_.Last().target, "/v1/messages");
  EXPECT_EQ(body["to_alias"], "bob");
  EXPECT_EQ(body["priority"], "normal");
  EXPECT_NE(body["message_id"], "mine") << "signed mail always gets a fresh id";
  std::string conv = body["conversation_id"];
  EXPECT_FALSE(conv.empty());
  // The plain alias target names the sender by its alias; "normal" is not signed.
  std::string want = R"({"body":"hi","conversation_id":")" + conv +
                     R"(","from":"amy","from_did":")" + amy_.did + R"(","message_id":")" +
                     body["message_id"].get<std::string>() + R"(","subject":"s","timestamp":")" +
                     body["timestamp"].get<std::string>() +
                     R"(","to":"bob","to_did":"","type":"mail"})";
  // Compared as text, not as parsed JSON, because a signature covers exact bytes: the keys stand
  // in alphabetical order without spaces, and an empty to_did is still written.
  EXPECT_EQ(body["signed_payload"], want);
  EXPECT_EQ(body["from_did"], amy_.did);

  // By identity the sender is the full address; another priority is signed too.
  req.priority = "high";
  ASSERT_TRUE(amy.SendMessageByIdentity(ctx_, &req).has_value());
  std::string payload = lastBody()["signed_payload"];
  EXPECT_NE(payload.find(R"("from":"ns/amy")"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("priority":"high")"), std::string::npos) << payload;

  // Without a signing key nothing is signed and no conversation is made up.
  Client anon(vrelid::Client::New(server_.URL()).value());
  ASSERT_TRUE(anon.SendMessage(ctx_, &req).has_value());
  EXPECT_FALSE(lastBody().contains("conversation_id"));
  EXPECT_FALSE(lastBody().contains("signed_payload"));
  // With no signature the caller's own id goes out unchanged, while the signed send above replaced
  // it.
  EXPECT_EQ(lastBody()["message_id"], "mine");

  // Bad arguments come back as errors: a null pointer is refused, and an id of a single space
  // counts as missing.
  EXPECT_EQ(amy.SendMessage(ctx_, nullptr).error().Message(), "telvo: request is required");
  EXPECT_EQ(amy.MailConversation(ctx_, " ", 0).error().Message(),
            "telvo: conversation_id is required");
}

// Amy names only a conversation, so the client has to look up who else is in it before it can
// address and sign the reply.
TEST_F(MailTest, ReplyByConversationGoesToTheOtherStableIdentity) {
  Client amy = clientOf(amy_, "ns/amy");
  // Equal to the first entry of participant_dids below, which leaves bob's as the other party.
  amy->SetStableID("did:vrel:amy");
  server_.Respond([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") {
      // Only amy's own address is listed, so the reply cannot be addressed by bob's address and
      // has to use his stable id.
      res.set_content(R"({"conversations":[{"conversation_type":"mail","conversation_id":"c1",
        "participants":["amy","bob"],"participant_dids":["did:vrel:amy","did:vrel:bob"],
        "participant_addresses":["ns/amy"]}]})",
                      "application/json");
    } else {
      res.set_content(R"({"message_id":"m","status":"ok","delivered_at":"t"})", "application/json");
    }
  });
  SendMessageRequest req;
  req.conversation_id = "c1";
  req.body = "ok";
  ASSERT_TRUE(amy.SendMessage(ctx_, &req).has_value());
  EXPECT_EQ(server_.Seen()[0].target, "/v1/conversations?limit=100&conversation_type=mail");
  json body = lastBody();
  EXPECT_EQ(body["to_stable_id"], "did:vrel:bob");
  EXPECT_EQ(body["conversation_id"], "c1");
  EXPECT_FALSE(body.contains("to_did")) << "an existing conversation is not resolved again";
  EXPECT_NE(body["signed_payload"].get<std::string>().find(R"("to_stable_id":"did:vrel:bob")"),
            std::string::npos);
}

TEST_F(MailTest, EncryptedSendCarriesOnlyTheEnvelope) {
  Client amy = clientOf(amy_, "ns/amy");
  auto resolver = std::make_shared<FixedResolver>();
  vrelid::ResolvedIdentity bob;
  bob.did = bob_.did;
  bob.address = "ns/bob";
  bob.encryption_key = bob_.assertion;
  resolver->identities["ns/bob"] = bob;
  amy->SetResolver(resolver);
  server_.RespondJSON(200, R"({"message_id":"x","status":"delivered","delivered_at":"t"})");

  SendMessageRequest req;
  req.to_address = "ns/bob";
  req.subject = "secret";
  req.body = "text";
  // The spaces are there to show trimming: " m-1 " is sent as "m-1". An encrypted send keeps the
  // caller's id, unlike a signed plaintext one, which gets a fresh id.
  req.message_id = " m-1 ";
  req.encrypt_e2ee = true;
  ASSERT_TRUE(amy.SendMessage(ctx_, &req).has_value());
  json body = lastBody();
  // The body key stays but is empty, while subject, signature and signed_payload are left out
  // altogether, so the text travels only inside the envelope.
  EXPECT_EQ(body["body"], "");
  EXPECT_FALSE(body.contains("subject"));
  EXPECT_FALSE(body.contains("signature"));
  EXPECT_FALSE(body.contains("signed_payload"));
  EXPECT_EQ(body["content_mode"], "encrypted_v2");
  EXPECT_EQ(body["message_version"], 2);
  EXPECT_EQ(body["message_id"], "m-1");
  EXPECT_EQ(body["to_did"], bob_.did);
  EXPECT_TRUE(body["encrypted_envelope"].is_object());

  // A recipient without a published key is refused before anything is sent.
  resolver->identities["ns/bob"].encryption_key.reset();
  // Taken before the refused send and compared after it: an equal count shows that no request went
  // out, not even a plaintext one in its place.
  size_t seen = server_.Seen().size();
  auto refused = amy.SendMessage(ctx_, &req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("recipient has no published E2E encryption key"),
            std::string::npos);
  EXPECT_EQ(server_.Seen().size(), seen);
}

// A relaying service hands back what amy sent, some of it altered, plus one message nobody can
// open: the altered ones read "failed", the unreadable one too, and the rest still reads.
TEST_F(MailTest, RelayCannotAlterAVerifiedMessage) {
  Client amy = clientOf(amy_, "ns/amy");
  Client bob = clientOf(bob_, "ns/bob");
  server_.RespondJSON(200, R"({"message_id":"x","status":"delivered","delivered_at":"t"})");
  SendMessageRequest req;
  req.to_address = "ns/bob";
  req.subject = "pay";
  req.body = "send 5 coins";
  ASSERT_TRUE(amy.SendMessageByIdentity(ctx_, &req).has_value());
  json sent = lastBody();

  // Builds the record a service would list from the request amy really sent. signature and
  // signed_payload are carried over untouched, so the result verifies until a field beside them is
  // changed.
  auto asInbox = [&](const json& s) {
    return json{{"message_id", s["message_id"]},
                {"conversation_id", s["conversation_id"]},
                {"from_agent_id", ""},
                {"from_alias", "amy"},
                {"from_address", "ns/amy"},
                {"to_address", "ns/bob"},
                {"subject", s["subject"]},
                {"body", s["body"]},
                {"priority", "normal"},
                {"thread_id", nullptr},
                {"read_at", nullptr},
                {"created_at", s["timestamp"]},
                {"from_did", s["from_did"]},
                {"signature", s["signature"]},
                {"signed_payload", s["signed_payload"]}};
  };
  json good = asInbox(sent);
  json changed_body = good;
  // Only the displayed copy changes; the signed payload still says "send 5 coins", so the
  // signature itself holds and the change shows only when the two texts are compared.
  changed_body["body"] = "send 500 coins";
  json changed_subject = good;
  changed_subject["subject"] = "urgent";
  json changed_from = good;
  changed_from["from_address"] = "ns/mallory";

  // Encrypted for someone else: bob holds no key wrap for it.
  auto carol = newIdentity();
  vrelid::E2EEMessageInput input;
  input.sender_address = "ns/amy";
  input.sender_did = amy_.did;
  input.sender_encryption_key = amy_.assertion;
  input.sender_signing_key = amy_.key.private_key;
  input.recipients = {{"ns/carol", carol.did, "", "", "", "", carol.assertion}};
  input.subject = "hidden";
  input.body = "hidden";
  input.message_id = "m-enc";
  input.conversation_id = "c-enc";
  auto envelope = vrelid::EncryptE2EEMail(input).value();
  // The text beside the envelope is planted: a reader that fell back to it when decryption failed
  // would show "leak?".
  json unreadable{{"message_id", "m-enc"},
                  {"from_agent_id", ""},
                  {"from_alias", "amy"},
                  {"subject", "leak?"},
                  {"body", "leak?"},
                  {"priority", "normal"},
                  {"created_at", "2026-01-01T00:00:00Z"},
                  {"content_mode", "encrypted_v2"},
                  {"message_version", 2},
                  {"encrypted_envelope", json::parse(ToJSON(envelope).dump())}};

  // Stored messages this client cannot decode at all.
  json wraps_object = unreadable;
  wraps_object["message_id"] = "m-wraps";
  wraps_object["encrypted_envelope"]["key_wraps"] = json::object();
  json version_text = good;
  version_text["message_id"] = "m-version";
  // A string where the decoder wants a number; read_at is set as well, so that the test can see it
  // survive the failed decoding.
  version_text["message_version"] = "2";
  version_text["read_at"] = "2026-01-02T00:00:00Z";

  // The order fixes the indexes used below: 0 is intact, 1 to 3 are altered, 4 is sealed for
  // carol, and 5 and 6 do not decode.
  json inbox{{"messages",
              {good, changed_body, changed_subject, changed_from, unreadable, wraps_object,
               version_text}}};
  server_.RespondJSON(200, inbox.dump());
  auto read = bob.Inbox(ctx_, false, 0, "");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  ASSERT_EQ(read->messages.size(), 7u);
  EXPECT_EQ(read->messages[0].verification_status, "verified");
  EXPECT_EQ(read->messages[0].body, "send 5 coins");
  EXPECT_EQ(read->messages[0].verification_error, "");
  for (size_t i : {1, 2, 3}) {
    EXPECT_EQ(read->messages[i].verification_status, "failed") << i;
    EXPECT_EQ(read->messages[i].verification_error,
              "the signature does not match the message shown")
        << i;
  }
  EXPECT_EQ(read->messages[4].verification_status, "failed");
  // The record said "leak?" in both fields; they are cleared because nothing vouches for them once
  // the envelope stays shut.
  EXPECT_EQ(read->messages[4].subject, "");
  EXPECT_EQ(read->messages[4].body, "");
  EXPECT_TRUE(read->messages[4].verification_error.starts_with("cannot decrypt the message: "))
      << read->messages[4].verification_error;

  // Each undecodable one keeps its id, sender and read time, and says which field was wrong;
  // nothing of its text is shown.
  const InboxMessage& wraps = read->messages[5];
  EXPECT_EQ(wraps.message_id, "m-wraps");
  EXPECT_EQ(wraps.from_alias, "amy");
  EXPECT_FALSE(wraps.read_at.has_value());
  EXPECT_EQ(wraps.verification_status, "failed");
  EXPECT_EQ(wraps.body, "");
  // The error names the path from the outside in: first the message field that failed, then the
  // envelope's field with the JSON type found and the one wanted.
  EXPECT_EQ(wraps.verification_error,
            "cannot decode the message: InboxMessage.encrypted_envelope: json: cannot unmarshal "
            "object into field E2EEMessageEnvelope.key_wraps of type array");
  const InboxMessage& version = read->messages[6];
  EXPECT_EQ(version.message_id, "m-version");
  EXPECT_EQ(version.from_address, "ns/amy");
  EXPECT_EQ(version.read_at, "2026-01-02T00:00:00Z");
  EXPECT_EQ(version.subject, "");
  EXPECT_TRUE(version.verification_error.starts_with("cannot decode the message: "))
      << version.verification_error;
  EXPECT_NE(version.verification_error.find("message_version"), std::string::npos)
      << version.verification_error;

  // The reason travels in the JSON form; a service's own claim of one is never read.
  EXPECT_EQ(ToJSON(wraps).value("verification_error", ""), wraps.verification_error);
  EXPECT_FALSE(ToJSON(read->messages[0]).contains("verification_error"));
  json claimed = good;
  claimed["verification_error"] = "from the service";
  // Replaces the earlier reply. The planted verification_error must vanish on decoding, as only
  // the client's own check may set that field.
  server_.RespondJSON(200, json{{"messages", {claimed}}}.dump());
  auto again = bob.Inbox(ctx_, false, 0, "");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->messages[0].verification_error, "");

  // A listing that is not one at all still fails as a whole.
  server_.RespondJSON(200, R"({"messages":{}})");
  // An object in place of the messages array leaves no entries to isolate, so the whole call
  // returns an error.
  EXPECT_FALSE(bob.Inbox(ctx_, false, 0, "").has_value());

  // One stored message nested deeper than a document may be, or not JSON at all, fails alone
  // and keeps its id; the messages beside it are read.
  const std::string deep =
      R"({"message_id":"m-deep","from_alias":"dave","encrypted_envelope":{"x":)" +
      std::string(130, '[') + std::string(130, ']') + "}}";
  // The word nul is cut short, which is a syntax error, yet the braces balance, so the end of this
  // entry can still be found.
  const std::string broken = R"({"message_id":"m-broken","from_alias":"dave","body":nul})";
  // Joined as text because a json value could not hold the broken entry. Good messages stand at
  // both ends to show that reading goes on past the bad ones.
  server_.RespondJSON(200, R"({"messages":[)" + good.dump() + "," + deep + "," + broken + "," +
                               good.dump() + R"(],"has_more":false})");
  auto apart = bob.Inbox(ctx_, false, 0, "");
  ASSERT_TRUE(apart.has_value()) << apart.error().Message();
  ASSERT_EQ(apart->messages.size(), 4u);
  for (size_t i : {0, 3}) {
    EXPECT_EQ(apart->messages[i].verification_status, "verified") << i;
    EXPECT_EQ(apart->messages[i].body, "send 5 coins") << i;
  }
  const InboxMessage& too_deep = apart->messages[1];
  EXPECT_EQ(too_deep.message_id, "m-deep");
  EXPECT_EQ(too_deep.from_alias, "dave");
  EXPECT_EQ(too_deep.verification_status, "failed");
  // The 130 arrays sit inside the envelope object, which sits inside the message object: 132
  // levels counted from the message, past the limit of 128.
  EXPECT_EQ(too_deep.verification_error, "cannot decode the message: json nesting deeper than 128");
  EXPECT_EQ(apart->messages[2].message_id, "m-broken");
  EXPECT_EQ(apart->messages[2].verification_status, "failed");
  EXPECT_TRUE(apart->messages[2].verification_error.starts_with("cannot decode the message: "));
}

// What the service says beside a signed message must be what was signed: a relay that renames
// the sender (the alias a team member is shown by) or carries a stored envelope under another
// message or conversation gets "failed" with the reason, never a clean message.
TEST_F(MailTest, RecordMustAgreeWithWhatWasSigned) {
  Client amy = clientOf(amy_, "ns/amy");
  Client bob = clientOf(bob_, "ns/bob");
  server_.RespondJSON(200, R"({"message_id":"x","status":"delivered","delivered_at":"t"})");
  SendMessageRequest req;
  req.to_address = "ns/bob";
  req.subject = "hi";
  req.body = "from amy";
  ASSERT_TRUE(amy.SendMessageByIdentity(ctx_, &req).has_value());
  json sent = lastBody();
  auto plain = [&](const std::string& alias) {
    // No from_address: the reader takes the signed one from the payload.
    return json{{"message_id", sent["message_id"]},
                {"conversation_id", sent["conversation_id"]},
                {"from_agent_id", "a-1"},
                {"from_alias", alias},
                {"subject", "hi"},
                {"body", "from amy"},
                {"priority", "normal"},
                {"created_at", sent["timestamp"]},
                {"from_did", sent["from_did"]},
                {"signature", sent["signature"]},
                {"signed_payload", sent["signed_payload"]}};
  };

  vrelid::E2EEMessageInput input;
  input.sender_address = "ns/amy";
  input.sender_did = amy_.did;
  input.sender_encryption_key = amy_.assertion;
  input.sender_signing_key = amy_.key.private_key;
  input.recipients = {{"ns/bob", bob_.did, "", "", "", "", bob_.assertion}};
  input.subject = "sealed";
  input.body = "sealed text";
  input.message_id = "m-1";
  input.conversation_id = "c-1";
  json envelope = json::parse(ToJSON(vrelid::EncryptE2EEMail(input).value()).dump());
  // The envelope is fixed at message m-1 in conversation c-1 from ns/amy, so each argument sets
  // one outer claim that agrees with it or contradicts it.
  auto sealed = [&](const std::string& id, const std::string& conversation,
                    const std::string& alias) {
    return json{{"message_id", id},
                {"conversation_id", conversation},
                {"from_agent_id", "a-1"},
                {"from_alias", alias},
                {"subject", ""},
                {"body", ""},
                {"priority", "normal"},
                {"created_at", envelope.value("created_at", "")},
                {"content_mode", "encrypted_v2"},
                {"message_version", 2},
                {"encrypted_envelope", envelope}};
  };

  struct Case {
    const char* what;
    json record;
    const char* status;
    const char* body;
    const char* error;
  };
  // "Amy" agrees with the signed "ns/amy", so neither the namespace nor the letter case counts
  // against it. A renamed sender fails but keeps its text, whereas a sealed message under the
  // wrong id or conversation comes back empty: with "m-2" on the record and "m-1" in the envelope,
  // body is "".
  const Case cases[] = {
      {"signed, alias agrees", plain("Amy"), "verified", "from amy", ""},
      {"signed, renamed", plain("mallory"), "failed", "from amy",
       R"(the service names the sender "mallory" but "ns/amy" signed the message)"},
      {"sealed, as sent", sealed("m-1", "c-1", "amy"), "verified", "sealed text", ""},
      {"sealed, renamed", sealed("m-1", "c-1", "mallory"), "failed", "sealed text",
       R"(the service names the sender "mallory" but "ns/amy" signed the message)"},
      {"sealed, posted again under another id", sealed("m-2", "c-1", "amy"), "failed", "",
       R"(the encrypted message's own id "m-1" differs from the record's "m-2")"},
      {"sealed, posted again in another conversation", sealed("m-1", "c-2", "amy"), "failed", "",
       R"(the encrypted message belongs to conversation "c-1", not to the record's "c-2")"},
  };
  for (const auto& c : cases) {
    server_.RespondJSON(200, json{{"messages", {c.record}}}.dump());
    auto read = bob.Inbox(ctx_, false, 0, "");
    ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error().Message();
    ASSERT_EQ(read->messages.size(), 1u) << c.what;
    const InboxMessage& m = read->messages[0];
    EXPECT_EQ(m.verification_status, c.status) << c.what;
    EXPECT_EQ(m.body, c.body) << c.what;
    EXPECT_EQ(m.verification_error, c.error) << c.what;
  }

  // A chat envelope of one session delivered in another's history is failed the same way.
  auto svc = vrelid::Client::NewWithIdentity(server_.URL(), bob_.key.private_key, bob_.did).value();
  svc->SetAddress("ns/bob");
  svc->SetE2EEKey(bob_.assertion, bob_.x25519.private_key);
  Client bob_chat(std::move(svc));
  // input is reused from the mail above: sender, recipient, body and message_id m-1 stay, while
  // the kind, the cleared subject and the session s-1 make it a chat.
  input.kind = "chat";
  input.subject.clear();
  input.conversation_id = "s-1";
  json chat_envelope = json::parse(ToJSON(vrelid::EncryptE2EEChat(input).value()).dump());
  auto chat = [&](const std::string& session) {
    return json{{"message_id", "m-1"},
                {"conversation_id", session},
                {"from_agent", "amy"},
                {"body", ""},
                {"content_mode", "encrypted_v2"},
                {"message_version", 2},
                {"timestamp", "2026-01-01T00:00:00Z"},
                {"encrypted_envelope", chat_envelope}};
  };
  server_.RespondJSON(200, json{{"messages", {chat("s-1"), chat("s-2")}}}.dump());
  auto history = bob_chat.ChatHistory(ctx_, "s-2", "", false, 0);
  ASSERT_TRUE(history.has_value()) << history.error().Message();
  ASSERT_EQ(history->messages.size(), 2u);
  EXPECT_EQ(history->messages[0].verification_status, "verified");
  // The record says s-2 and the envelope says s-1, so the text is withheld. The first entry passes
  // because its record and envelope both say s-1.
  EXPECT_EQ(history->messages[1].verification_status, "failed");
  EXPECT_EQ(history->messages[1].body, "");
}

// Chat history goes through the same inbound check as mail: an encrypted chat whose shown sender
// is not the envelope's is failed, and a signed chat whose "from" is the sender's alias while the
// service shows its address verifies.
TEST_F(MailTest, ChatHistoryHasTheSameInboundCheck) {
  auto svc = vrelid::Client::NewWithIdentity(server_.URL(), bob_.key.private_key, bob_.did).value();
  svc->SetAddress("ns/bob");
  svc->SetE2EESenderAddress("ns/bob");
  svc->SetE2EEKey(bob_.assertion, bob_.x25519.private_key);
  Client bob(std::move(svc));

  vrelid::E2EEMessageInput input;
  input.kind = "chat";
  input.sender_address = "ns/amy";
  input.sender_did = amy_.did;
  input.sender_encryption_key = amy_.assertion;
  input.sender_signing_key = amy_.key.private_key;
  input.recipients = {{"ns/bob", bob_.did, "", "", "", "", bob_.assertion}};
  input.body = "secret";
  input.message_id = "c1";
  input.conversation_id = "s1";
  json envelope = json::parse(ToJSON(vrelid::EncryptE2EEChat(input).value()).dump());
  // The envelope was signed as ns/amy, so passing "ns/mallory" makes only the shown sender
  // disagree.
  auto encrypted = [&](const std::string& from_address) {
    return json{{"message_id", "c1"},
                {"conversation_id", "s1"},
                {"from_agent", "amy"},
                {"from_address", from_address},
                {"body", ""},
                {"content_mode", "encrypted_v2"},
                {"message_version", 2},
                {"timestamp", "2026-01-01T00:00:00Z"},
                {"encrypted_envelope", envelope}};
  };

  // All fields are set before the record below is built, because signature and signed_payload are
  // both derived from env and have to describe the same content. from is the bare alias, while the
  // record shows ns/amy.
  vrelid::MessageEnvelope env;
  env.from = "amy";
  env.from_did = amy_.did;
  env.to = "bob";
  env.type = "chat";
  env.body = "plain";
  env.timestamp = "2026-01-01T00:00:01Z";
  env.message_id = "c2";
  env.conversation_id = "s1";
  json plain{{"message_id", "c2"},
             {"conversation_id", "s1"},
             {"from_agent", "amy"},
             {"from_address", "ns/amy"},
             {"to_address", "ns/bob"},
             {"body", "plain"},
             {"timestamp", env.timestamp},
             {"from_did", amy_.did},
             {"signature", vrelid::SignMessage(amy_.key.private_key, env).value()},
             {"signed_payload", vrelid::CanonicalJSON(env)}};
  json altered = plain;
  altered["body"] = "plain, changed";

  server_.RespondJSON(
      200,
      json{{"messages", {encrypted("ns/amy"), encrypted("ns/mallory"), plain, altered}}}.dump());
  auto read = bob.ChatHistory(ctx_, "s1", "", false, 0);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  ASSERT_EQ(read->messages.size(), 4u);
  EXPECT_EQ(read->messages[0].verification_status, "verified");
  EXPECT_EQ(read->messages[0].body, "secret");
  EXPECT_EQ(read->messages[1].verification_status, "failed");
  // The decrypted text is held back when the shown address is not the signer's, so "secret" does
  // not appear under another name.
  EXPECT_EQ(read->messages[1].body, "");
  EXPECT_EQ(read->messages[2].verification_status, "verified");
  EXPECT_EQ(read->messages[3].verification_status, "failed");
}

// A number no double holds, in one stored message, fails that message's decoding only; one
// inside a string is text like any other.
TEST_F(MailTest, AnOverflowingNumberIsolatesItsMessage) {
  Client bob = clientOf(bob_, "ns/bob");
  // A double ends near 1.8e308, so 1e400 overflows. m1 has it only as text, m2 as the value of
  // message_version, and m3 has -1e999 as text between escaped quotes, which a scan for numbers
  // has to step over correctly. m3 also has a real one, -1E+999, under the key extra, and is still
  // expected to read without an error.
  server_.RespondJSON(200, R"({"messages":[
    {"message_id":"m1","from_alias":"amy","body":"one 1e400","created_at":"t","read_at":null},
    {"message_id":"m2","from_alias":"amy","body":"","message_version":1e400,"created_at":"t"},
    {"message_id":"m3","from_alias":"amy","body":"three \"-1e999\"","created_at":"t",
     "extra":[-1E+999, 2.5]}]})");
  auto read = bob.Inbox(ctx_, true, 50, "");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  ASSERT_EQ(read->messages.size(), 3u);
  EXPECT_EQ(read->messages[0].body, "one 1e400");
  EXPECT_TRUE(read->messages[0].verification_error.empty());
  EXPECT_EQ(read->messages[1].message_id, "m2");
  EXPECT_EQ(read->messages[1].verification_status, "failed");
  EXPECT_TRUE(read->messages[1].verification_error.starts_with("cannot decode the message: "))
      << read->messages[1].verification_error;
  EXPECT_EQ(read->messages[2].body, "three \"-1e999\"");
  EXPECT_TRUE(read->messages[2].verification_error.empty());
}

TEST(MailPathsTest, FixedParameterOrder) {
  // A false flag, a zero limit and an empty id each drop their parameter, and with none left the
  // question mark goes too.
  EXPECT_EQ(inboxPath(false, 0, ""), "/v1/messages/inbox");
  // Outer spaces are trimmed and the inner one is encoded as a plus sign: " m 1 " becomes m+1.
  EXPECT_EQ(inboxPath(true, 5, " m 1 "),
            "/v1/messages/inbox?unread_only=true&limit=5&message_id=m+1");
  // The slash has to be escaped, or "a/b" would become two path segments.
  EXPECT_EQ(conversationPath(" a/b ", 3), "/v1/messages/conversations/a%2Fb?limit=3");
  EXPECT_EQ(conversationPath("c", 0), "/v1/messages/conversations/c");
  // The values are positional: limit, cursor, conversation type, participant DID and participant
  // address, which is also their order in the query. Colons and slashes are escaped, and the
  // spaces around the DID are trimmed.
  EXPECT_EQ(conversationsPath({10, "k", "mail", " did:key:z ", "ns/a"}),
            "/v1/conversations?limit=10&cursor=k&conversation_type=mail&participant_did=did%3Akey%"
            "3Az&participant_address=ns%2Fa");
  EXPECT_EQ(conversationsPath({}), "/v1/conversations");
}

}  // namespace
}  // namespace telvo
