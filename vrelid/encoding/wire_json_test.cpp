#include "vrelid/encoding/wire_json.h"

#include <gtest/gtest.h>

#include <string>

namespace vrelid::wire {
namespace {

std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nestedObjects(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += R"({"a":)";
  out += "1";
  out += std::string(depth, '}');
  return out;
}

TEST(WireJSONTest, NestingIsBoundedAtParseTime) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the bound", nestedArrays(kMaxJSONDepth), true},
      {"objects at the bound", nestedObjects(kMaxJSONDepth), true},
      {"arrays one past", nestedArrays(kMaxJSONDepth + 1), false},
      {"objects one past", nestedObjects(kMaxJSONDepth + 1), false},
      {"100000 deep", nestedArrays(100000), false},
      {"100000 open brackets only", std::string(100000, '['), false},
      // Brackets inside strings, escaped quotes included, are text, not nesting.
      {"brackets in strings", R"({"a":")" + std::string(1000, '[') + R"(\"[{"})", true},
      {"escaped backslash ends the string", R"(["\\",)" + nestedArrays(kMaxJSONDepth) + "]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.text);
    auto ordered = ParseOrdered(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    EXPECT_EQ(ordered.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().Message(), "json nesting deeper than 128");
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
      // What a caller does with a peer document next: copy it and write it out again.
      json copy = *parsed;
      EXPECT_EQ(Parse(Dump(copy)).value(), *parsed);
    }
  }
}

TEST(WireJSONTest, ExplicitBoundAndOtherErrors) {
  EXPECT_TRUE(ParseJSONBounded(nestedArrays(3), 3).has_value());
  auto deep = ParseJSONBounded(nestedArrays(4), 3);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "json nesting deeper than 3");
  EXPECT_TRUE(CheckJSONDepth("[[]]", 2).has_value());
  EXPECT_FALSE(CheckJSONDepth("[[[]]]", 2).has_value());

  // Malformed text still fails as the parser says, within the bound.
  EXPECT_FALSE(Parse("[1,").has_value());
  EXPECT_FALSE(Parse("]]]]").has_value());
  EXPECT_EQ(Parse("  ").error().Message(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace vrelid::wire
