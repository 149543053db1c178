// `vrel mail` between agents bound by `vrel init` to vrel-stack, as users run it: every target
// kind, threading onto the one conversation, replies, encrypted mail, the inbox marks for
// tampered, misdirected and unknown senders, and the two message logs.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/json.h"
#include "telvo/client.h"
#include "tests/e2e/session.h"
#include "vrelconfig/team_certs.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/service/service_client.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_mail_e2e {
namespace {

using json = nlohmann::json;

class VrelMailE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    ASSERT_NO_FATAL_FAILURE(StartStack());
  }

  // A global agent <domain>/<name> bound in its own directory; returns its directory.
  std::string globalAgent(const std::string& domain, const std::string& name) {
    e2e::VrelRun r;
    std::string d = bindGlobal(domain, name, {"--json", "--do-not-touch-agents-md"}, {}, &r);
    json doc = json::parse(r.out, nullptr, false);
    stable_ids_[name] = doc.is_object() ? doc.value("stable_id", "") : "";
    return d;
  }

  json runJSON(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> with = args;
    with.push_back("--json");
    auto r = run(cwd, with);
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }

  // Posts a mail body as the agent of `dir` itself, bypassing the program: a signed request
  // carrying whatever the test puts in it.
  void postRaw(const std::string& dir, const std::string& team, const json& body) {
    auto key = vrelid::LoadSigningKey(dir + "/.vrel/signing.key");
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    auto cert = vrelconfig::LoadTeamCertificateForTeam(dir, team);
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    auto client = vrelid::Client::NewWithCertificate(stack_->ServiceURL(), *key, &*cert);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    nlohmann::ordered_json req = nlohmann::ordered_json::parse(body.dump());
    json resp;
    auto posted = (*client)->Post(base::Context::Background(), "/v1/messages", &req, &resp);
    ASSERT_TRUE(posted.has_value()) << posted.error().Message();
  }

  std::map<std::string, std::string> stable_ids_;
};

