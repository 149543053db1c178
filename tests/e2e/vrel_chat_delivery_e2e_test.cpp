// `vrel chat` delivery between two teammates on vrel-stack: encrypted messages in both
// directions within one session, a plain wait answered in encrypted form, one name per sender,
// messages acknowledged only once their output was written, and the delivered-ids store under
// parallel opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/json.h"
#include "tests/e2e/holding_proxy.h"
#include "tests/e2e/session.h"
#include "tests/support/recording_server.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_chat_delivery_e2e {
namespace {

using json = nlohmann::json;

class VrelChatDeliveryE2ETest : public e2e::Session {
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

  // The ids recorded in the worktree's delivered-ids store.
  std::set<std::string> deliveredIDs(const std::string& dir) {
    std::ifstream in(dir + "/.vrel/chat-delivered-ids.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json doc = json::parse(text, nullptr, false);
    std::set<std::string> out;
    if (!doc.is_object()) return out;
    for (auto it = doc.begin(); it != doc.end(); ++it) out.insert(it.key());
    return out;
  }

  std::string alice_, bob_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every encrypted message of a session reaches the peer, whoever sent first and however many
// came before; the keys are found the same way for the first message and the later ones.
TEST_F(VrelChatDeliveryE2ETest, EncryptedMessagesFromEitherSideAllArrive) {
  for (const char* body : {"one", "two", "three"}) {
    auto sent = run(bob_, {"chat", "send-and-leave", "alice", body, "--e2ee"});
    ASSERT_EQ(sent.code, 0) << body << ": " << sent.err;
    EXPECT_EQ(sent.out, "Message sent to alice\n");
  }
  for (const char* body : {"four", "five"}) {
    auto sent = run(alice_, {"chat", "send-and-leave", "bob", body, "--e2ee"});
    ASSERT_EQ(sent.code, 0) << body << ": " << sent.err;
  }
  json history = okJSON(bob_, {"chat", "history", "alice"});
  std::string session = history.value("session_id", "");
  ASSERT_FALSE(session.empty()) << history.dump();
  auto sent = run(bob_, {"chat", "send", "--session-id", session, "--body", "six", "--e2ee"});
  ASSERT_EQ(sent.code, 0) << sent.err;

  history = okJSON(alice_, {"chat", "history", "bob"});
  std::vector<std::string> bodies;
  for (const auto& m : history["messages"]) {
    EXPECT_TRUE(m.contains("encrypted_envelope")) << m.dump();
    bodies.push_back(m.value("body", ""));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three", "four", "five", "six"}));
}

// A wait started in plain text receives the encrypted answer, and the session the plain
// message opened takes further encrypted messages from the other side.
TEST_F(VrelChatDeliveryE2ETest, PlainWaitReceivesEncryptedReplies) {
  auto waiting = runAsync({"chat", "send-and-wait", "bob", "question", "--wait", "60"}, alice_);
  ASSERT_FALSE(waitForPending(bob_).empty());

  auto answer = run(bob_, {"chat", "send-and-wait", "alice", "answer", "--e2ee", "--wait", "0"});
  ASSERT_EQ(answer.code, 0) << answer.err;
  e2e::VrelRun waited = waiting.get();
  ASSERT_EQ(waited.code, 0) << waited.err;
  EXPECT_TRUE(contains(waited.out, "Body: answer\n")) << waited.out;

  auto more = run(bob_, {"chat", "send-and-leave", "alice", "more", "--e2ee"});
  ASSERT_EQ(more.code, 0) << more.err;
  auto opened = run(alice_, {"chat", "open", "bob"});
  ASSERT_EQ(opened.code, 0) << opened.err;
  EXPECT_TRUE(contains(opened.out, ": more\n")) << opened.out;
}

// A teammate goes by its alias in every place a chat message is shown.
TEST_F(VrelChatDeliveryE2ETest, OneLabelPerSender) {
  auto waiting = runAsync({"chat", "send-and-wait", "bob", "hello", "--wait", "60"}, alice_);
  json pending = waitForPending(bob_);
  EXPECT_EQ(pending.value("last_from", ""), "alice") << pending.dump();
  auto listed = run(bob_, {"chat", "pending"});
  EXPECT_TRUE(contains(listed.out, "  CHAT WAITING: alice ")) << listed.out;
  auto shown = run(bob_, {"chat", "show-pending", "alice"});
  EXPECT_TRUE(contains(shown.out, "Chat from: alice")) << shown.out;
  // show-pending showed and logged it already, and open says so.
  auto opened = run(bob_, {"chat", "open", "alice"});
  EXPECT_TRUE(contains(opened.out, "] alice [shown before]: hello\n")) << opened.out;

  ASSERT_EQ(run(bob_, {"chat", "send-and-wait", "alice", "hi", "--wait", "0"}).code, 0);
  e2e::VrelRun waited = waiting.get();
  ASSERT_EQ(waited.code, 0) << waited.err;
  EXPECT_EQ(waited.out.rfind("Chat from: bob — ", 0), 0u) << waited.out;
  auto history = run(alice_, {"chat", "history", "bob"});
  EXPECT_TRUE(contains(history.out, "] alice: hello\n")) << history.out;
  EXPECT_TRUE(contains(history.out, "] bob: hi\n")) << history.out;
}

// A message is marked read and recorded as delivered only once the output showing it was
// written; a failed write is an error exit and the message is offered again.
TEST_F(VrelChatDeliveryE2ETest, UnwrittenOutputAcknowledgesNothing) {
  ASSERT_EQ(run(bob_, {"chat", "send-and-leave", "alice", "unseen", "--e2ee"}).code, 0);

  const std::vector<std::vector<std::string>> commands = {
      {"chat", "open", "bob"},
      {"chat", "open", "bob", "--json"},
      {"chat", "pending"},
      {"chat", "history", "bob", "--json"},
  };
  for (const auto& args : commands) {
    e2e::VrelRun r = runToFullDevice(alice_, args);
    EXPECT_EQ(r.code, 1) << args[1] << ": " << r.err;
    EXPECT_TRUE(contains(r.err, "No space left on device")) << r.err;
  }
  EXPECT_TRUE(deliveredIDs(alice_).empty());
  json pending = okJSON(alice_, {"chat", "pending"});
  ASSERT_EQ(pending["pending"].size(), 1u) << pending.dump();
  EXPECT_EQ(pending["pending"][0].value("unread_count", 0), 1) << pending.dump();

  auto opened = run(alice_, {"chat", "open", "bob"});
  ASSERT_EQ(opened.code, 0) << opened.err;
  EXPECT_TRUE(contains(opened.out, ": unseen\n")) << opened.out;
  EXPECT_EQ(deliveredIDs(alice_).size(), 1u);
  EXPECT_EQ(run(alice_, {"chat", "open", "bob"}).out, "No unread chat messages for bob\n");
}

// A reader started with its standard output closed refuses before it reads: nothing reaches a
// descriptor that a socket could have taken, and every message stays unread.
TEST_F(VrelChatDeliveryE2ETest, AReaderWithoutStandardOutputReadsNothing) {
  ASSERT_EQ(run(bob_, {"chat", "send-and-leave", "alice", "unseen", "--e2ee"}).code, 0);
  ASSERT_EQ(run(bob_, {"mail", "send", "--to", "alice", "--subject", "Unseen", "--body",
                       "sealed body", "--e2ee"})
                .code,
            0);
  const std::vector<std::vector<std::string>> readers = {
      {"mail", "inbox"},
      {"mail", "inbox", "--json"},
      {"chat", "open", "bob"},
      {"chat", "open", "bob", "--json"},
      {"chat", "listen", "bob", "--wait", "1"},
      {"chat", "send-and-wait", "bob", "are you there", "--wait", "1"},
      {"chat", "history", "bob"},
  };
  for (const auto& args : readers) {
    e2e::VrelRun r = runWithStdoutClosed(alice_, args);
    EXPECT_EQ(r.code, 1) << args[1] << ": " << r.err;
    EXPECT_TRUE(contains(r.err, "standard output is closed")) << args[1] << ": " << r.err;
  }
  EXPECT_TRUE(deliveredIDs(alice_).empty());
  json pending = okJSON(alice_, {"chat", "pending"});
  ASSERT_EQ(pending["pending"].size(), 1u) << pending.dump();
  EXPECT_EQ(pending["pending"][0].value("unread_count", 0), 1) << pending.dump();
  // Nothing was sent either.
  EXPECT_FALSE(contains(run(bob_, {"chat", "history", "alice"}).out, "are you there"));
  json inbox = okJSON(alice_, {"mail", "inbox"});
  ASSERT_EQ(inbox["messages"].size(), 1u) << inbox.dump();
  EXPECT_EQ(inbox["messages"][0]["body"], "sealed body");
}

// `marked_read` says what was marked: 0 when the service refused the mark, and the message then
// stays unread for the next open.
TEST_F(VrelChatDeliveryE2ETest, MarkedReadCountsOnlyWhatWasMarked) {
  ASSERT_EQ(run(bob_, {"chat", "send-and-leave", "alice", "first"}).code, 0);
  e2e::HoldingProxy service(stack_->ServiceURL());
  service.Refuse("POST", "/read", 503);
  auto refused = run(alice_, {"chat", "open", "bob", "--json"}, {{"TELVO_URL", service.URL()}});
  ASSERT_EQ(refused.code, 0) << refused.err;
  json doc = json::parse(refused.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << refused.out;
  EXPECT_EQ(doc["marked_read"], 0) << refused.out;
  ASSERT_EQ(doc["messages"].size(), 1u) << refused.out;
  EXPECT_TRUE(contains(refused.err, "could not be marked read")) << refused.err;
  json pending = okJSON(alice_, {"chat", "pending"});
  ASSERT_EQ(pending["pending"].size(), 1u) << pending.dump();

  ASSERT_EQ(run(bob_, {"chat", "send-and-leave", "alice", "second"}).code, 0);
  json marked = okJSON(alice_, {"chat", "open", "bob"});
  EXPECT_EQ(marked["marked_read"], 2) << marked.dump();
  EXPECT_TRUE(okJSON(alice_, {"chat", "pending"})["pending"].empty());
}

// A service that answers an unread read with the newest messages rather than the oldest: the
// reader shows what it got and marks nothing (a read mark would take the older unseen ones
// along), says so, and a later read against the stack shows the rest. Every message is shown
// once; none is marked read unseen.
TEST_F(VrelChatDeliveryE2ETest, AServiceReturningTheNewestPageLosesNothing) {
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(run(bob_, {"chat", "send-and-leave", "alice", "note " + std::to_string(i)}).code, 0);
  }
  const std::string upstream = stack_->ServiceURL();
  testsupport::RecordingServer newest;
  newest.Respond([&](const httplib::Request& req, httplib::Response& res) {
    httplib::Request ask = req;
    bool unread = req.method == "GET" && req.path.ends_with("/messages") &&
                  req.get_param_value("unread_only") == "true";
    size_t limit = 2;
    if (unread) {
      // All unread from the stack, then the newest of them, at most two a page.
      std::string l = req.get_param_value("limit");
      if (!l.empty()) limit = std::min<size_t>(limit, std::stoul(l));
      ask.target = req.path + "?unread_only=true";
    }
    auto got = testsupport::ForwardTo(upstream, ask, /*with_host=*/true);
    if (!got) {
      res.status = 502;
      return;
    }
    res.status = got->status;
    std::string body = got->body;
    for (size_t at = 0; (at = body.find(upstream, at)) != std::string::npos;) {
      body.replace(at, upstream.size(), newest.URL());
    }
    json doc = json::parse(body, nullptr, false);
    if (unread && doc.is_object() && doc["messages"].is_array() && doc["messages"].size() > limit) {
      json page = json::array();
      for (size_t i = doc["messages"].size() - limit; i < doc["messages"].size(); ++i) {
        page.push_back(doc["messages"][i]);
      }
      doc["messages"] = page;
      body = doc.dump();
    }
    res.set_content(body, "application/json");
  });
  auto first = run(alice_, {"chat", "open", "bob", "--json"}, {{"TELVO_URL", newest.URL()}});
  ASSERT_EQ(first.code, 0) << first.err;
  json doc = json::parse(first.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << first.out;
  ASSERT_EQ(doc["messages"].size(), 2u) << first.out;
  EXPECT_EQ(doc["messages"][0]["body"], "note 4");
  EXPECT_EQ(doc["messages"][1]["body"], "note 5");
  EXPECT_EQ(doc["marked_read"], 0);
  EXPECT_TRUE(contains(first.err, "none is marked read")) << first.err;
  json pending = okJSON(alice_, {"chat", "pending"});
  ASSERT_EQ(pending["pending"].size(), 1u) << pending.dump();
  EXPECT_EQ(pending["pending"][0].value("unread_count", 0), 5) << pending.dump();

  // Against a service that reads oldest first the rest comes, once, and all is marked read.
  json rest = okJSON(alice_, {"chat", "open", "bob"});
  ASSERT_EQ(rest["messages"].size(), 3u) << rest.dump();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rest["messages"][i]["body"], "note " + std::to_string(i + 1));
  }
  EXPECT_TRUE(okJSON(alice_, {"chat", "pending"})["pending"].empty());
}

// Opens running at the same time in one worktree each record what they showed: no save drops
// the ids of another.
TEST_F(VrelChatDeliveryE2ETest, ParallelOpensRecordEveryDeliveredID) {
  constexpr int kPeers = 8, kMessages = 3;
  std::vector<std::string> peers;
  for (int i = 0; i < kPeers; ++i) {
    std::string alias = "peer" + std::to_string(i);
    peers.push_back(bind(alias, {"--do-not-touch-agents-md"}));
    for (int k = 0; k < kMessages; ++k) {
      auto sent = run(peers.back(),
                      {"chat", "send-and-leave", "alice", alias + " says " + std::to_string(k)});
      ASSERT_EQ(sent.code, 0) << sent.err;
    }
  }
  std::vector<std::future<e2e::VrelRun>> opens;
  for (int i = 0; i < kPeers; ++i) {
    opens.push_back(runAsync({"chat", "open", "peer" + std::to_string(i), "--json"}, alice_));
  }
  std::set<std::string> shown;
  for (auto& f : opens) {
    e2e::VrelRun r = f.get();
    ASSERT_EQ(r.code, 0) << r.err;
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object() && doc["messages"].is_array()) << r.out;
    for (const auto& m : doc["messages"]) shown.insert(m.value("message_id", ""));
  }
  EXPECT_EQ(shown.size(), static_cast<size_t>(kPeers * kMessages));
  EXPECT_EQ(deliveredIDs(alice_), shown);
}

}  // namespace
}  // namespace vrel_chat_delivery_e2e
