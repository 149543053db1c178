// Mail through vrel-stack with the real coordination client: two agents of one team with real
// certificates send, read, reply to and acknowledge signed plaintext and end-to-end encrypted
// mail; the sender is pinned on first contact.
#include <gtest/gtest.h>

#include <filesystem>

#include "telvo/client.h"
#include "tests/e2e/session.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/pin_store.h"
#include "vrelid/identity/team_certificate.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace mail_e2e {
namespace {

using vrelid::HTTPStatusCode;

constexpr char kTeamID[] = "core:example.com";

struct Member {
  vrelid::Keypair key;
  std::string did;
  vrelid::TeamCertificate cert;
};

class MailE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartStack());
    team_key_ = vrelid::GenerateKeypair().value();
    amy_ = join("amy");
    bob_ = join("bob");
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("mail_e2e_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Member join(const std::string& alias) {
    Member m;
    m.key = vrelid::GenerateKeypair().value();
    m.did = vrelid::ComputeDIDKey(m.key.public_key);
    m.cert = vrelid::SignTeamCertificate(team_key_.private_key, kTeamID, m.did, "", "", alias,
                                         "local", "")
                 .value();
    return m;
  }

  // A client with its own pin file; it says hello so that the stack knows the agent.
  telvo::Client clientFor(const Member& m, const std::string& name) {
    auto c = telvo::Client::NewWithCertificate(stack_->ServiceURL() + "/api", m.key.private_key,
                                               &m.cert);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    std::string pins = (dir_ / (name + "_known_agents.yaml")).string();
    (*c)->SetPinStore(vrelid::LoadPinStore(pins).value(), pins);
    EXPECT_TRUE((*c)->Heartbeat(ctx_).has_value());
    return std::move(*c);
  }

  void publishKey(telvo::Client& c, const Member& m) {
    auto x = vrelid::GenerateX25519Keypair().value();
    auto assertion =
        vrelid::BuildEncryptionKeyAssertion(m.key.private_key, m.did, "", x.public_key, "", {})
            .value();
    ASSERT_TRUE(c->PublishMyEncryptionKey(ctx_, assertion).has_value());
    c->SetE2EEKey(assertion, x.private_key);
  }

  vrelid::Keypair team_key_;
  Member amy_, bob_;
  std::filesystem::path dir_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(MailE2ETest, PlaintextMailIsVerifiedRepliedToAndAcknowledged) {
  auto amy = clientFor(amy_, "amy");
  auto bob = clientFor(bob_, "bob");
  auto stream = bob->EventStream(ctx_, base::SystemNow() + std::chrono::minutes(1));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  ASSERT_TRUE((*stream)->Next(ctx_).has_value());  // connected

  telvo::SendMessageRequest req;
  req.to_alias = "bob";
  req.subject = "build";
  req.body = "the build is red";
  req.priority = "high";
  auto sent = amy.SendMessage(ctx_, &req);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_FALSE(sent->conversation_id.empty());
  EXPECT_TRUE(req.conversation_id.empty()) << "the caller's request is never changed";

  auto ev = (*stream)->Next(ctx_);
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->type, "actionable_mail");
  EXPECT_EQ(ev->message_id, sent->message_id);
  EXPECT_EQ(ev->conversation_id, sent->conversation_id);
  EXPECT_EQ(ev->from_alias, "amy");
  EXPECT_EQ(ev->subject, "build");
  (void)(*stream)->Close();  // the test is done with the stream

  auto inbox = bob.Inbox(ctx_, true, 10, "");
  ASSERT_TRUE(inbox.has_value()) << inbox.error().Message();
  ASSERT_EQ(inbox->messages.size(), 1u);
  const telvo::InboxMessage& got = inbox->messages[0];
  EXPECT_EQ(got.verification_status, "verified");
  EXPECT_EQ(got.subject, "build");
  EXPECT_EQ(got.body, "the build is red");
  EXPECT_EQ(got.priority, "high");
  EXPECT_EQ(got.from_alias, "amy");
  EXPECT_EQ(got.from_did, amy_.did);
  EXPECT_EQ(got.conversation_id, sent->conversation_id);
  // These clients have no registry to derive a sender from: the signature stands, and nothing
  // the service named is pinned.
  {
    auto pins = vrelid::LoadPinStore((dir_ / "bob_known_agents.yaml").string()).value();
    EXPECT_EQ(pins->addresses.count("amy"), 0u);
  }

  // Bob answers naming only the conversation: the reply goes back to amy.
  telvo::SendMessageRequest reply;
  reply.conversation_id = sent->conversation_id;
  reply.subject = "re: build";
  reply.body = "fixed";
  auto replied = bob.SendMessage(ctx_, &reply);
  ASSERT_TRUE(replied.has_value()) << replied.error().Message();
  EXPECT_EQ(replied->conversation_id, sent->conversation_id);

  auto amy_inbox = amy.Inbox(ctx_, false, 0, "");
  ASSERT_TRUE(amy_inbox.has_value()) << amy_inbox.error().Message();
  ASSERT_EQ(amy_inbox->messages.size(), 1u);
  EXPECT_EQ(amy_inbox->messages[0].body, "fixed");
  EXPECT_EQ(amy_inbox->messages[0].verification_status, "verified");
  EXPECT_EQ(amy_inbox->messages[0].to_did, amy_.did);

  auto conv = amy.MailConversation(ctx_, sent->conversation_id, 0);
  ASSERT_TRUE(conv.has_value()) << conv.error().Message();
  ASSERT_EQ(conv->messages.size(), 2u);
  EXPECT_EQ(conv->messages[0].body, "the build is red");
  EXPECT_EQ(conv->messages[1].body, "fixed");
  for (const auto& m : conv->messages) EXPECT_EQ(m.verification_status, "verified");

  auto list = bob.ListConversationsWithParams(ctx_, {0, "", "mail", "", ""});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->conversations.size(), 1u);
  const auto& item = list->conversations[0];
  EXPECT_EQ(item.conversation_id, sent->conversation_id);
  EXPECT_EQ(item.participants, (std::vector<std::string>{"amy", "bob"}));
  EXPECT_EQ(item.participant_dids, (std::vector<std::string>{amy_.did, bob_.did}));
  EXPECT_EQ(item.unread_count, 1);
  EXPECT_EQ(item.last_message_from, "bob");

  auto ack = bob.AckMessage(ctx_, got.message_id);
  ASSERT_TRUE(ack.has_value()) << ack.error().Message();
  EXPECT_EQ(ack->message_id, got.message_id);
  EXPECT_TRUE(bob.Inbox(ctx_, true, 0, "").value().messages.empty());
  EXPECT_EQ(bob.Inbox(ctx_, false, 0, "").value().messages.size(), 1u);
  EXPECT_EQ(HTTPStatusCode(amy.AckMessage(ctx_, got.message_id).error()), 404)
      << "only the recipient acknowledges";
}

