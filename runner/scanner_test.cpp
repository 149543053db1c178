/*
 * Runs ScanCommandPipe over scripted reads and checks which callbacks fire, in what order, and
 * what text it returns. Each scan pulls bytes from a ReadFunc until that returns zero or an error,
 * and passes whole lines to one callback and early pieces of an unfinished line to the other.
 * Recorder puts both kinds into one list, so a case checks their relative order as well as their
 * content. The later tests cover the line limit, the bounded collected text and read errors, and
 * the last one checks ShouldEmitPartialLine directly.
 */
#include "runner/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace runner {
namespace {

// Hands out the scripted reads one by one (each cut to the caller's buffer), then the end.
ReadFunc scripted(std::vector<std::string> reads) {
  // Held by pointer because the lambda is not mutable: it could not erase from a vector it
  // captured by value. Copies of the returned function share one script position.
  auto queue = std::make_shared<std::vector<std::string>>(std::move(reads));
  return [queue](std::span<char> buf) -> base::Result<size_t> {
    // Zero bytes mean the end of the input, so a script must not contain an empty string: it would
    // end the scan early.
    if (queue->empty()) return size_t{0};
    std::string& next = queue->front();
    size_t n = std::min(buf.size(), next.size());
    std::copy_n(next.begin(), n, buf.begin());
    // What did not fit stays at the front for the next call, so one long scripted read can span
    // several real ones.
    next.erase(0, n);
    if (next.empty()) queue->erase(queue->begin());
    return n;
  };
}

// Every callback as "L:<line>" or "P:<chunk>", in order.
struct Recorder {
  std::vector<std::string> calls;
  // Both callbacks hold a pointer to this Recorder, so it must outlive the scan and stay where it
  // is.
  LineFunc line() {
    return [this](std::string_view s) { calls.push_back("L:" + std::string(s)); };
  }
  LineFunc partial() {
    return [this](std::string_view s) { calls.push_back("P:" + std::string(s)); };
  }
};

TEST(ScannerTest, LinesAndEarlyChunks) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    bool guard;
    std::vector<std::string> want;
  };
  // In the long-line case the 3001 bytes arrive as 1024, 1024 and 953. The last read is 952 x's
  // and the newline, which comes out as a chunk of its own.
  const std::vector<Case> cases = {
      {"json split over two reads waits for its newline",
       {R"({"type":)", "\"x\"}\n"},
       true,
       {R"(L:{"type":"x"})"}},
      {"json array too", {" [1,", "2]\n"}, true, {"L: [1,2]"}},
      {"prose shows as it comes and ends with a newline chunk",
       {"word", " more\n"},
       true,
       {"P:word", "P: more", "P:\n"}},
      {"without the guard json shows early too", {"{x", "}\n"}, false, {"P:{x", "P:}", "P:\n"}},
      {"carriage return before newline dropped", {"a\r\nb\r\n"}, true, {"L:a", "L:b"}},
      {"complete lines and an unfinished tail in one read",
       {"a\nb\nc", "d\n"},
       true,
       {"L:a", "L:b", "P:c", "P:d", "P:\n"}},
      {"last line without newline still delivered", {"a\nlast"}, true, {"L:a", "P:last"}},
      {"last json line without newline goes to the line callback",
       {"{\"a\":1}"},
       true,
       {"L:{\"a\":1}"}},
      {"empty line", {"\n"}, true, {"L:"}},
      // Once a line started to show, all of it follows: no hole in the shown text.
      {"blank start then json keeps showing the line",
       {"  ", "{\"a\"", "}\n"},
       true,
       {"P:  ", "P:{\"a\"", "P:}", "P:\n"}},
      {"a line longer than one read",
       {std::string(3000, 'x') + "\n"},
       true,
       {"P:" + std::string(1024, 'x'), "P:" + std::string(1024, 'x'), "P:" + std::string(952, 'x'),
        "P:\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto got = ScanCommandPipe(scripted(c.reads), rec.line(), rec.partial(),
                               ScanOptions{.json_guard = c.guard});
    // An assert leaves the whole test, not just this case, because the lines below dereference the
    // result.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // No collect_limit is set here, so nothing is collected.
    EXPECT_EQ(*got, "");
    EXPECT_EQ(rec.calls, c.want);
  }
}

TEST(ScannerTest, WithoutPartialCallbackEveryLineIsWhole) {
  Recorder rec;
  // With no partial callback "wo" has to wait for "rd". The last line has no newline, yet still
  // loses its carriage return.
  auto got = ScanCommandPipe(scripted({"wo", "rd\r\n", "\n", "tail\r"}), rec.line(), nullptr,
                             {.json_guard = true, .collect_limit = 100});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"L:word", "L:", "L:tail"}));
  // Collected lines, joined by newlines, carriage returns removed.
  EXPECT_EQ(*got, "word\n\ntail");
}

