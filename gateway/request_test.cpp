#include "gateway/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gateway {
namespace {

// The answers' escaping written out plainly: each <, > and & as its \u form, a final newline.
std::string escapedByHand(const std::string& compact) {
  std::string out;
  for (char c : compact) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out + "\n";
}

std::string drained(const EscapedJSONBody& body, size_t max) {
  std::string out;
  size_t cursor = 0;
  for (;;) {
    std::string piece;
    body.Next(&cursor, max, &piece);
    if (piece.empty()) break;
    EXPECT_LE(piece.size(), std::max<size_t>(max, 6));
    out += piece;
  }
  return out;
}

// A streamed answer writes exactly the bytes a built one does, and says its length before it
// writes them, wherever the pieces end.
TEST(EscapedJSONBodyTest, StreamedAnswersWriteTheBytesOfBuiltOnes) {
  const std::string big_ascii(200 * 1024, 'a');
  const std::string big_hostile = [] {
    std::string s;
    while (s.size() < 300 * 1024) s += "<>&'\"\\u0001\x01\x1f\x7f";
    return s;
  }();
  const std::string big_utf8 = [] {
    std::string s;
    while (s.size() < 100 * 1024) s += "h\xC3\xA9<\xE2\x82\xAC&\xF0\x9F\x98\x80>";
    return s;
  }();
  // Pieces that end just before, at and after an escaped character.
  const std::string at_boundary =
      std::string(kStreamedAnswerBytes - 3, 'x') + "<<<" + std::string(10, '&') + "y";
  struct Case {
    const char* name;
    std::string compact;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"small ascii", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"small hostile", R"({"t":"<script>&amp;'\"</script>"})"},
      {"large ascii", R"({"t":")" + big_ascii + R"("})"},
      {"large hostile", R"({"t":")" + big_hostile + R"("})"},
      {"large utf-8", R"({"t":")" + big_utf8 + R"("})"},
      {"several parts", R"({"parts":[{"text":")" + big_hostile + R"("},{"text":")" + big_utf8 +
                            R"("},{"text":"<"}]})"},
      {"around a piece's end", at_boundary},
      {"only escaped", std::string(kStreamedAnswerBytes, '<')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = escapedByHand(c.compact);
    Response r = EscapedJSONResponse(200, c.compact);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(BodyText(r), want);
    // Small answers are built; large ones are streamed and hold only their text.
    EXPECT_EQ(r.streamed != nullptr, want.size() >= kStreamedAnswerBytes);
    if (!r.streamed) {
      EXPECT_EQ(r.body, want);
      continue;
    }
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.streamed->Size(), want.size());
    EXPECT_LE(r.streamed->Held(), c.compact.size() + 64);
    for (size_t max : {size_t{1}, size_t{5}, size_t{6}, size_t{7}, kStreamedAnswerBytes - 1,
                       kStreamedAnswerBytes, kStreamedAnswerBytes + 1, size_t{1} << 30}) {
      EXPECT_EQ(drained(*r.streamed, max), want) << "pieces of " << max;
    }
  }
  // The built answer of the same text escapes it the same way.
  std::string built;
  AppendEscapedJSON(big_hostile, &built);
  EXPECT_EQ(built + "\n", escapedByHand(big_hostile));
  EXPECT_EQ(EscapedJSONSize(big_hostile), built.size());
}

}  // namespace
}  // namespace gateway
