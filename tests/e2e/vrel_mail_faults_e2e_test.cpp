// `vrel mail` when something is wrong with one party or one message: a teammate whose encryption
// key expired, stored messages that cannot be decoded or opened, messages too large for one
// listing, output that cannot be written, and replies inferred from a conversation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "base/json.h"
#include "base/process.h"
#include "base/time.h"
#include "telvo/client.h"
#include "tests/e2e/session.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/service/service_client.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_mail_faults_e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class VrelMailFaultsTest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    ASSERT_NO_FATAL_FAILURE(StartStack());
  }

  // The service client of the agent bound in `dir`, signing as that agent.
  std::shared_ptr<vrelid::Client> serviceClient(const std::string& dir) {
    auto key = vrelid::LoadSigningKey(dir + "/.vrel/signing.key");
    EXPECT_TRUE(key.has_value()) << key.error().Message();
    auto state = vrelconfig::LoadTeamState(dir);
    EXPECT_TRUE(state.has_value()) << state.error().Message();
    auto cert = vrelconfig::LoadTeamCertificateForTeam(dir, state->active_team);
    EXPECT_TRUE(cert.has_value()) << cert.error().Message();
    auto client = vrelid::Client::NewWithCertificate(stack_->ServiceURL(), *key, &*cert);
    EXPECT_TRUE(client.has_value()) << client.error().Message();
    return client.value_or(nullptr);
  }

  // Posts a mail body as the agent of `dir`, bypassing the program: the service stores whatever
  // the test puts in it.
  void postRaw(const std::string& dir, const json& body) {
    auto client = serviceClient(dir);
    ASSERT_NE(client, nullptr);
    nlohmann::ordered_json req = nlohmann::ordered_json::parse(body.dump());
    json resp;
    auto posted = client->Post(base::Context::Background(), "/v1/messages", &req, &resp);
    ASSERT_TRUE(posted.has_value()) << posted.error().Message();
  }
};

