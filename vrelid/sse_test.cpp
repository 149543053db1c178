/*
 * Feeds text through the SSE reader and the agent event stream above it, then checks the parsing
 * and JSON output of single events. Two fake response bodies stand in for the network: one hands
 * out fixed text in pieces, the other blocks until it is closed. A stream owns its fake and pulls
 * from it as Next is called, with ErrEOF as the normal end. The test of closing uses two threads,
 * which meet through the blocking body's mutex and condition variable.
 */
#include "vrelid/sse.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "vrelid/agent_event.h"
#include "vrelid/http.h"

namespace vrelid {
namespace {

// A body that hands out its text `chunk` bytes at a time, then an optional error.
class StringBody : public BodyReader {
 public:
  // `chunk` must be above 0, or Read would hand out 0 bytes without moving on and the text would
  // never end.
  explicit StringBody(std::string text, size_t chunk = 4096,
                      std::optional<base::Error> err = std::nullopt)
      : text_(std::move(text)), chunk_(chunk), err_(std::move(err)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == text_.size()) {
      if (err_) return base::Fail(*err_);
      return base::Fail(ErrEOF());
    }
    // With 10 bytes of text, a chunk of 3 and a large buffer, the reads give 3, 3, 3 and 1 bytes.
    size_t take = std::min({n, chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  base::Result<void> Close() override { return {}; }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
  std::optional<base::Error> err_;
};

// A body that blocks in Read until it is closed.
class BlockingBody : public BodyReader {
 public:
  // The lock is held from setting reading_ until wait releases it, so a Close that follows
  // WaitReading gets in once this thread is waiting. The predicate also lets a Read that starts
  // after Close return at once.
  base::Result<size_t> Read(char*, size_t) override {
    std::unique_lock lock(mu_);
    reading_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_; });
    return base::Fail("read on closed response body");
  }
  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  void WaitReading() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reading_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;
  bool closed_ = false;
};

SSEStream streamOf(std::string text, size_t chunk = 4096) {
  return SSEStream(std::make_unique<StringBody>(std::move(text), chunk));
}

std::vector<SSEEvent> readAll(SSEStream& s) {
  std::vector<SSEEvent> out;
  for (;;) {
    auto ev = s.Next();
    if (!ev) {
      EXPECT_TRUE(ev.error().Is(ErrEOF())) << ev.error().Message();
      return out;
    }
    out.push_back(*ev);
  }
}

// Expected values are in the order event, data, id, retry, where a retry of -1 means none was
// taken. A block with just "id: 7" gives no event, yet the next event carries id 7. At the end of
// input a block of complete lines is dispatched without its blank line, while a last line with no
// newline is dropped.
TEST(SSEStreamTest, FramingRules) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<SSEEvent> want;
  } cases[] = {
      {"data lines join with newline", "data: a\ndata: b\n\n", {{"", "a\nb", "", -1}}},
      {"no space keeps value, two spaces keep one",
       "data:x\ndata:  y\n\n",
       {{"", "x\n y", "", -1}}},
      {"CRLF reads like LF", "event: e\r\ndata: d\r\n\r\n", {{"e", "d", "", -1}}},
      {"comments change nothing", ": hi\nevent: e\n: mid\ndata: 1\n\n", {{"e", "1", "", -1}}},
      {"retry negative or word ignored",
       "retry: -5\nretry: soon\ndata: x\n\nretry: 3000\ndata: y\n\n",
       {{"", "x", "", -1}, {"", "y", "", 3000}}},
      {"retry with a doubled or lone sign ignored",
       "retry: --5\nretry: +-5\nretry: -\ndata: x\n\nretry: +7\ndata: y\n\n",
       {{"", "x", "", -1}, {"", "y", "", 7}}},
      {"capitalised field ignored", "Event: e\ndata: d\n\n", {{"", "d", "", -1}}},
      {"field without colon is an empty value", "data\n\n", {{"", "", "", -1}}},
      {"blank field name skipped", " : x\ndata: d\n\n", {{"", "d", "", -1}}},
      {"trimmed field name", " event : e\ndata: d\n\n", {{"e", "d", "", -1}}},
      {"id-only block carries over", "id: 7\n\nevent: e\ndata: d\n\n", {{"e", "d", "7", -1}}},
      {"last event and id win",
       "event: a\nevent: b\nid: 1\nid: 2\ndata: d\n\n",
       {{"b", "d", "2", -1}}},
      {"event at end of input dispatched", "event: connected\n", {{"connected", "", "", -1}}},
      {"unterminated last line dropped", "data: a\n\ndata: b", {{"", "a", "", -1}}},
      {"blank lines alone dispatch nothing", "\n\n\n", {}},
  };
  for (const auto& c : cases) {
    // Small chunks cut names, values and CRLF pairs across reads: 3 turns "data: a" into "dat",
    // "a: " and "a" plus what follows. The events must not depend on where the cuts fall.
    for (size_t chunk : {size_t{4096}, size_t{1}, size_t{3}}) {
      auto s = streamOf(c.input, chunk);
      auto got = readAll(s);
      ASSERT_EQ(got.size(), c.want.size()) << c.name << " chunk " << chunk;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].event, c.want[i].event) << c.name;
        EXPECT_EQ(got[i].data, c.want[i].data) << c.name;
        EXPECT_EQ(got[i].id, c.want[i].id) << c.name;
        EXPECT_EQ(got[i].retry, c.want[i].retry) << c.name;
      }
    }
  }
}

