/*
 * Checks the agent event stream and its JSON form, using fake response bodies in place of a
 * connection. The stream tests feed literal SSE text through agentStreamOf and read with Next,
 * covering dropped, oversized, malformed and too deeply nested events, and that reading goes on
 * after each. The remaining tests call ParseAgentEvent and AgentEventToJSON directly. One test
 * uses a second thread to close a stream while Next is blocked.
 */
#include "vrelid/service/agent_event.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "tests/support/fake_bodies.h"
#include "vrelid/http/sse.h"

namespace vrelid {
namespace {

using testsupport::BlockingBody;
using testsupport::StringBody;

TEST(SSEStreamTest, CloseFromAnotherThreadEndsBlockedNext) {
  auto body = std::make_unique<BlockingBody>();
  // Ownership of the body moves into the stream on the next line, so this pointer is borrowed; it
  // stays valid because the stream outlives the joined thread.
  BlockingBody* raw = body.get();
  AgentEventStream stream(std::make_unique<SSEStream>(std::move(body)));
  std::thread closer([&] {
    // Waits until the read has begun, so that Close meets a blocked Next and not one that has yet
    // to start.
    raw->WaitReading();
    EXPECT_TRUE(stream.Close().has_value());
  });
  auto ev = stream.Next(base::Context::Background());
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the process.
  closer.join();
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(ev.error().Message(), "read on closed response body");
}

AgentEventStream agentStreamOf(std::string text) {
  return AgentEventStream(
      std::make_unique<SSEStream>(std::make_unique<StringBody>(std::move(text))));
}

// The first event has a name outside the table and the second has none, so one Next call passes
// both and returns the third. Its name is padded with spaces to show that trimming happens before
// the lookup, and its "extra" key is ignored yet still present in raw.
TEST(AgentEventStreamTest, SkipsUnknownAndUnnamedEvents) {
  auto s = agentStreamOf(
      "event: message\ndata: {}\n\n"
      "data: {\"task_id\":\"t\"}\n\n"
      "event:  work_available \ndata: {\"task_id\":\"t1\",\"title\":\"Fix\",\"extra\":1}\n\n");
  auto ev = s.Next(base::Context::Background());
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->type, "work_available");
  EXPECT_EQ(ev->task_id, "t1");
  EXPECT_EQ(ev->title, "Fix");
  EXPECT_EQ(ev->raw, "{\"task_id\":\"t1\",\"title\":\"Fix\",\"extra\":1}");
  EXPECT_TRUE(s.Next(base::Context::Background()).error().Is(ErrEOF()));
}

TEST(AgentEventStreamTest, OversizedEventIsReportedAndPassedOver) {
  // The title alone is kMaxLineBytes long, so the data line around it, with its key and task_id,
  // is certain to exceed the limit.
  std::string title(SSEStream::kMaxLineBytes, 'T');
  auto s = agentStreamOf(
      "event: work_available\ndata: {\"task_id\":\"t1\"}\n\n"
      "event: work_available\ndata: {\"task_id\":\"t2\",\"title\":\"" +
      title +
      "\"}\n\n"
      "event: claim_removed\ndata: {\"task_id\":\"t3\"}\n\n");
  std::vector<size_t> skipped;
  s.OnSkipped([&](size_t bytes) { skipped.push_back(bytes); });
  auto ctx = base::Context::Background();
  std::vector<std::string> ids;
  for (;;) {
    auto ev = s.Next(ctx);
    if (!ev) {
      EXPECT_TRUE(ev.error().Is(ErrEOF())) << ev.error().Message();
      break;
    }
    ids.push_back(ev->task_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t3"}));
  ASSERT_EQ(skipped.size(), 1u);
  // The count covers more than the title, because the rest of the event was read past too.
  EXPECT_GT(skipped[0], title.size());
}

// Each bad event costs exactly one failed Next, and the good claim_removed after three of them is
// still delivered. The final event has no blank line after it, yet it is dispatched at the end of
// input and fails for lack of data, as the first one does.
TEST(AgentEventStreamTest, ParseErrorsNameTheEventAndStreamGoesOn) {
  auto s = agentStreamOf(
      "event: connected\n\n"  // named without data: dispatched, then fails to parse
      "event: control_pause\ndata: [1]\n\n"
      "event: actionable_mail\ndata: {\"unread_count\":\"x\"}\n\n"
      "event: claim_removed\ndata: {\"task_id\":\"t9\"}\n\n"
      "event: connected\n");
  auto ctx = base::Context::Background();
  auto e1 = s.Next(ctx);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().Message(), "parse connected event: unexpected end of JSON input");
  auto e2 = s.Next(ctx);
  ASSERT_FALSE(e2.has_value());
  // Only the prefix is compared here, as the rest of the wording comes from the JSON helpers.
  EXPECT_TRUE(e2.error().Message().starts_with("parse control_pause event: "))
      << e2.error().Message();
  auto e3 = s.Next(ctx);
  ASSERT_FALSE(e3.has_value());
  EXPECT_TRUE(e3.error().Message().starts_with("parse actionable_mail event: "));
  auto ok = s.Next(ctx);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->task_id, "t9");
  auto e4 = s.Next(ctx);
  ASSERT_FALSE(e4.has_value());
  EXPECT_EQ(e4.error().Message(), "parse connected event: unexpected end of JSON input");
}

TEST(AgentEventTest, FieldsPerEventKind) {
  auto parse = [](std::string name, std::string data) {
    auto r = ParseAgentEvent(SSEEvent{name, data, "", -1});
    // EXPECT is used because gtest's ASSERT macros need a function returning void, and this lambda
    // returns the event.
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().Message();
    EXPECT_TRUE(r->has_value()) << name;
    return **r;
  };
  auto connected = parse("connected", R"({"agent_id":"a1","team_id":"t:example.com"})");
  EXPECT_EQ(connected.agent_id, "a1");
  EXPECT_EQ(connected.team_id, "t:example.com");

  auto chat =
      parse("actionable_chat",
            R"({"message_id":"m","session_id":"s","from_alias":"bob","wake_mode":"INTERRUPT ",
                        "unread_count":3,"sender_waiting":true})");
  // The data has no channel key, so the value comes from the event type.
  EXPECT_EQ(chat.channel, "chat");
  EXPECT_EQ(chat.session_id, "s");
  EXPECT_EQ(chat.unread_count, 3);
  EXPECT_TRUE(chat.sender_waiting);
  // "INTERRUPT " matches after trimming and lower-casing.
  EXPECT_TRUE(chat.IsInterruptWake());