TEST_F(MailE2ETest, EncryptedMailRoundTrip) {
  auto amy = clientFor(amy_, "amy");
  auto bob = clientFor(bob_, "bob");
  publishKey(amy, amy_);
  publishKey(bob, bob_);

  telvo::SendMessageRequest req;
  req.to_alias = "bob";
  req.subject = "secret plan";
  req.body = "meet at noon";
  req.encrypt_e2ee = true;
  auto sent = amy.SendMessage(ctx_, &req);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();

  auto inbox = bob.Inbox(ctx_, false, 0, "");
  ASSERT_TRUE(inbox.has_value()) << inbox.error().Message();
  ASSERT_EQ(inbox->messages.size(), 1u);
  EXPECT_EQ(inbox->messages[0].content_mode, "encrypted_v2");
  EXPECT_EQ(inbox->messages[0].subject, "secret plan");
  EXPECT_EQ(inbox->messages[0].body, "meet at noon");
  EXPECT_EQ(inbox->messages[0].verification_status, "verified");

  // An encrypted reply by conversation alone reaches amy, encrypted for her.
  telvo::SendMessageRequest reply;
  reply.conversation_id = sent->conversation_id;
  reply.body = "noon works";
  reply.encrypt_e2ee = true;
  auto replied = bob.SendMessage(ctx_, &reply);
  ASSERT_TRUE(replied.has_value()) << replied.error().Message();
  auto amy_inbox = amy.Inbox(ctx_, false, 0, "");
  ASSERT_TRUE(amy_inbox.has_value()) << amy_inbox.error().Message();
  ASSERT_EQ(amy_inbox->messages.size(), 1u);
  EXPECT_EQ(amy_inbox->messages[0].body, "noon works");
  EXPECT_EQ(amy_inbox->messages[0].verification_status, "verified");
}

