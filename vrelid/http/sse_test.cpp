/*
 * Checks SSEStream against bodies held in memory: how lines become events, what happens at and
 * beyond each size bound, and how the stream ends. Most tests build a stream from text and call
 * Next until it gives ErrEOF(). The test of the outermost bound uses a body that never ends and
 * counts its bytes, which shows both that reading stops and that it does not start again.
 */
#include "vrelid/http/sse.h"

#include <gtest/gtest.h>

#include "tests/support/fake_bodies.h"
#include "vrelid/http/http.h"

namespace vrelid {
namespace {

using testsupport::StringBody;

SSEStream streamOf(std::string text, size_t chunk = 4096) {
  return SSEStream(std::make_unique<StringBody>(std::move(text), chunk));
}

// Stops at the first error, which must be the end of input. Any other error marks the test as
// failed, and the events read so far are still returned.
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

TEST(SSEStreamTest, FramingRules) {
  struct Case {
    const char* name;
    std::string input;
    // Each row lists event, data, id and retry in that order; skipped_bytes keeps its default of 0
    // and is not compared. An ignored retry leaves -1, as in the row where -5 and "soon" come
    // before the first event and 3000 belongs to the second.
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
      {"byte-order mark at the start dropped",
       "\xEF\xBB\xBF"
       "event: e\ndata: d\n\n",
       {{"e", "d", "", -1}}},
      {"byte-order mark before a blank line", "\xEF\xBB\xBF\nevent: e\n\n", {{"e", "", "", -1}}},
      {"byte-order mark later is part of the line",
       "data: a\n\n\xEF\xBB\xBF"
       "event: e\ndata: b\n\n",
       {{"", "a", "", -1}, {"", "b", "", -1}}},
  };
  for (const auto& c : cases) {
    // The events must not depend on where a read ends, be it inside a field name, between "\r" and
    // "\n" or within the three bytes of the mark.
    for (size_t chunk : {size_t{4096}, size_t{1}, size_t{3}}) {
      auto s = streamOf(c.input, chunk);
      auto got = readAll(s);
      // Stops the test on a difference, since the loop below indexes both lists by the same i.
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
  // 3 * 4096 + 17 is 12,305 bytes of value, more than three full buffers, so the line has to be
  // put together from at least four reads.
  std::string big(3 * SSEStream::kBufferSize + 17, 'x');
  auto s = streamOf("data: " + big + "\n\n");
  auto ev = s.Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->data, big);
  EXPECT_TRUE(s.Next().error().Is(ErrEOF()));
  // Asked again on purpose: the end of input must stay the end.
  EXPECT_TRUE(s.Next().error().Is(ErrEOF()));
}

// An endless body: `prefix`, then `filler` over and over. Counts what was read.
class EndlessBody : public BodyReader {
 public:
  EndlessBody(std::string prefix, std::string filler)
      : prefix_(std::move(prefix)), filler_(std::move(filler)) {}
  // Always fills the whole buffer and never reports the end of input, so only the reader's own
  // bound can stop it. The filler must not be empty, as its size is the divisor below.
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t i = 0;
    for (; i < n; ++i, ++pos_) {
      // With the 9-byte prefix "event: e\n", position 8 is its line break and position 9 is the
      // filler's first byte.
      buf[i] =
          pos_ < prefix_.size() ? prefix_[pos_] : filler_[(pos_ - prefix_.size()) % filler_.size()];
    }
    return i;
  }
  base::Result<void> Close() override { return {}; }
  size_t read() const { return pos_; }

 private:
  std::string prefix_, filler_;
  size_t pos_ = 0;
};

// An event over a bound is read past and reported in its place; the events before and after it
// come through whole, whichever bound it passed and wherever in the event the excess sits.
TEST(SSEStreamTest, OversizedEventIsSkippedAndTheStreamGoesOn) {
  const std::string big_line(SSEStream::kMaxLineBytes, 'x');
  // 6 + 1,048,476 + 1 makes 1,048,483 bytes, which fits in a line. Each value counts 1,048,477
  // with its joining "\n": four add up to 4,193,908, still within the event bound, and the fifth
  // brings 5,242,385.
  const std::string data_line = "data: " + std::string(1024 * 1024 - 100, 'd') + "\n";
  std::string many_lines;
  for (int i = 0; i < 5; ++i) many_lines += data_line;  // each line fits, the event does not
  struct Case {
    const char* name;
    std::string event;
    // A lower limit only, because the count also takes in field names, line breaks and the event's
    // other lines.
    size_t min_skipped;
  } cases[] = {
      {"one data line too long", "event: work_available\ndata: " + big_line + "\n\n",
       big_line.size()},
      {"a long line after a kept one", "event: e\ndata: {}\n: " + big_line + "\ndata: x\n\n",
       big_line.size()},
      {"a line too long without a name", "data: " + big_line + "\n\n", big_line.size()},
      {"data adding up past the bound", "event: e\n" + many_lines + "\n",
       SSEStream::kMaxEventDataBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty end checks that nothing follows the skipped record but the end of input; the other
    // one checks that the next event starts clean, with no name, data or count left over.
    for (const char* end : {"", "event: after\ndata: 2\n\n"}) {
      auto s = streamOf("event: before\ndata: 1\n\n" + c.event + end);
      auto first = s.Next();
      ASSERT_TRUE(first.has_value()) << first.error().Message();
      EXPECT_EQ(first->event, "before");
      EXPECT_EQ(first->data, "1");
      auto skipped = s.Next();
      ASSERT_TRUE(skipped.has_value()) << skipped.error().Message();
      EXPECT_GE(skipped->skipped_bytes, c.min_skipped);
      EXPECT_EQ(skipped->event, "");
      EXPECT_EQ(skipped->data, "");
      if (*end != '\0') {
        auto after = s.Next();
        ASSERT_TRUE(after.has_value()) << after.error().Message();
        EXPECT_EQ(after->event, "after");
        EXPECT_EQ(after->data, "2");
        EXPECT_EQ(after->skipped_bytes, 0u);
      }
      auto eof = s.Next();
      ASSERT_FALSE(eof.has_value());
      EXPECT_TRUE(eof.error().Is(ErrEOF())) << eof.error().Message();
    }
  }
}

TEST(SSEStreamTest, LinesAndEventDataAreBounded) {
  const std::string error =
      "sse: event larger than 67108864 bytes; the stream cannot be read past it";
  struct Case {
    const char* name;
    std::string prefix, filler;
    std::string error;
    // Allows for bytes read but not counted. An endless line overshoots by about a buffer. The
    // endless data counts only values until skipping starts, which leaves out the 6 bytes of
    // "data: " on about 4,191 lines, some 25,000 bytes.
    size_t max_read;
  } cases[] = {
      {"a line without end", "event: e\n", "x", error,
       SSEStream::kMaxSkippedEventBytes + 2 * SSEStream::kBufferSize},
      {"an event whose data never ends", "event: e\n", "data: " + std::string(1000, 'x') + "\n",
       error, SSEStream::kMaxSkippedEventBytes + 2 * 1024 * 1024},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream owns the body; the plain pointer is kept for its byte count and stays valid while
    // s lives, which is to the end of this pass.
    auto* body = new EndlessBody(c.prefix, c.filler);
    SSEStream s{std::unique_ptr<BodyReader>(body)};
    auto ev = s.Next();
    ASSERT_FALSE(ev.has_value());
    EXPECT_EQ(ev.error().Message(), c.error);
    EXPECT_LT(body->read(), c.max_read);
    // The stream cannot be framed any more: later calls fail the same way without reading.
    size_t before = body->read();
    EXPECT_EQ(s.Next().error().Message(), c.error);
    EXPECT_EQ(body->read(), before);
  }

  // Right at the bounds everything still reads.
  std::string line = "data: " + std::string(SSEStream::kMaxLineBytes - 7, 'y') + "\n";
  // 6 bytes of "data: ", 1,048,569 of value and the line break make exactly 1,048,576. The bound
  // refuses only what is larger, so the line is kept.
  ASSERT_EQ(line.size(), SSEStream::kMaxLineBytes);
  auto s = streamOf(line + "\n");
  auto ev = s.Next();
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->data.size(), SSEStream::kMaxLineBytes - 7);
}

// Both lines are complete and only the blank line is missing. At a plain end of input this event
// would be dispatched; after a read error it must not be, since more of it may have been on the
// way.
TEST(SSEStreamTest, ReadErrorDropsPendingEvent) {
  SSEStream s(std::make_unique<StringBody>("event: e\ndata: x\n", 4096,
                                           base::Error::New("connection reset")));
  auto ev = s.Next();
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(ev.error().Message(), "connection reset");
}

}  // namespace
}  // namespace vrelid