  auto mail = parse("actionable_mail",
                    R"({"channel":"  mail ","subject":"hi","message_version":2,"encrypted":true})");
  EXPECT_EQ(mail.channel, "mail");
  EXPECT_EQ(mail.subject, "hi");
  EXPECT_EQ(mail.message_version, 2);
  EXPECT_TRUE(mail.encrypted);
  EXPECT_FALSE(mail.IsInterruptWake());
  EXPECT_TRUE(mail.IsActionableCoordination());

  auto ctl = parse("control_interrupt", R"({"signal_id":"sig","wake_mode":"interrupt"})");
  EXPECT_EQ(ctl.signal_id, "sig");
  // False on two counts: a control event is not actionable, and its wake_mode key is never read
  // into the struct.
  EXPECT_FALSE(ctl.IsInterruptWake());

  auto err = parse("error", R"( {"z":1,"a":"<&>","m":{"y":true,"b":null}} )");
  // Keys are sorted at both levels and "<&>" is escaped, while raw below differs from the input
  // only by the trimmed outer spaces.
  EXPECT_EQ(err.text, R"({"a":"\u003c\u0026\u003e","m":{"b":null,"y":true},"z":1})");
  EXPECT_EQ(err.raw, R"({"z":1,"a":"<&>","m":{"y":true,"b":null}})");
}

TEST(AgentEventTest, JSONLeavesOutEmptyFields) {
  AgentEvent ev;
  ev.type = "control_pause";
  ev.raw = R"({"signal_id":"s1"})";
  ev.signal_id = "s1";
  // Compares the dumped string, so key order is checked as well as content. The default event that
  // follows keeps only "type", even though it is empty.
  EXPECT_EQ(AgentEventToJSON(ev).dump(),
            R"({"type":"control_pause","raw":{"signal_id":"s1"},"signal_id":"s1"})");
  AgentEvent empty;
  EXPECT_EQ(AgentEventToJSON(empty).dump(), R"({"type":""})");
}

TEST(AgentEventStreamTest, DeeplyNestedEventDataIsRefused) {
  // An "error" event's data is written out again, which walks every level of it.
  auto s =
      agentStreamOf("event: error\ndata: " + std::string(100000, '[') + std::string(100000, ']') +
                    "\n\n"
                    "event: claim_removed\ndata: {\"task_id\":\"t9\"}\n\n");
  // The 100000 levels are refused by the depth limit of 128 during parsing, before the data is
  // checked for being an object or written out. The refused event is consumed, so the next call
  // returns t9.
  auto ctx = base::Context::Background();
  auto deep = s.Next(ctx);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "parse error event: json nesting deeper than 128");
  auto next = s.Next(ctx);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(next->task_id, "t9");
}

}  // namespace
}  // namespace vrelid
