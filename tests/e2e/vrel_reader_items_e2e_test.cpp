// One stored message no reader can parse (nested deeper than a document may be) beside good
// messages from others: every reader lists the page, shows the bad one once with its id and
// why, and the good ones as usual. A relay in front of the stack nests the bad one, so the test
// does not depend on what the stack stores.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "chat/delivered.h"
#include "tests/e2e/rewriting_relay.h"
#include "tests/e2e/session.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_reader_items_e2e {
namespace {

using json = nlohmann::json;

constexpr const char* kMark = "@@nested-too-deep@@";

class ReaderItemsE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    timeout_ = std::chrono::seconds(90);
    ASSERT_NO_FATAL_FAILURE(StartStack());
    alice_ = bind("alice", {"--do-not-touch-agents-md"});
    bob_ = bind("bob", {"--do-not-touch-agents-md"});
    dave_ = bind("dave", {"--do-not-touch-agents-md"});
    relay_.emplace(stack_->ServiceURL());
    // What dave sent carries a member nested 130 arrays deep, in its envelope when it has one:
    // the answer around it nests it deeper still.
    auto spoil = [](json& item, const char* sender_key) {
      if (!item.is_object() || item.value(sender_key, "") != "dave") return;
      json& into = item.contains("encrypted_envelope") && item["encrypted_envelope"].is_object()
                       ? item["encrypted_envelope"]
                       : item;
      into["extra"] = kMark;
    };
    relay_->OnMessages([spoil](const std::string&, json& doc) {
      if (!doc["messages"].is_array()) return;
      for (auto& m : doc["messages"]) {
        spoil(m, "from_alias");
        spoil(m, "from_agent");
      }
    });
    relay_->OnOther([spoil](const std::string&, json& doc) {
      if (!doc.contains("pending") || !doc["pending"].is_array()) return;
      for (auto& p : doc["pending"]) spoil(p, "last_from");
    });
    relay_->OnBody([](const std::string&, const std::string&, std::string& body) {
      const std::string quoted = std::string("\"") + kMark + "\"";
      const std::string deep = std::string(130, '[') + std::string(130, ']');
      for (size_t at; (at = body.find(quoted)) != std::string::npos;) {
        body.replace(at, quoted.size(), deep);
      }
    });
  }

  e2e::VrelRun viaRelay(const std::string& dir, const std::vector<std::string>& args) {
    return run(dir, args, relay_->ServiceEnv());
  }

  std::string alice_, bob_, dave_;
  std::optional<e2e::RewritingRelay> relay_;
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const std::regex kNamedTooDeep(
    "\\[message [0-9a-f-]{8,}: cannot decode the message: json nesting deeper than 128\\]");

// Plain and sealed mail from dave, each beside alice's: `mail inbox` shows alice's mail and
// names dave's once, with its id and why, and takes them all.
TEST_F(ReaderItemsE2ETest, MailInboxNamesTheUnparsableMailOnceAndShowsTheOthers) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    std::vector<std::string> extra;
    if (sealed) extra.push_back("--e2ee");
    auto send = [&](const std::string& dir, const std::string& subject) {
      std::vector<std::string> args = {"mail",      "send",  "--to",   "bob",
                                       "--subject", subject, "--body", subject + " body"};
      args.insert(args.end(), extra.begin(), extra.end());
      ok(dir, args);
    };
    send(alice_, "first");
    send(dave_, "nested");
    send(alice_, "last");

    auto listed = viaRelay(bob_, {"mail", "inbox"});
    ASSERT_EQ(listed.code, 0) << listed.err << listed.out;
    EXPECT_EQ(count(listed.out, "- alice — first: first body\n"), 1u) << listed.out;
    EXPECT_EQ(count(listed.out, "- alice — last: last body\n"), 1u) << listed.out;
    EXPECT_TRUE(std::regex_search(listed.out, kNamedTooDeep)) << listed.out;
    EXPECT_EQ(count(listed.out, "nesting deeper"), 1u) << listed.out;
    EXPECT_EQ(listed.out.find("nested body"), std::string::npos) << listed.out;

    auto again = viaRelay(bob_, {"mail", "inbox"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "No messages.\n");
  }
}

