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

TEST(SSEStreamTest, ReadErrorDropsPendingEvent) {
  SSEStream s(std::make_unique<StringBody>("event: e\ndata: x\n", 4096,
                                           base::Error::New("connection reset")));
  auto ev = s.Next();
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(ev.error().Message(), "connection reset");
}

}  // namespace
}  // namespace vrelid
