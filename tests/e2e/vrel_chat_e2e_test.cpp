// `vrel chat` between two agents bound by `vrel init` to vrel-stack: one waits while the other
// finds the conversation, opens it, asks for more time and answers; listening, history by alias
// and by session, marking read, sending into a session, the logs and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/json.h"
#include "tests/e2e/session.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_chat_e2e {
namespace {

using json = nlohmann::json;

class VrelChatE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    timeout_ = std::chrono::seconds(90);
    ASSERT_NO_FATAL_FAILURE(StartStack());
    alice_ = bind("alice", {"--do-not-touch-agents-md"});
    bob_ = bind("bob", {"--do-not-touch-agents-md"});
  }

  std::future<e2e::VrelRun> runAsync(std::vector<std::string> args, std::string cwd) {
    return std::async(std::launch::async, [this, args = std::move(args), cwd = std::move(cwd)] {
      return run(cwd, args);
    });
  }

  // A global agent <domain>/<name> bound in its own directory; returns its directory.
  std::string globalAgent(const std::string& domain, const std::string& name) {
    return bindGlobal(domain, name, {"--do-not-touch-agents-md"});
  }

  // Polls `chat pending --json` in `dir` until a conversation shows up (the other side's
  // command is running meanwhile); returns that pending entry.
  json waitForPending(const std::string& dir) {
    for (int i = 0; i < 200; ++i) {
      auto r = run(dir, {"chat", "pending", "--json"});
      json doc = json::parse(r.out, nullptr, false);
      if (doc.is_object() && doc["pending"].is_array() && !doc["pending"].empty()) {
        return doc["pending"][0];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no pending chat appeared";
    return json::object();
  }

  std::string alice_, bob_;
};

// Between global identities addressed by alias, the signed "from" is the sender's certificate
// alias while the service shows its address: the message still verifies on every read.
TEST_F(VrelChatE2ETest, AliasAddressedChatBetweenGlobalIdentitiesVerifies) {
  std::string amy = globalAgent("example.org", "amy");
  std::string ben = globalAgent("example.org", "ben");
  auto sent = run(amy, {"chat", "send-and-leave", "ben", "hello ben", "--start-conversation"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;

  auto opened = run(ben, {"chat", "open", "amy"});
  ASSERT_EQ(opened.code, 0) << opened.err;
  EXPECT_NE(opened.out.find(": hello ben\n"), std::string::npos) << opened.out;
  EXPECT_EQ(opened.out.find("VERIFICATION FAILED"), std::string::npos) << opened.out;

  json history = json::parse(run(ben, {"chat", "history", "amy", "--json"}).out, nullptr, false);
  ASSERT_TRUE(history.is_object() && history["messages"].is_array()) << history.dump();
  ASSERT_FALSE(history["messages"].empty()) << history.dump();
  for (const auto& m : history["messages"]) {
    EXPECT_EQ(m.value("from_address", ""), "example.org/amy") << m.dump();
    EXPECT_EQ(m.value("verification_status", ""), "verified") << m.dump();
  }
}

TEST_F(VrelChatE2ETest, SendAndWaitAnsweredByThePeer) {
  auto waiting = runAsync({"chat", "send-and-wait", "bob", "hi bob", "--wait", "60"}, alice_);

  json pending = waitForPending(bob_);
  std::string session = pending.value("session_id", "");
  ASSERT_FALSE(session.empty()) << pending.dump();
  EXPECT_TRUE(pending.value("sender_waiting", false)) << pending.dump();

  auto shown = run(bob_, {"chat", "show-pending", "alice"});
  EXPECT_NE(shown.out.find("Body: hi bob\n"), std::string::npos) << shown.out << shown.err;

  auto opened = run(bob_, {"chat", "open", "alice"});
  ASSERT_EQ(opened.code, 0) << opened.err;
  EXPECT_EQ(opened.out.rfind("Unread chat messages (", 0), 0u) << opened.out;
  EXPECT_NE(opened.out.find(": hi bob\n"), std::string::npos) << opened.out;
  EXPECT_NE(opened.out.find("Status: alice is WAITING for your reply\n"), std::string::npos)
      << opened.out;
  EXPECT_EQ(run(bob_, {"chat", "open", "alice"}).out, "No unread chat messages for alice\n");

  auto extend = run(bob_, {"chat", "extend-wait", "alice", "one moment"});
  ASSERT_EQ(extend.code, 0) << extend.err;
  EXPECT_EQ(extend.out.rfind("Sent extend-wait to alice\nMessage: one moment\n", 0), 0u)
      << extend.out;

  auto answer = run(bob_, {"chat", "send-and-wait", "alice", "hello alice", "--wait", "0"});
  ASSERT_EQ(answer.code, 0) << answer.err;
  EXPECT_EQ(answer.out, "Message sent to alice\n");

  e2e::VrelRun waited = waiting.get();
  ASSERT_EQ(waited.code, 0) << waited.err;
  EXPECT_EQ(waited.out.rfind("Chat from: ", 0), 0u) << waited.out;
  EXPECT_NE(waited.out.find("Body: hello alice\n"), std::string::npos) << waited.out;
  EXPECT_NE(waited.err.find("[chat:"), std::string::npos) << "progress while waiting";

  // History by alias and by session, nothing marked read by either.
  auto history = run(alice_, {"chat", "history", "bob"});
  ASSERT_EQ(history.code, 0) << history.err;
  EXPECT_EQ(history.out.rfind("Conversation history (", 0), 0u) << history.out;
  EXPECT_NE(history.out.find(": hi bob\n"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find(": hello alice\n"), std::string::npos) << history.out;
  json by_session = json::parse(
      run(alice_, {"chat", "history", "--session-id", session, "--limit", "0", "--json"}).out,
      nullptr, false);
  ASSERT_TRUE(by_session.is_object());
  EXPECT_EQ(by_session["session_id"], session);
  ASSERT_FALSE(by_session["messages"].empty());
  std::string last_id = by_session["messages"].back().value("message_id", "");
  // By alias too, the page asked for: the newest message alone.
  json newest = json::parse(run(alice_, {"chat", "history", "bob", "--limit", "1", "--json"}).out,
                            nullptr, false);
  ASSERT_TRUE(newest.is_object());
  ASSERT_EQ(newest["messages"].size(), 1u) << newest.dump();
  EXPECT_EQ(newest["messages"][0].value("body", ""), "hello alice");

  auto read = run(alice_, {"chat", "read", "--session-id", session, "--message-id", last_id});
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.out.rfind("Marked ", 0), 0u) << read.out;
  EXPECT_NE(read.out.find(" chat message(s) read\n"), std::string::npos) << read.out;

  // Listening while the other side sends into the exact session.
  // The listener hears what is sent once its stream is open, which it does not announce: bob
  // sends until it heard one (it ends by itself after its wait).
  auto listening = runAsync({"chat", "listen", "bob", "--wait", "30"}, alice_);
  do {
    auto sent = run(bob_, {"chat", "send", "--session-id", session, "--body", "via session"});
    ASSERT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(sent.out.rfind("Sent chat message ", 0), 0u) << sent.out;
  } while (listening.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready);
  e2e::VrelRun heard = listening.get();
  ASSERT_EQ(heard.code, 0) << heard.err;
  EXPECT_NE(heard.out.find("via session"), std::string::npos) << heard.out;

  // alice's logs: her message out, bob's answers in.
  auto log = run(alice_, {"log", "--channel", "chat"});
  EXPECT_NE(log.out.find("] → bob: hi bob\n"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find(": hello alice\n"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("] ← "), std::string::npos) << log.out;
  std::string interaction = alice_ + "/.vrel/interaction-log.jsonl";
  ASSERT_TRUE(std::filesystem::exists(interaction));
  std::ifstream in(interaction);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"kind\":\"chat_out\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"kind\":\"chat_in\""), std::string::npos) << text;
}

TEST_F(VrelChatE2ETest, TimeoutAndRefusals) {
  auto nobody = run(alice_, {"chat", "send-and-wait", "bob", "anyone?", "--wait", "1"});
  ASSERT_EQ(nobody.code, 0) << nobody.err;
  EXPECT_EQ(nobody.out.rfind("Message sent to bob\n", 0), 0u) << nobody.out;
  EXPECT_NE(nobody.out.find("s — no reply\n"), std::string::npos) << nobody.out;

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"chat", "send-and-wait", "bob", "hi", "--e2ee=false", "--plaintext"},
       2,
       "--e2ee and --plaintext are mutually exclusive\n"},
      {{"chat", "send", "--body", "x"}, 2, "missing required flag: --session-id\n"},
      {{"chat", "send", "--session-id", "s"}, 2, "missing required flag: --body or --body-file\n"},
      {{"chat", "read", "--session-id", "s"}, 2, "missing required flag: --message-id\n"},
      {{"chat", "history"}, 2, "chat history requires an alias, or use --session-id\n"},
      {{"chat", "history", "--session-id", "s", "bob"},
       2,
       "chat history with --session-id does not accept an alias\n"},
      {{"chat", "send-and-wait", "nobody", "hi", "--wait", "0"}, 1, "agent not found: nobody\n"},
  };
  for (const auto& c : cases) {
    auto r = run(alice_, c.args);
    EXPECT_EQ(r.code, c.code) << c.err << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace vrel_chat_e2e