TEST(ScannerTest, CollectsLinesShownEarly) {
  Recorder rec;
  // "warn" can be shown before "ing" arrives, but the collected text must still hold the joined
  // line.
  auto got = ScanCommandPipe(scripted({"warn", "ing\nfatal"}), rec.line(), rec.partial(),
                             {.collect_limit = 100});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "warning\nfatal");
}

// A line past the limit is cut: its kept part is delivered as the line (or ends the early
// chunks), the rest up to its newline is dropped with one note, and the next line is whole.
TEST(ScannerTest, LongLinesAreCutAndTheirRestDropped) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    bool partial;
    std::vector<std::string> want;
  };
  // The limit is 10 bytes: {"a":" is six, so only 0123 still fits. In the last case thousands of
  // dropped bytes over many reads still give a single note.
  const std::vector<Case> cases = {
      {"json line cut, next line whole",
       {"{\"a\":\"0123456789", "abcdef\"}\n{\"b\":1}\n"},
       false,
       {"L:{\"a\":\"0123", "N", "L:{\"b\":1}"}},
      {"prose shown early ends its shown text at the cut",
       {"word word ", "word word\nnext\n"},
       true,
       {"P:word word ", "P:\n", "N", "L:next"}},
      {"a line exactly at the limit is kept whole",
       {"0123456789\nx\n"},
       false,
       {"L:0123456789", "L:x"}},
      {"no newline at all: the cut part only",
       {std::string(5000, 'x'), std::string(5000, 'y')},
       false,
       {"L:xxxxxxxxxx", "N"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    ScanOptions o{.json_guard = true, .max_line = 10};
    // The note goes into the same list as the callbacks, which proves it comes after the kept
    // part.
    o.on_cut = [&](std::string_view note) {
      EXPECT_EQ(note, "line longer than 10 bytes: the rest of it is dropped");
      rec.calls.push_back("N");
    };
    auto got =
        ScanCommandPipe(scripted(c.reads), rec.line(), c.partial ? rec.partial() : nullptr, o);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(rec.calls, c.want);
  }
}

// What is collected for an error text is the end of the output, however much came before.
TEST(ScannerTest, CollectionKeepsABoundedTail) {
  std::vector<std::string> reads;
  for (int i = 0; i < 2000; ++i) reads.push_back("noise line " + std::to_string(i) + "\n");
  reads.push_back(std::string(300, 'z') + "\nfatal: out of disk\n");
  auto got = ScanCommandPipe(scripted(reads), nullptr, nullptr, {.collect_limit = 64});
  ASSERT_TRUE(got.has_value());
  // The kept tail is exactly 64 bytes: 45 z's, a newline and the 18 bytes of the last line. The
  // "..." line marking the cut comes on top of the limit.
  EXPECT_EQ(*got, "...\n" + std::string(45, 'z') + "\nfatal: out of disk");
  // Output that fits gets no "..." mark, and its final newline is not kept.
  auto small = ScanCommandPipe(scripted({"only\n"}), nullptr, nullptr, {.collect_limit = 64});
  EXPECT_EQ(*small, "only");
}

TEST(ScannerTest, ReadErrorIsReturned) {
  int calls = 0;
  // The first call delivers one byte and the second fails, so the error arrives with an unfinished
  // line buffered.
  ReadFunc failing = [&](std::span<char> buf) -> base::Result<size_t> {
    if (calls++ == 0) {
      buf[0] = 'a';
      return size_t{1};
    }
    return base::Fail("read: boom");
  };
  auto got = ScanCommandPipe(failing, nullptr, nullptr, {.collect_limit = 100});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "read: boom");
}

TEST(ScannerTest, EarlyDisplayRule) {
  struct Case {
    std::string buffered;
    bool guard, want;
  };
  // With the guard on, the first character after spaces, tabs and carriage returns decides: { or [
  // holds the text back. A newline is not skipped, so "\n{" is shown, as is text that is all
  // blanks.
  const Case cases[] = {
      {"", false, false},      {"", true, false},    {"{", false, true},     {"{", true, false},
      {" \t\r[", true, false}, {"  \t", true, true}, {"text {", true, true}, {"\n{", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldEmitPartialLine(c.buffered, c.guard), c.want)
        << "'" << c.buffered << "' guard=" << c.guard;
  }
}

}  // namespace
}  // namespace runner
