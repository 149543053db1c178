// `vrel chat` shows every message once: messages that cross in one session are both shown,
// parallel readers of one worktree never show a message twice, and a message that cannot be
// opened here for want of its key is shown with its reason and set aside until it can be.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "base/json.h"
#include "tests/e2e/session.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_chat_once_e2e {
namespace {

using json = nlohmann::json;

class VrelChatOnceE2ETest : public e2e::Session {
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

  // Polls `chat pending --json` in `dir` until a conversation shows up; returns that entry.
  json waitForPending(const std::string& dir) {
    json found = json::object();
    bool seen = e2e::WaitUntil([&] {
      json doc = json::parse(run(dir, {"chat", "pending", "--json"}).out, nullptr, false);
      if (!doc.is_object() || !doc["pending"].is_array() || doc["pending"].empty()) return false;
      found = doc["pending"][0];
      return true;
    });
    EXPECT_TRUE(seen) << "no pending chat appeared";
    return found;
  }

  std::string alice_, bob_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Lines of the files under `dir` (recursively) that hold `needle`.
size_t countLines(const std::string& dir, const std::string& needle) {
  size_t n = 0;
  if (!std::filesystem::exists(dir)) return 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  }
  return n;
}

// Two send-and-waits that cross: each side is shown the other's message, the one that came
// before its own too, and afterwards neither has anything left unread.
TEST_F(VrelChatOnceE2ETest, CrossingSendAndWaitsShowBothMessages) {
  auto a = runAsync({"chat", "send-and-wait", "bob", "cross-A", "--e2ee", "--wait", "30"}, alice_);
  ASSERT_FALSE(waitForPending(bob_).empty());
  auto b = run(bob_, {"chat", "send-and-wait", "alice", "cross-B", "--e2ee", "--wait", "3"});
  ASSERT_EQ(b.code, 0) << b.err;
  EXPECT_TRUE(contains(b.out, "Unread chat messages (1):\n")) << b.out;
  EXPECT_TRUE(contains(b.out, "alice: cross-A\n")) << b.out;
  e2e::VrelRun waited = a.get();
  ASSERT_EQ(waited.code, 0) << waited.err;
  EXPECT_TRUE(contains(waited.out, "Body: cross-B\n")) << waited.out;
  EXPECT_FALSE(contains(waited.out, "cross-A")) << waited.out;

  EXPECT_EQ(run(bob_, {"chat", "open", "alice"}).out, "No unread chat messages for alice\n");
  EXPECT_EQ(run(alice_, {"chat", "open", "bob"}).out, "No unread chat messages for bob\n");
}

// `chat send` into a session shows the peer's unread message rather than passing over it, and
// the JSON form lists it; the sender's own message never counts as read for the peer.
TEST_F(VrelChatOnceE2ETest, SendIntoSessionShowsThePeersUnreadMessages) {
  ASSERT_EQ(run(bob_, {"chat", "send-and-leave", "alice", "before yours"}).code, 0);
  std::string session = waitForPending(alice_).value("session_id", "");
  ASSERT_FALSE(session.empty());

  auto sent = run(alice_, {"chat", "send", "--session-id", session, "--body", "mine"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_TRUE(contains(sent.out, "Unread chat messages (1):\n")) << sent.out;
  EXPECT_TRUE(contains(sent.out, "bob: before yours\n")) << sent.out;
  EXPECT_TRUE(contains(sent.out, "Sent chat message ")) << sent.out;
  EXPECT_EQ(run(alice_, {"chat", "open", "bob"}).out, "No unread chat messages for bob\n");

  json again = okJSON(alice_, {"chat", "send", "--session-id", session, "--body", "more"});
  EXPECT_FALSE(again.contains("unread_messages")) << again.dump();
  auto opened = run(bob_, {"chat", "open", "alice"});
  EXPECT_TRUE(contains(opened.out, "alice: mine\n")) << opened.out;
  EXPECT_TRUE(contains(opened.out, "alice: more\n")) << opened.out;
}

// Showing the pending message again and again logs it once, in each log.
TEST_F(VrelChatOnceE2ETest, ShowPendingLogsTheMessageOnce) {
  ASSERT_EQ(run(bob_, {"chat", "send-and-leave", "alice", "log me once"}).code, 0);
  for (int i = 0; i < 3; ++i) {
    auto shown = run(alice_, {"chat", "show-pending", "bob"});
    ASSERT_EQ(shown.code, 0) << shown.err;
    EXPECT_TRUE(contains(shown.out, "Body: log me once\n")) << shown.out;
  }
  // The open that reads it says it was shown before: the pending views showed it.
  auto opened = run(alice_, {"chat", "open", "bob"});
  EXPECT_TRUE(contains(opened.out, "bob [shown before]: log me once\n")) << opened.out;
  EXPECT_EQ(countLines(home_.Join(".config/vrel/logs"), "\"body\":\"log me once\""), 2u)
      << "one record for bob's send, one for alice's receipt";
  EXPECT_EQ(countLines(alice_ + "/.vrel", "\"text\":\"log me once\""), 1u);
}

// Eight opens at once in one worktree: each message is shown by exactly one of them.
TEST_F(VrelChatOnceE2ETest, ParallelOpensShowEachMessageOnce) {
  constexpr int kReaders = 8, kMessages = 5;
  for (int k = 0; k < kMessages; ++k) {
    auto sent = run(bob_, {"chat", "send-and-leave", "alice", "note " + std::to_string(k)});
    ASSERT_EQ(sent.code, 0) << sent.err;
  }
  std::vector<std::future<e2e::VrelRun>> opens;
  for (int i = 0; i < kReaders; ++i)
    opens.push_back(runAsync({"chat", "open", "bob", "--json"}, alice_));
  std::map<std::string, int> shown;
  for (auto& f : opens) {
    e2e::VrelRun r = f.get();
    ASSERT_EQ(r.code, 0) << r.err;
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    if (!doc["messages"].is_array()) continue;
    for (const auto& m : doc["messages"]) ++shown[m.value("body", "")];
  }
  ASSERT_EQ(shown.size(), static_cast<size_t>(kMessages));
  for (const auto& [body, times] : shown) EXPECT_EQ(times, 1) << body;
}

// Without its encryption state the reader cannot open a message: it is shown once with the
// reason and set aside, and the read mark passes it, so the chat after it goes on; once the
// state is back it is shown in full, once.
TEST_F(VrelChatOnceE2ETest, MessageWithoutItsKeyHereIsSetAsideUntilItsKeyIsBack) {
  ASSERT_EQ(run(bob_, {"chat", "send-and-leave", "alice", "sealed", "--e2ee"}).code, 0);
  const std::string state = alice_ + "/.vrel/encryption.yaml";
  const std::string aside = alice_ + "/encryption.yaml.aside";
  std::filesystem::rename(state, aside);
  ASSERT_EQ(run(bob_, {"chat", "send-and-leave", "alice", "plain after"}).code, 0);

  auto opened = run(alice_, {"chat", "open", "bob"});
  ASSERT_EQ(opened.code, 0) << opened.err;
  EXPECT_TRUE(contains(opened.out, "[message ")) << opened.out;
  EXPECT_TRUE(contains(opened.out, "cannot decrypt the message: ")) << opened.out;
  EXPECT_TRUE(contains(opened.out, "; set aside until its key is back here]")) << opened.out;
  EXPECT_TRUE(contains(opened.out, "bob: plain after\n")) << opened.out;
  EXPECT_EQ(run(alice_, {"chat", "open", "bob"}).out, "No unread chat messages for bob\n");

  std::filesystem::rename(aside, state);
  opened = run(alice_, {"chat", "open", "bob"});
  ASSERT_EQ(opened.code, 0) << opened.err;
  EXPECT_TRUE(contains(opened.out, "bob: sealed\n")) << opened.out;
  EXPECT_FALSE(contains(opened.out, "plain after")) << opened.out;
  EXPECT_EQ(run(alice_, {"chat", "open", "bob"}).out, "No unread chat messages for bob\n");
}

}  // namespace
}  // namespace vrel_chat_once_e2e