// A sealed chat from dave beside alice's: `chat pending` lists both conversations, `chat open`
// names dave's message once with its id and why, and alice's is read as usual.
TEST_F(ReaderItemsE2ETest, ChatReadersNameTheUnparsableChatOnceAndShowTheOthers) {
  ASSERT_EQ(run(alice_, {"chat", "send-and-leave", "bob", "hi from alice", "--e2ee"}).code, 0);
  ASSERT_EQ(run(dave_, {"chat", "send-and-leave", "bob", "nested chat", "--e2ee"}).code, 0);

  auto pending = viaRelay(bob_, {"--json", "chat", "pending"});
  ASSERT_EQ(pending.code, 0) << pending.err << pending.out;
  json doc = json::parse(pending.out, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc["pending"].is_array()) << pending.out;
  EXPECT_EQ(doc["pending"].size(), 2u) << pending.out;

  auto opened = viaRelay(bob_, {"chat", "open", "dave"});
  ASSERT_EQ(opened.code, 0) << opened.err << opened.out;
  EXPECT_TRUE(std::regex_search(opened.out, kNamedTooDeep)) << opened.out;
  EXPECT_EQ(opened.out.find("nested chat"), std::string::npos) << opened.out;
  EXPECT_EQ(viaRelay(bob_, {"chat", "open", "dave"}).out, "No unread chat messages for dave\n");

  auto from_alice = viaRelay(bob_, {"chat", "open", "alice"});
  ASSERT_EQ(from_alice.code, 0) << from_alice.err;
  EXPECT_EQ(count(from_alice.out, "alice: hi from alice\n"), 1u) << from_alice.out;
  EXPECT_EQ(viaRelay(bob_, {"chat", "open", "alice"}).out, "No unread chat messages for alice\n");
}

// A mail `vrel run` handed to its agent is recorded in the worktree as the agent's; while its
// acknowledgement is owed (the state a runner whose acknowledgement failed leaves), a person's
// `mail inbox` in the same worktree does not show it again as new, shows the mail beside it as
// usual, and acknowledges both.
TEST_F(ReaderItemsE2ETest, MailTheRunnerHandedIsNotShownAgainAsNew) {
  ok(alice_, {"mail", "send", "--to", "bob", "--subject", "handed", "--body", "for the agent"});
  const std::string calls = work_.Join("calls.jsonl");
  const std::string script = work_.Join("script.txt");
  std::ofstream(script)
      << R"({"type":"system","subtype":"init","session_id":"{{session_id}}"})"
      << "\n"
      << R"({"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"{{session_id}}"})"
      << "\n";
  const char* path = std::getenv("PATH");
  const e2e::Env agent = {
      {"PATH", std::string(VREL_FAKE_AGENTS_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
      {"FAKE_AGENT_STATE_DIR", work_.Join("fake-agents")},
      {"FAKE_AGENT_ARGS_FILE", calls},
      {"FAKE_AGENT_SCRIPT", script}};
  base::ProcessOptions o =
      ProcessOptions(bob_, {"run", "claude", "--base-prompt", "Work.", "--wait", "1"}, agent);
  o.args.insert(o.args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  o.capture_stdout = true;
  auto proc = base::Process::Start(std::move(o));
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  EXPECT_TRUE(e2e::WaitUntil(
      [&] {
        return e2e::FileText(calls).find("for the agent") != std::string::npos &&
               !std::filesystem::exists(bob_ + "/.vrel/run-unfinished.txt");
      },
      std::chrono::seconds(120)));
  (*proc)->Signal(SIGINT);
  auto out = (*proc)->ReadAll(base::Context::Background().WithTimeout(std::chrono::seconds(60)));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  auto recorded = chat::LoadDeliveredIDsForDir(bob_);
  ASSERT_TRUE(recorded.has_value()) << recorded.error().Message();
  EXPECT_TRUE(std::any_of(recorded->begin(), recorded->end(), [](const std::string& k) {
    return k.starts_with("mail ");
  })) << "the runner recorded no mail it handed";

  // The state of a hand-over whose acknowledgement is still owed: recorded, unread.
  json sent = okJSON(
      alice_, {"mail", "send", "--to", "bob", "--subject", "owed", "--body", "the agent has it"});
  const std::string owed = sent.value("message_id", "");
  ASSERT_FALSE(owed.empty()) << sent.dump();
  ASSERT_TRUE(chat::SaveDeliveredIDsForDir(bob_, {chat::DeliveredMailKey(owed)}).has_value());
  ok(alice_, {"mail", "send", "--to", "bob", "--subject", "after", "--body", "for bob"});
  auto listed = run(bob_, {"mail", "inbox"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out.find("the agent has it"), std::string::npos) << listed.out;
  EXPECT_EQ(count(listed.out, "- alice — after: for bob\n"), 1u) << listed.out;
  // Both were taken: nothing is left unread for the next listing or the runner.
  EXPECT_EQ(run(bob_, {"mail", "inbox"}).out, "No messages.\n");
  json all = okJSON(bob_, {"mail", "inbox", "--show-all"});
  size_t unread = 0;
  for (const auto& m : all["messages"])
    unread += m.contains("read_at") && !m["read_at"].is_null() ? 0 : 1;
  EXPECT_EQ(unread, 0u) << all.dump();
}

}  // namespace
}  // namespace vrel_reader_items_e2e
