#include "chat/workflow.h"

#include <gtest/gtest.h>

#include "chat/lookup.h"
#include "tests/support/fake_bodies.h"

namespace chat {
namespace {

Event message(std::string id, std::string from_agent, std::string from_address = "") {
  Event e;
  e.type = kEventMessage;
  e.message_id = std::move(id);
  e.from_agent = std::move(from_agent);
  e.from_address = std::move(from_address);
  return e;
}

// Each row: the sent id, then a sequence of (message id, sender alias) and the expected
// (reply, skip) answers in order.
TEST(ReplyClassifierTest, SkipsUpToAndIncludingTheOwnMessage) {
  struct Step {
    const char* id;
    const char* from;
    bool reply;
    bool skip;
  };
  struct Case {
    const char* name;
    const char* sent;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {
      {"reply before own is skipped",
       "m1",
       {{"m0", "bob", false, true}, {"m1", "amy", false, true}, {"m2", "bob", true, false}}},
      {"own first, then others",
       "m1",
       {{"m1", "amy", false, true}, {"m2", "carol", false, false}, {"m3", "bob", true, false}}},
      {"no sent id counts at once", "", {{"m9", "bob", true, false}}},
      {"never seeing the own message skips everything",
       "m1",
       {{"m2", "bob", false, true}, {"m3", "bob", false, true}}},
      {"a case-different sender is not the target",
       "",
       {{"m2", "Bob", false, false}, {"m3", "bob", true, false}}},
  };
  for (const auto& c : cases) {
    auto names = normalizedChatTargetNames(base::Context::Background(), nullptr, "bob", {});
    auto classify = sendReplyClassifier(c.sent, {names}, {});
    for (const auto& s : c.steps) {
      ReplyDecision d = classify(message(s.id, s.from));
      EXPECT_EQ(d.reply, s.reply) << c.name << " at " << s.id;
      EXPECT_EQ(d.skip, s.skip) << c.name << " at " << s.id;
    }
  }
}

std::string frame(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

WaitParams scripted(std::string body, int wait_seconds, std::vector<std::string>* calls) {
  WaitParams p;
  p.session_id = "s1";
  p.wait_seconds = wait_seconds;
  p.on_status = [calls](std::string_view kind, std::string_view msg) {
    calls->push_back(std::string(kind) + ": " + std::string(msg));
  };
  p.classify = [](const Event&) { return ReplyDecision{true, false}; };
  p.open_stream = [body](base::SysTime, std::optional<base::SysTime>) {
    return base::Result<std::unique_ptr<vrelid::SSEStream>>(
        std::make_unique<vrelid::SSEStream>(std::make_unique<testsupport::StringBody>(body)));
  };
  return p;
}

TEST(WaitTest, HangOnExtensionsThenReply) {
  std::vector<std::string> calls;
  std::string body =
      frame("typing", R"({"agent":"bob"})") +
      frame("message", R"({"message_id":"a","from_agent":"bob","body":"soon","hang_on":true,)"
                       R"("extends_wait_seconds":90})") +
      frame("message", R"({"message_id":"b","from_agent":"bob","body":"busy","hang_on":true,)"
                       R"("extends_wait_seconds":45})") +
      frame("message", R"({"message_id":"c","from_agent":"bob","body":"later","hang_on":true})") +
      frame("message", R"({"message_id":"d","from_agent":"bob","body":"done",)"
                       R"("sender_leaving":true,"sender_waiting":true})");
  auto r = waitForMessage(base::Context::Background(), nullptr, scripted(body, 5, &calls));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, kStatusSenderLeft);
  EXPECT_EQ(r->reply, "done");
  EXPECT_TRUE(r->sender_waiting);
  EXPECT_EQ(r->waited_seconds, 0);
  EXPECT_EQ(r->events.size(), 4u);  // the unknown event is not collected
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "extend_wait: bob: soon",
                       "wait_extended: wait extended by 1 min (bob requested more time)",
                       "extend_wait: bob: busy",
                       "wait_extended: wait extended by 45s (bob requested more time)",
                       "extend_wait: bob: later"}));
}

TEST(WaitTest, StreamEndIsATimeoutAndMissingEnvelopeAnError) {
  std::vector<std::string> calls;
  auto ended = waitForMessage(base::Context::Background(), nullptr,
                              scripted(frame("read_receipt", "not json"), 30, &calls));
  ASSERT_TRUE(ended.has_value()) << ended.error().Message();
  EXPECT_EQ(ended->status, kStatusTimeout);
  ASSERT_EQ(ended->events.size(), 1u);
  EXPECT_EQ(ended->events[0].type, "read_receipt");

  auto missing = waitForMessage(
      base::Context::Background(), nullptr,
      scripted(frame("message", R"({"message_id":"x","content_mode":"encrypted_v2"})"), 30,
               &calls));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "encrypted chat event is missing encrypted envelope");
}

TEST(WaitTest, TimerEndsAWaitOnAQuietStream) {
  WaitParams p;
  p.session_id = "s1";
  p.wait_seconds = 0;
  p.open_stream = [](base::SysTime, std::optional<base::SysTime>) {
    return base::Result<std::unique_ptr<vrelid::SSEStream>>(
        std::make_unique<vrelid::SSEStream>(std::make_unique<testsupport::BlockingBody>()));
  };
  auto r = waitForMessage(base::Context::Background(), nullptr, p);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, kStatusTimeout);
  EXPECT_EQ(r->waited_seconds, 0);
}

TEST(WaitTest, ExtensionMessageForms) {
  EXPECT_EQ(waitExtendedMessage(45, "x"), "wait extended by 45s (x)");
  EXPECT_EQ(waitExtendedMessage(60, "x"), "wait extended by 1 min (x)");
  EXPECT_EQ(waitExtendedMessage(150, "x"), "wait extended by 2 min (x)");
}

}  // namespace
}  // namespace chat