// An identity-mode sender (no team certificate) writes to a team agent by did:key; the agent
// replies by conversation alone and the identity reads the reply.
TEST_F(MailE2ETest, IdentityModeSenderAndReply) {
  auto bob = clientFor(bob_, "bob");
  auto ivy_key = vrelid::GenerateKeypair().value();
  std::string ivy_did = vrelid::ComputeDIDKey(ivy_key.public_key);
  auto ivy_svc =
      vrelid::Client::NewWithIdentity(stack_->ServiceURL() + "/api", ivy_key.private_key, ivy_did)
          .value();
  telvo::Client ivy(ivy_svc);

  telvo::SendMessageRequest req;
  req.to_did = bob_.did;
  req.subject = "hello";
  req.body = "from outside the team";
  auto sent = ivy.SendMessage(ctx_, &req);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();

  auto inbox = bob.Inbox(ctx_, false, 0, "");
  ASSERT_TRUE(inbox.has_value()) << inbox.error().Message();
  ASSERT_EQ(inbox->messages.size(), 1u);
  EXPECT_EQ(inbox->messages[0].verification_status, "verified");
  EXPECT_EQ(inbox->messages[0].from_did, ivy_did);

  telvo::SendMessageRequest reply;
  reply.conversation_id = sent->conversation_id;
  reply.body = "welcome";
  ASSERT_TRUE(bob.SendMessage(ctx_, &reply).has_value());
  auto ivy_inbox = ivy.Inbox(ctx_, false, 0, "");
  ASSERT_TRUE(ivy_inbox.has_value()) << ivy_inbox.error().Message();
  ASSERT_EQ(ivy_inbox->messages.size(), 1u);
  EXPECT_EQ(ivy_inbox->messages[0].body, "welcome");
  EXPECT_EQ(ivy_inbox->messages[0].verification_status, "verified");

  // Someone outside the conversation cannot read it.
  auto amy = clientFor(amy_, "amy");
  EXPECT_EQ(HTTPStatusCode(amy.MailConversation(ctx_, sent->conversation_id, 0).error()), 403);
}