TEST_F(VrelMailE2ETest, EveryTargetKindThreadsOntoOneConversation) {
  std::string alice = globalAgent("example.org", "alice");
  std::string bob = globalAgent("example.org", "bob");

  // The first mail by address starts the conversation; by did:vrel and by team alias (signed
  // and encrypted) the next ones continue it.
  auto first = run(alice, {"mail", "send", "--to-address", "example.org/bob", "--subject", "Hello",
                           "--body", "one"});
  ASSERT_EQ(first.code, 0) << first.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      first.out, m, std::regex("Sent mail to example\\.org/bob \\(message_id=(.+)\\)\n")))
      << first.out;
  std::string first_id = m[1];

  json by_did = runJSON({"mail", "send", "--to-did", stable_ids_["bob"], "--body", "two"}, alice);
  std::string conversation = by_did.value("conversation_id", "");
  ASSERT_FALSE(conversation.empty()) << by_did.dump();
  auto by_alias = run(alice, {"mail", "send", "--to", "bob", "--body", "three"});
  EXPECT_EQ(by_alias.out.rfind("Sent mail in conversation " + conversation + " (message_id=", 0),
            0u)
      << by_alias.out << by_alias.err;

  // bob's inbox: one conversation, every message verified.
  json all = runJSON({"mail", "inbox", "--show-all"}, bob);
  ASSERT_EQ(all["messages"].size(), 3u) << all.dump();
  for (const auto& msg : all["messages"]) {
    EXPECT_EQ(msg["conversation_id"], conversation);
    EXPECT_EQ(msg["verification_status"], "verified") << msg.dump();
  }
  EXPECT_EQ(run(bob, {"mail", "inbox"}).out, "No messages.\n") << "listed mail is acknowledged";
  auto listed = run(bob, {"mail", "inbox", "--show-all"});
  EXPECT_EQ(listed.out, "MAILS: 3\n\nConversation " + conversation +
                            ":\n- example.org/alice — Hello: one\n- example.org/alice: two\n"
                            "- example.org/alice: three\n")
      << listed.out;

  // A reply lands in the same conversation with the default subject.
  auto reply = run(bob, {"mail", "reply", first_id, "--body", "back"});
  EXPECT_EQ(reply.out.rfind("Sent mail in conversation " + conversation + " (message_id=", 0), 0u)
      << reply.out << reply.err;
  json alice_inbox = runJSON({"mail", "inbox"}, alice);
  ASSERT_EQ(alice_inbox["messages"].size(), 1u);
  EXPECT_EQ(alice_inbox["messages"][0]["conversation_id"], conversation);
  EXPECT_EQ(alice_inbox["messages"][0]["subject"], "Re");
  EXPECT_EQ(alice_inbox["messages"][0]["verification_status"], "verified");

  auto show = run(alice, {"mail", "show", "--conversation-id", conversation});
  EXPECT_EQ(show.out.rfind("Mail conversation " + conversation + " (4 messages):\n\n", 0), 0u)
      << show.out << show.err;
  auto ack = run(bob, {"mail", "ack", first_id});
  EXPECT_EQ(ack.out.rfind("Acknowledged mail " + first_id + " at ", 0), 0u) << ack.out << ack.err;

  // Both logs of bob: three received, one sent, private files.
  auto log = run(bob, {"log", "--channel", "mail"});
  ASSERT_EQ(log.code, 0) << log.err;
  EXPECT_NE(log.out.find("] ← example.org/alice (mail): Hello — one\n"), std::string::npos)
      << log.out;
  EXPECT_NE(log.out.find("] → " + conversation + " (mail): Re — back\n"), std::string::npos)
      << log.out;
  EXPECT_EQ(run(bob, {"log", "--from", "nobody"}).out, "No matching log entries.\n");
  std::string logs = home_.Join(".config/vrel/logs");
  EXPECT_EQ(std::filesystem::status(logs).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::string interaction = bob + "/.vrel/interaction-log.jsonl";
  ASSERT_TRUE(std::filesystem::exists(interaction));
  EXPECT_EQ(std::filesystem::status(interaction).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(VrelMailE2ETest, InboxMarksTamperedMisdirectedAndUnknownSenders) {
  std::string alice = globalAgent("example.org", "alice");
  std::string bob = globalAgent("example.org", "bob");
  std::string carol = globalAgent("example.org", "carol");
  std::string dave = globalAgent("other.org", "dave");

  // A genuine mail to bob, re-sent with another body under the original signature.
  ASSERT_EQ(run(alice, {"mail", "send", "--to-address", "example.org/bob", "--subject", "Pay",
                        "--body", "10 EUR"})
                .code,
            0);
  json genuine = runJSON({"mail", "inbox", "--show-all"}, bob)["messages"][0];
  json tampered = {{"conversation_id", genuine["conversation_id"]},
                   {"to_address", "example.org/bob"},
                   {"to_did", genuine.value("to_did", "")},
                   {"to_stable_id", genuine.value("to_stable_id", "")},
                   {"subject", "Pay"},
                   {"body", "1000 EUR"},
                   {"from_did", genuine["from_did"]},
                   {"timestamp", genuine["created_at"]},
                   {"signature", genuine["signature"]},
                   {"signed_payload", genuine["signed_payload"]}};
  postRaw(alice, "default:example.org", tampered);

  // A genuine mail to carol, delivered to bob: correctly signed, but not addressed to him, and
  // posted again under a new id (the service gives every post one).
  ASSERT_EQ(
      run(alice, {"mail", "send", "--to-address", "example.org/carol", "--body", "for carol"}).code,
      0);
  json for_carol = runJSON({"mail", "inbox"}, carol)["messages"][0];
  json misdirected = for_carol;
  for (const char* k : {"message_id", "from_agent_id", "from_alias", "to_alias", "read_at",
                        "thread_id", "created_at", "verification_status", "signing_key_id",
                        "from_address", "from_stable_id", "is_contact"}) {
    misdirected.erase(k);
  }
  misdirected["timestamp"] = for_carol["created_at"];
  misdirected["to_alias"] = "bob";
  postRaw(alice, "default:example.org", misdirected);

  // Someone from another team whom bob never added as a contact.
  ASSERT_EQ(
      run(dave, {"mail", "send", "--to-address", "example.org/bob", "--body", "hi from dave"}).code,
      0);

  auto inbox = run(bob, {"mail", "inbox", "--show-all"});
  ASSERT_EQ(inbox.code, 0) << inbox.err;
  std::smatch failed;
  EXPECT_TRUE(std::regex_search(
      inbox.out, failed,
      std::regex("- example\\.org/alice — Pay \\[VERIFICATION FAILED\\]: \\[message [^ :]+: the "
                 "signature does not match the message shown\\] 1000 EUR\n")))
      << inbox.out;
  EXPECT_TRUE(std::regex_search(
      inbox.out, failed,
      std::regex("- example\\.org/alice \\[VERIFICATION FAILED\\]: \\[message [^ :]+: the "
                 "message was signed with id \"[^\"]+\", not the record's \"[^\"]+\"\\] for "
                 "carol\n")))
      << inbox.out;
  EXPECT_NE(inbox.out.find("- other.org/dave [not in contacts]: hi from dave\n"), std::string::npos)
      << inbox.out;
  EXPECT_NE(inbox.out.find("- example.org/alice — Pay: 10 EUR\n"), std::string::npos)
      << "the genuine mail stays verified: " << inbox.out;

  // The communication log keeps each message's verification word.
  auto log = run(bob, {"log", "--json"});
  EXPECT_NE(log.out.find("\"verification\":\"failed\""), std::string::npos) << log.out;
}

// An inbox of 300 unread mails: every message listed is acknowledged (each acknowledgement has
// its own time limit, so the last ones do not run out of the listing's time), nothing comes back
// unread, and each message is in each log once.
TEST_F(VrelMailE2ETest, ThreeHundredUnreadAreAllAcknowledgedAndLoggedOnce) {
  std::string alice = globalAgent("example.org", "alice");
  std::string bob = globalAgent("example.org", "bob");
  constexpr int kMails = 300;
  {
    auto key = vrelid::LoadSigningKey(alice + "/.vrel/signing.key");
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    auto cert = vrelconfig::LoadTeamCertificateForTeam(alice, "default:example.org");
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    auto client = telvo::Client::NewWithCertificate(stack_->ServiceURL(), *key, &*cert);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    for (int i = 0; i < kMails; ++i) {
      telvo::SendMessageRequest m;
      m.to_alias = "bob";
      m.subject = "n" + std::to_string(i);
      m.body = "mail " + std::to_string(i);
      auto sent = client->SendMessage(base::Context::Background(), &m);
      ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    }
  }

  auto listed = run(bob, {"mail", "inbox", "--limit", "500", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.err.find("Warning"), std::string::npos) << listed.err;
  json doc = json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << listed.out;
  EXPECT_EQ(doc["messages"].size(), static_cast<size_t>(kMails));
  EXPECT_EQ(run(bob, {"mail", "inbox"}).out, "No messages.\n");

  // Each message once in the communication log and once in the interaction log.
  auto countLines = [](const std::string& path, const std::string& needle) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  };
  size_t received = 0;
  for (const auto& f : std::filesystem::directory_iterator(home_.Join(".config/vrel/logs"))) {
    received += countLines(f.path().string(), "\"dir\":\"recv\"");
  }
  EXPECT_EQ(received, static_cast<size_t>(kMails));
  EXPECT_EQ(countLines(bob + "/.vrel/interaction-log.jsonl", "\"kind\":\"mail_in\""),
            static_cast<size_t>(kMails));
}

TEST_F(VrelMailE2ETest, EncryptedMailBetweenTeamAgents) {
  std::string alice = work_.Join("alice"), bob = work_.Join("bob");
  for (const auto& [d, alias] : {std::pair{alice, "alice"}, std::pair{bob, "bob"}}) {
    std::filesystem::create_directories(d);
    ASSERT_EQ(run(d, {"init", "--alias", alias, "--do-not-touch-agents-md"}).code, 0);
  }
  auto sent = run(alice, {"mail", "send", "--to", "bob", "--subject", "Secret", "--body",
                          "sealed <b>", "--e2ee"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.out.rfind("Sent mail to bob (message_id=", 0), 0u) << sent.out;
  json inbox = runJSON({"mail", "inbox"}, bob);
  ASSERT_EQ(inbox["messages"].size(), 1u) << inbox.dump();
  const json& msg = inbox["messages"][0];
  EXPECT_TRUE(msg.contains("encrypted_envelope"));
  EXPECT_EQ(msg["subject"], "Secret");
  EXPECT_EQ(msg["body"], "sealed <b>");
  EXPECT_EQ(msg["verification_status"], "verified");

  // The reply goes back encrypted within the same conversation.
  std::string id = msg["message_id"];
  json reply = runJSON({"mail", "reply", id, "--body", "sealed too", "--e2ee"}, bob);
  EXPECT_EQ(reply["conversation_id"], msg["conversation_id"]);
  json back = runJSON({"mail", "inbox"}, alice);
  ASSERT_EQ(back["messages"].size(), 1u) << back.dump();
  EXPECT_EQ(back["messages"][0]["body"], "sealed too");
  EXPECT_TRUE(back["messages"][0].contains("encrypted_envelope"));
  EXPECT_EQ(back["messages"][0]["verification_status"], "verified");
}

// A listing that holds fewer messages than are unread says how many remain; each run takes the
// next ones until none is left.
TEST_F(VrelMailE2ETest, AFullListingSaysHowManyUnreadRemain) {
  std::string alice = work_.Join("alice"), bob = work_.Join("bob");
  for (const auto& [d, alias] : {std::pair{alice, "alice"}, std::pair{bob, "bob"}}) {
    std::filesystem::create_directories(d);
    ASSERT_EQ(run(d, {"init", "--alias", alias, "--do-not-touch-agents-md"}).code, 0);
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(run(alice, {"mail", "send", "--to", "bob", "--subject", "S" + std::to_string(i),
                          "--body", "b"})
                  .code,
              0);
  }
  struct Step {
    size_t listed;
    std::string warning;  // "" for none
  };
  const std::vector<Step> steps = {
      {2, "Warning: 3 more unread messages remain; run the command again for them\n"},
      {2, "Warning: 1 more unread messages remain; run the command again for them\n"},
      {1, ""},
      {0, ""},
  };
  for (const auto& step : steps) {
    auto r = run(bob, {"mail", "inbox", "--limit", "2", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["messages"].size(), step.listed) << r.out;
    EXPECT_EQ(r.err, step.warning);
  }
}

// A listing stopped after it was shown and logged, before it acknowledged, leaves the mail
// unread; the next listing shows it again and says it was shown before.
TEST_F(VrelMailE2ETest, MailShownByAStoppedReadIsMarkedShownBefore) {
  std::string alice = work_.Join("alice"), bob = work_.Join("bob");
  for (const auto& [d, alias] : {std::pair{alice, "alice"}, std::pair{bob, "bob"}}) {
    std::filesystem::create_directories(d);
    ASSERT_EQ(run(d, {"init", "--alias", alias, "--do-not-touch-agents-md"}).code, 0);
  }
  // The listing killed at each step up to the one right before it acknowledges (earlier steps,
  // a trust record saved say, leave the mail unread and unshown); what that one printed.
  auto killBeforeAck = [&](const std::vector<std::string>& args) {
    for (int step = 1; step < 10; ++step) {
      auto killed = run(bob, args, {{"VREL_TEST_KILL_AT_STEP", std::to_string(step)}});
      EXPECT_EQ(killed.code, 128 + SIGKILL) << killed.err;
      if (killed.code != 128 + SIGKILL) return std::string();
      if (killed.err.find("acknowledge listed mail") != std::string::npos) return killed.out;
    }
    ADD_FAILURE() << "the listing never reached its acknowledgement";
    return std::string();
  };
  ASSERT_EQ(run(alice, {"mail", "send", "--to", "bob", "--subject", "Once", "--body", "b"}).code,
            0);
  std::string shown = killBeforeAck({"mail", "inbox"});
  EXPECT_NE(shown.find("- alice — Once"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("[shown before]"), std::string::npos) << shown;
  auto again = run(bob, {"mail", "inbox"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("- alice — Once"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find(" [shown before]: b\n"), std::string::npos) << again.out;
  EXPECT_EQ(run(bob, {"mail", "inbox"}).out, "No messages.\n");
  // Under --json the record says so too.
  ASSERT_EQ(run(alice, {"mail", "send", "--to", "bob", "--subject", "Twice", "--body", "b"}).code,
            0);
  killBeforeAck({"mail", "inbox", "--json"});
  json doc = runJSON({"mail", "inbox"}, bob);
  ASSERT_EQ(doc["messages"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["messages"][0].value("shown_before", false), true) << doc.dump();
}

// A reply follows the encryption of the mail it answers unless told otherwise; the mail it
// answers goes through the read path (logged as received, then acknowledged) even when no
// listing showed it.
TEST_F(VrelMailE2ETest, AReplyFollowsTheEncryptionOfTheMailItAnswers) {
  std::string alice = work_.Join("alice"), bob = work_.Join("bob");
  for (const auto& [d, alias] : {std::pair{alice, "alice"}, std::pair{bob, "bob"}}) {
    std::filesystem::create_directories(d);
    ASSERT_EQ(run(d, {"init", "--alias", alias, "--do-not-touch-agents-md"}).code, 0);
  }
  struct Case {
    bool sealed;
    std::vector<std::string> flags;
    bool want_sealed;
  };
  const std::vector<Case> cases = {
      {true, {}, true},   {true, {"--plaintext"}, false}, {true, {"--e2ee"}, true},
      {false, {}, false}, {false, {"--e2ee"}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    std::vector<std::string> send{"mail", "send", "--to", "bob", "--subject", "Q", "--body", "q"};
    if (c.sealed) send.push_back("--e2ee");
    json sent = runJSON(send, alice);
    std::string id = sent.value("message_id", "");
    ASSERT_FALSE(id.empty()) << sent.dump();
    std::vector<std::string> reply{"mail", "reply", id, "--body", "answer " + std::to_string(i)};
    reply.insert(reply.end(), c.flags.begin(), c.flags.end());
    auto replied = run(bob, reply);
    ASSERT_EQ(replied.code, 0) << replied.err;
    json back = runJSON({"mail", "inbox"}, alice);
    ASSERT_EQ(back["messages"].size(), 1u) << back.dump();
    EXPECT_EQ(back["messages"][0]["body"], "answer " + std::to_string(i));
    EXPECT_EQ(back["messages"][0].contains("encrypted_envelope"), c.want_sealed) << back.dump();
  }
  // Every mail answered was acknowledged, and logged as received once.
  EXPECT_TRUE(runJSON({"mail", "inbox"}, bob)["messages"].empty());
  size_t received = 0;
  for (const auto& f : std::filesystem::directory_iterator(home_.Join(".config/vrel/logs"))) {
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);) {
      // bob's records of alice's questions (alice's of the answers say "answer").
      received += line.find("\"dir\":\"recv\"") != std::string::npos &&
                  line.find("\"body\":\"q\"") != std::string::npos;
    }
  }
  EXPECT_EQ(received, cases.size());
}

// A global identity's key reaches its registry when `vrel init` binds it, so a sender of another
// team encrypts to its address.
TEST_F(VrelMailE2ETest, EncryptedMailToGlobalIdentitiesOutsideTheTeam) {
  std::string bob = globalAgent("example.org", "bob");
  std::string dave = globalAgent("other.org", "dave");

  auto by_address = run(dave, {"mail", "send", "--to-address", "example.org/bob", "--subject",
                               "Sealed", "--body", "for bob <only>", "--e2ee"});
  ASSERT_EQ(by_address.code, 0) << by_address.err;
  EXPECT_EQ(by_address.out.rfind("Sent mail to example.org/bob (message_id=", 0), 0u)
      << by_address.out;
  // A bare did:vrel names no registry to ask, so it is refused for encryption; nothing is sent.
  auto by_did =
      run(dave, {"mail", "send", "--to-did", stable_ids_["bob"], "--body", "again", "--e2ee"});
  EXPECT_EQ(by_did.code, 1);
  EXPECT_NE(by_did.err.find("bare did:vrel first-contact is unsupported"), std::string::npos)
      << by_did.err;

  json inbox = runJSON({"mail", "inbox"}, bob);
  ASSERT_EQ(inbox["messages"].size(), 1u) << inbox.dump();
  const json& first = inbox["messages"][0];
  EXPECT_TRUE(first.contains("encrypted_envelope")) << first.dump();
  EXPECT_EQ(first["subject"], "Sealed");
  EXPECT_EQ(first["body"], "for bob <only>");
  EXPECT_EQ(first["verification_status"], "verified");

  // And back: bob answers dave's address, encrypted, within the conversation.
  std::string id = first["message_id"];
  ASSERT_EQ(run(bob, {"mail", "reply", id, "--body", "sealed reply", "--e2ee"}).code, 0);
  json back = runJSON({"mail", "inbox"}, dave);
  ASSERT_EQ(back["messages"].size(), 1u) << back.dump();
  EXPECT_EQ(back["messages"][0]["body"], "sealed reply");
  EXPECT_EQ(back["messages"][0]["verification_status"], "verified");
}

// A body file the local bound lets through can still make a request the service refuses once
// the envelope is added: that is refused here, with the sizes, and nothing is sent.
TEST_F(VrelMailE2ETest, ABodyFileTooLargeWithItsEnvelopeIsRefusedBeforeSending) {
  std::string alice = bind("alice", {"--json", "--do-not-touch-agents-md"});
  std::string bob = bind("bob", {"--json", "--do-not-touch-agents-md"});
  testsupport::TempDir files;
  files.Write("limit.md", std::string(size_t{4} << 20, 'a'));
  files.Write("quotes.md", std::string((size_t{2} << 20) + 1, '"'));
  for (const char* name : {"limit.md", "quotes.md"}) {
    SCOPED_TRACE(name);
    auto r = run(alice, {"mail", "send", "--to", "bob", "--body-file", files.Join(name)});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with("request too large: POST ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(
        "bytes (the text with its envelope), more than the 4194304 bytes the service accepts; "
        "nothing was sent\n"))
        << r.err;
  }
  EXPECT_EQ(run(bob, {"mail", "inbox", "--show-all"}).out.find("aaaa"), std::string::npos);
  // Well under the bound it goes (a signed mail carries its body twice).
  files.Write("small.md", std::string(size_t{1} << 20, 'a'));
  auto small = run(alice, {"mail", "send", "--to", "bob", "--body-file", files.Join("small.md")});
  EXPECT_EQ(small.code, 0) << small.err;
}

TEST_F(VrelMailE2ETest, RefusalsBeforeAnythingIsSent) {
  std::string alice = globalAgent("example.org", "alice");
  testsupport::TempDir files;
  files.Write("empty.md", "\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"mail", "send", "--to", "bob", "--to-did", "did:vrel:x", "--body", "b"},
       2,
       "recipient flags are mutually exclusive: use only one of --to, --to-did, or --to-address\n"},
      {{"mail", "send", "--to", "bob", "--conversation-id", "c", "--body", "b"},
       2,
       "--conversation-id cannot be combined with recipient flags\n"},
      {{"mail", "send", "--to", "bob"}, 2, "missing required flag: --body or --body-file\n"},
      {{"mail", "send", "--to", "bob", "--body-file", files.Join("empty.md")},
       2,
       "body file \"" + files.Join("empty.md") + "\" is empty\n"},
      {{"mail", "send", "--to", "bob", "--body", "b", "--e2ee=false", "--plaintext"},
       2,
       "--e2ee and --plaintext are mutually exclusive\n"},
      {{"mail", "send", "--to", "nobody", "--body", "b"}, 1, "agent not found: nobody\n"},
      {{"mail", "reply"}, 2, "usage: vrel mail reply <message-id>\n"},
      {{"mail", "reply", "missing-id", "--body", "b"}, 1, "mail message not found: missing-id\n"},
      {{"mail", "show"}, 2, "missing required flag: --conversation-id or --message-id\n"},
      {{"mail", "ack", " "}, 2, "message id is required\n"},
  };
  for (const auto& c : cases) {
    auto r = run(alice, c.args);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(run(alice, {"log"}).out, "No log entries yet.\n") << "nothing was sent";
}

}  // namespace
}  // namespace vrel_mail_e2e