TEST(SSEStreamTest, LongLinesSpanManyBuffers) {
  std::string big(3 * SSEStream::kBufferSize + 17, 'x');
  auto s = streamOf("data: " + big + "\n\n");
  auto ev = s.Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->data, big);
  EXPECT_TRUE(s.Next().error().Is(ErrEOF()));
  EXPECT_TRUE(s.Next().error().Is(ErrEOF()));
}

// The block has whole lines but no blank line after them. At a plain end of input it would be
// dispatched, like the "event: connected" framing case; after a read error it may be incomplete,
// so the error is returned instead.
TEST(SSEStreamTest, ReadErrorDropsPendingEvent) {
  SSEStream s(std::make_unique<StringBody>("event: e\ndata: x\n", 4096,
                                           base::Error::New("connection reset")));
  auto ev = s.Next();
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(ev.error().Message(), "connection reset");
}

TEST(SSEStreamTest, CloseFromAnotherThreadEndsBlockedNext) {
  auto body = std::make_unique<BlockingBody>();
  BlockingBody* raw = body.get();
  AgentEventStream stream(std::make_unique<SSEStream>(std::move(body)));
  std::thread closer([&] {
    // Waiting for Read first makes sure Close meets a blocked call rather than one that has not
    // begun.
    raw->WaitReading();
    EXPECT_TRUE(stream.Close().has_value());
  });
  auto ev = stream.Next(base::Context::Background());
  // Joined before the ASSERT, which returns from the test on failure; destroying a thread that is
  // still joinable ends the process.
  closer.join();
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(ev.error().Message(), "read on closed response body");
}

AgentEventStream agentStreamOf(std::string text) {
  return AgentEventStream(
      std::make_unique<SSEStream>(std::make_unique<StringBody>(std::move(text))));
}

// One call to Next passes over an unknown name and a block with no name, and returns the third.
// Its name is matched after trimming, and `raw` keeps the data text whole, `extra` included.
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

// A parse error uses up its event and is not sticky: three failures in a row are followed by the
// good claim_removed event. The last block has neither data nor a closing blank line, and still
// gives the same message as the first.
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
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().Message();
    EXPECT_TRUE(r->has_value()) << name;
    return **r;
  };
  auto connected = parse("connected", R"({"agent_id":"a1","team_id":"t:example.com"})");
  EXPECT_EQ(connected.agent_id, "a1");
  EXPECT_EQ(connected.team_id, "t:example.com");

  // The channel is filled in although the data has none. A wake_mode of "INTERRUPT " still counts,
  // so case and outer spaces are ignored.
  auto chat =
      parse("actionable_chat",
            R"({"message_id":"m","session_id":"s","from_alias":"bob","wake_mode":"INTERRUPT ",
                        "unread_count":3,"sender_waiting":true})");
  EXPECT_EQ(chat.channel, "chat");
  EXPECT_EQ(chat.session_id, "s");
  EXPECT_EQ(chat.unread_count, 3);
  EXPECT_TRUE(chat.sender_waiting);
  EXPECT_TRUE(chat.IsInterruptWake());

  auto mail = parse("actionable_mail",
                    R"({"channel":"  mail ","subject":"hi","message_version":2,"encrypted":true})");
  EXPECT_EQ(mail.channel, "mail");
  EXPECT_EQ(mail.subject, "hi");
  EXPECT_EQ(mail.message_version, 2);
  EXPECT_TRUE(mail.encrypted);
  EXPECT_FALSE(mail.IsInterruptWake());
  EXPECT_TRUE(mail.IsActionableCoordination());

  // A control event is not an interrupt wake even when its wake_mode says interrupt.
  auto ctl = parse("control_interrupt", R"({"signal_id":"sig","wake_mode":"interrupt"})");
  EXPECT_EQ(ctl.signal_id, "sig");
  EXPECT_FALSE(ctl.IsInterruptWake());

  // `text` is the data encoded again, with sorted keys at both levels and angle brackets and
  // ampersands escaped, while `raw` keeps key order and characters and loses just the outer
  // spaces.
  auto err = parse("error", R"( {"z":1,"a":"<&>","m":{"y":true,"b":null}} )");
  EXPECT_EQ(err.text, R"({"a":"\u003c\u0026\u003e","m":{"b":null,"y":true},"z":1})");
  EXPECT_EQ(err.raw, R"({"z":1,"a":"<&>","m":{"y":true,"b":null}})");
}

// Fields still at their empty value are left out, but `type` is written even when empty. `raw` is
// embedded as a JSON object, not as a quoted string.
TEST(AgentEventTest, JSONLeavesOutEmptyFields) {
  AgentEvent ev;
  ev.type = "control_pause";
  ev.raw = R"({"signal_id":"s1"})";
  ev.signal_id = "s1";
  EXPECT_EQ(AgentEventToJSON(ev).dump(),
            R"({"type":"control_pause","raw":{"signal_id":"s1"},"signal_id":"s1"})");
  AgentEvent empty;
  EXPECT_EQ(AgentEventToJSON(empty).dump(), R"({"type":""})");
}

}  // namespace
}  // namespace vrelid