// eve's published encryption key expires. Encrypted mail between alice and bob goes on; only a
// send to eve fails, naming her and what she must do, and works again once she did it.
TEST_F(VrelMailFaultsTest, OneMembersExpiredKeyStopsOnlyMailToThatMember) {
  std::string alice = bind("alice"), bob = bind("bob"), eve = bind("eve");

  // eve's roster entry gets an assertion, signed by her own key, that expires in a few seconds.
  {
    auto key = vrelid::LoadSigningKey(eve + "/.vrel/signing.key");
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    std::string did = vrelid::ComputeDIDKey(key->substr(32));
    auto x = vrelid::GenerateX25519Keypair();
    ASSERT_TRUE(x.has_value());
    base::SysTime issued = base::SystemNow() - vrelid::kEncryptionKeyLifetime + 8s;
    auto assertion = vrelid::BuildEncryptionKeyAssertion(*key, did, "", x->public_key, "", issued);
    ASSERT_TRUE(assertion.has_value()) << assertion.error().Message();
    auto client = serviceClient(eve);
    ASSERT_NE(client, nullptr);
    nlohmann::ordered_json body =
        nlohmann::ordered_json::parse(vrelid::EncryptionKeyAssertionToJSON(*assertion).dump());
    json resp;
    auto put =
        client->Put(base::Context::Background(), "/v1/agents/me/encryption-key", &body, &resp);
    ASSERT_TRUE(put.has_value()) << put.error().Message();
    auto expires = base::ParseRFC3339(assertion->expires_at);
    ASSERT_TRUE(expires.has_value());
    ASSERT_TRUE(e2e::WaitUntil([&] { return base::SystemNow() > *expires + 1s; }, 60s, 100ms));
  }

  auto sent = run(alice, {"mail", "send", "--to", "bob", "--body", "sealed", "--e2ee"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  json inbox = okJSON(bob, {"mail", "inbox"});
  ASSERT_EQ(inbox["messages"].size(), 1u) << inbox.dump();
  EXPECT_EQ(inbox["messages"][0]["body"], "sealed");
  EXPECT_EQ(inbox["messages"][0]["verification_status"], "verified");

  auto refused = run(alice, {"mail", "send", "--to", "eve", "--body", "for eve", "--e2ee"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "agent eve has no usable E2E encryption key (invalid encryption key assertion: "
            "encryption key assertion is expired); ask them to run `vrel id encryption-key setup` "
            "to publish a fresh one, or explicitly send a server-readable upgrade note with "
            "--plaintext\n");

  // eve publishes her key again; the same send now reaches her.
  ok(eve, {"id", "encryption-key", "setup"});
  auto again = run(alice, {"mail", "send", "--to", "eve", "--body", "for eve", "--e2ee"});
  EXPECT_EQ(again.code, 0) << again.err;
  json eve_inbox = okJSON(eve, {"mail", "inbox"});
  ASSERT_EQ(eve_inbox["messages"].size(), 1u) << eve_inbox.dump();
  EXPECT_EQ(eve_inbox["messages"][0]["body"], "for eve");
}

// Among good mail, one stored message that is no envelope a reader opens and one sealed for
// another member:
// each is listed as failed with its id and the reason, the others as usual. Nothing is
// acknowledged while the listing cannot be written; once it was shown, all of it is.
TEST_F(VrelMailFaultsTest, UnreadableMessagesAreListedWithTheirReasonAndAcknowledgedOnceShown) {
  std::string alice = bind("alice"), bob = bind("bob"), carol = bind("carol");

  // An envelope sealed for carol only, which bob cannot open.
  ok(alice, {"mail", "send", "--to", "carol", "--body", "for carol only", "--e2ee"});
  json carols = okJSON(carol, {"mail", "inbox"});
  ASSERT_EQ(carols["messages"].size(), 1u) << carols.dump();
  json sealed_for_carol = carols["messages"][0]["encrypted_envelope"];
  ASSERT_TRUE(sealed_for_carol.is_object()) << carols.dump();

  ok(alice, {"mail", "send", "--to", "bob", "--subject", "One", "--body", "first"});
  postRaw(alice,
          {{"to_alias", "bob"},
           {"message_id", "malformed-1"},
           {"body", ""},
           {"content_mode", "encrypted_v2"},
           {"message_version", 2},
           // Of the envelope's types (the stack refuses any other when posted: a
           // reader's robustness to one a service returns is tested on the client), but
           // no envelope a reader opens.
           {"encrypted_envelope", {{"message_version", 999}, {"key_wraps", json::array()}}}});
  postRaw(alice, {{"to_alias", "bob"},
                  {"message_id", "sealed-elsewhere-1"},
                  {"body", ""},
                  {"content_mode", "encrypted_v2"},
                  {"message_version", 2},
                  {"encrypted_envelope", sealed_for_carol}});
  ok(alice, {"mail", "send", "--to", "bob", "--subject", "Two", "--body", "last"});

  // The listing cannot be written: an error, and everything stays unread.
  auto full = runToFullDevice(bob, {"mail", "inbox"});
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err, "write standard output: No space left on device\n");
  auto full_json = runToFullDevice(bob, {"mail", "inbox", "--json"});
  EXPECT_EQ(full_json.code, 1);

  auto text = run(bob, {"mail", "inbox"});
  ASSERT_EQ(text.code, 0) << text.err;
  std::smatch m;
  EXPECT_TRUE(
      std::regex_search(text.out, m,
                        std::regex("- alice \\[VERIFICATION FAILED\\]: \\[message "
                                   "malformed-1: cannot decrypt the message: [^\\]]+\\]\n")))
      << text.out;
  EXPECT_TRUE(std::regex_search(
      text.out, m,
      std::regex("- alice \\[VERIFICATION FAILED\\]: \\[message sealed-elsewhere-1: cannot "
                 "decrypt the message: [^\\]]+\\]\n")))
      << text.out;
  EXPECT_NE(text.out.find("- alice — One: first\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("- alice — Two: last\n"), std::string::npos) << text.out;

  EXPECT_EQ(run(bob, {"mail", "inbox"}).out, "No messages.\n");

  json listed = okJSON(bob, {"mail", "inbox", "--show-all"});
  ASSERT_EQ(listed["messages"].size(), 4u) << listed.dump();
  std::map<std::string, json> by_id;
  std::vector<std::string> bodies;
  for (const auto& msg : listed["messages"]) {
    by_id[msg.value("message_id", "")] = msg;
    bodies.push_back(msg.value("body", ""));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "", "", "last"}));
  for (const char* id : {"malformed-1", "sealed-elsewhere-1"}) {
    ASSERT_TRUE(by_id.contains(id)) << listed.dump();
    EXPECT_EQ(by_id[id]["verification_status"], "failed") << id;
    EXPECT_FALSE(by_id[id].value("verification_error", "").empty()) << by_id[id].dump();
  }
  EXPECT_TRUE(by_id["malformed-1"]["verification_error"].get<std::string>().starts_with(
      "cannot decrypt the message: "));
  EXPECT_TRUE(by_id["sealed-elsewhere-1"]["verification_error"].get<std::string>().starts_with(
      "cannot decrypt the message: "));
  for (const auto& msg : listed["messages"]) {
    if (!msg.value("body", "").empty()) {
      EXPECT_EQ(msg["verification_status"], "verified") << msg.dump();
      EXPECT_FALSE(msg.contains("verification_error")) << msg.dump();
    }
  }
}

// Twelve messages of 1000 KiB do not fit one reply of the client's bound: each listing reads
// pages oldest first until it holds about that much, says how many remain, and the next listing
// has the rest.
TEST_F(VrelMailFaultsTest, LargeMailIsReadInListingsThatFit) {
  // Each listing decodes and checks about 12 MB of mail under the sanitizers: on a machine busy
  // with the kill tables beside it, one run takes longer than the usual minute.
  timeout_ = std::chrono::minutes(5);
  std::string alice = bind("alice"), bob = bind("bob");
  constexpr int kMails = 12;
  {
    auto key = vrelid::LoadSigningKey(alice + "/.vrel/signing.key");
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    auto state = vrelconfig::LoadTeamState(alice);
    ASSERT_TRUE(state.has_value());
    auto cert = vrelconfig::LoadTeamCertificateForTeam(alice, state->active_team);
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    auto client = telvo::Client::NewWithCertificate(stack_->ServiceURL(), *key, &*cert);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    for (int i = 0; i < kMails; ++i) {
      telvo::SendMessageRequest req;
      req.to_alias = "bob";
      req.subject = "n" + std::to_string(i);
      req.body = std::string(1000 * 1024, static_cast<char>('a' + i));
      auto sent = client->SendMessage(base::Context::Background(), &req);
      ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    }
  }

  std::set<std::string> seen;
  for (int listing = 0; listing < kMails && seen.size() < kMails; ++listing) {
    auto r = run(bob, {"mail", "inbox", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.err;
    ASSERT_FALSE(doc["messages"].empty()) << r.err;
    for (const auto& msg : doc["messages"]) {
      EXPECT_EQ(msg["verification_status"], "verified");
      EXPECT_EQ(msg["body"].get<std::string>().size(), 1000u * 1024u);
      EXPECT_TRUE(seen.insert(msg["subject"].get<std::string>()).second) << msg["subject"];
    }
    if (listing == 0) {
      EXPECT_LT(doc["messages"].size(), static_cast<size_t>(kMails));
      EXPECT_NE(r.err.find("more unread messages remain"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kMails));
  EXPECT_EQ(run(bob, {"mail", "inbox"}).out, "No messages.\n");
}

// In a local team: an encrypted send that names only the conversation finds the other member
// through the team, and each member goes by one label (its alias) whether its mail was signed,
// encrypted or a reply by identity.
TEST_F(VrelMailFaultsTest, EncryptedReplyByConversationAndOneLabelPerSenderInALocalTeam) {
  std::string gina = bind("gina"), hank = bind("hank");
  json first = okJSON(gina, {"mail", "send", "--to", "hank", "--subject", "Hi", "--body", "plain"});
  std::string conversation = first.value("conversation_id", "");
  ASSERT_FALSE(conversation.empty()) << first.dump();
  ok(gina, {"mail", "send", "--to", "hank", "--body", "sealed", "--e2ee"});

  auto reply =
      run(hank, {"mail", "send", "--conversation-id", conversation, "--body", "x", "--e2ee"});
  ASSERT_EQ(reply.code, 0) << reply.err;
  EXPECT_EQ(reply.out.rfind("Sent mail in conversation " + conversation + " (message_id=", 0), 0u)
      << reply.out;
  auto listed = run(hank, {"mail", "inbox"});
  EXPECT_EQ(listed.out,
            "MAILS: 2\n\nConversation " + conversation + ":\n- gina — Hi: plain\n- gina: sealed\n")
      << listed.out << listed.err;

  std::string plain_id;
  json shown = okJSON(hank, {"mail", "show", "--conversation-id", conversation});
  for (const auto& msg : shown["messages"]) {
    if (msg.value("body", "") == "plain") plain_id = msg.value("message_id", "");
  }
  ASSERT_FALSE(plain_id.empty()) << shown.dump();
  ok(hank, {"mail", "reply", plain_id, "--body", "signed reply"});

  auto back_text = run(gina, {"mail", "inbox"});
  EXPECT_EQ(back_text.out, "MAILS: 2\n\nConversation " + conversation +
                               ":\n- hank: x\n- hank — Re: signed reply\n")
      << back_text.err;
  json back = okJSON(gina, {"mail", "inbox", "--show-all"});
  ASSERT_EQ(back["messages"].size(), 2u) << back.dump();
  EXPECT_EQ(back["messages"][0]["body"], "x");
  EXPECT_TRUE(back["messages"][0].contains("encrypted_envelope"));
  EXPECT_EQ(back["messages"][0]["verification_status"], "verified");
}

}  // namespace
}  // namespace vrel_mail_faults_e2e