// A conversation of large mails pages within the listing's byte bound: each page holds the
// newest messages that fit, its cursor the ones before them (or, read with `after`, the ones
// after them), and the client joins the pages into the newest messages it asked for.
TEST_F(MailE2ETest, ConversationPagesWithinTheByteBound) {
  auto amy = clientFor(amy_, "amy");
  auto bob = clientFor(bob_, "bob");
  const size_t kBody = 900 * 1024;  // signed, a message lists its body twice: two fit a page
  const int kMails = 5;
  std::string conversation;
  std::vector<std::string> ids;
  for (int i = 0; i < kMails; ++i) {
    telvo::SendMessageRequest req;
    if (conversation.empty()) {
      req.to_alias = "bob";
    } else {
      req.conversation_id = conversation;
    }
    req.body = std::to_string(i) + std::string(kBody, 'x');
    auto sent = (i % 2 == 0 ? amy : bob).SendMessage(ctx_, &req);
    ASSERT_TRUE(sent.has_value()) << i << ": " << sent.error().Message();
    conversation = sent->conversation_id;
    ids.push_back(sent->message_id);
  }
  auto first = [](const telvo::InboxResponse& r) {
    std::vector<char> out;
    for (const auto& m : r.messages) out.push_back(m.body.empty() ? '?' : m.body[0]);
    return std::string(out.begin(), out.end());
  };
  const std::string path = "/v1/messages/conversations/" + conversation;
  auto page = [&](const std::string& query) {
    nlohmann::json j;
    auto got = amy->Get(ctx_, path + query, &j);
    EXPECT_TRUE(got.has_value()) << query << ": " << got.error().Message();
    return j;
  };
  auto digits = [](const nlohmann::json& j) {
    std::string out;
    for (const auto& m : j["messages"]) out += m["body"].get<std::string>()[0];
    return out;
  };
  // Newest first, walked back by the cursor: every message once, no page past the bound.
  std::string walked, cursor;
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 10);
    nlohmann::json j = page(cursor.empty() ? "" : "?cursor=" + cursor);
    EXPECT_LE(j.dump().size(), 4u * 1024 * 1024);
    walked = digits(j) + walked;
    if (!j.value("has_more", false)) break;
    cursor = j["next_cursor"];
  }
  EXPECT_EQ(walked, "01234");
  // After a message: the ones after it, oldest first, page by page.
  nlohmann::json after = page("?after=" + ids[0]);
  EXPECT_EQ(digits(after), "12");
  ASSERT_EQ(after["has_more"], true);
  EXPECT_EQ(digits(page("?cursor=" + after["next_cursor"].get<std::string>())), "34");
  EXPECT_EQ(digits(page("?limit=1&after=" + ids[3])), "4");
  nlohmann::json ignored;
  EXPECT_EQ(HTTPStatusCode(amy->Get(ctx_, path + "?cursor=Yi45OQ", &ignored).error()), 422);

  // The client reads as many pages as the newest messages it asked for take.
  auto all = amy.MailConversation(ctx_, conversation, 0);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(first(*all), "01234");
  EXPECT_FALSE(all->has_more);
  auto newest = amy.MailConversation(ctx_, conversation, 3);
  ASSERT_TRUE(newest.has_value()) << newest.error().Message();
  EXPECT_EQ(first(*newest), "234");
  EXPECT_TRUE(newest->has_more);
  for (const auto& m : all->messages) EXPECT_EQ(m.verification_status, "verified");
}

TEST_F(MailE2ETest, UnknownRecipientIsNotFound) {
  auto amy = clientFor(amy_, "amy");
  auto bob = clientFor(bob_, "bob");
  // A preview is cut at a character boundary: byte 120 of this body is inside "é".
  telvo::SendMessageRequest long_body;
  long_body.to_alias = "bob";
  long_body.body = std::string(119, 'a') + "\u00e9\u00e9";
  ASSERT_TRUE(amy.SendMessage(ctx_, &long_body).has_value());
  auto list = bob.ListConversationsWithParams(ctx_, {});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->conversations.size(), 1u);
  EXPECT_EQ(list->conversations[0].last_message_preview, std::string(119, 'a'));

  telvo::SendMessageRequest req;
  req.to_alias = "nobody";
  req.body = "hello?";
  EXPECT_EQ(HTTPStatusCode(amy.SendMessage(ctx_, &req).error()), 404);
  req.to_alias.clear();
  req.to_did = vrelid::ComputeDIDKey(vrelid::GenerateKeypair().value().public_key);
  EXPECT_EQ(HTTPStatusCode(amy.SendMessage(ctx_, &req).error()), 404);
  EXPECT_EQ(HTTPStatusCode(amy.MailConversation(ctx_, "no-such-conversation", 0).error()), 404);
}

}  // namespace
}  // namespace mail_e2e
