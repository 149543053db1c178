// The canonical and indented texts of signed payloads and shown bodies (literal texts).
#include "workspace/identity_raw_json.h"

#include <gtest/gtest.h>

#include <string>

namespace workspace {
namespace {

// Covers numbers whose spelling a conversion to a numeric type would lose: the trailing zero of
// 1.50, the exponent of 1e3, the sign of -0, and a 23-digit integer beyond 64 bits. The "-0"
// inside a string and as a key must not use up a number literal.
TEST(RawJSONTest, CanonicalTextKeepsNumbersAndSortsKeys) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"b":1.50,"a":"x"})", R"({"a":"x","b":1.50})"},
      {R"( { "z" : [ 1e3 , -0.0 , 12345678901234567890123 ] , "y" : {"d":null,"c":true} } )",
       R"({"y":{"c":true,"d":null},"z":[1e3,-0.0,12345678901234567890123]})"},
      {R"({"h":"<a&b>","u":"é\u2028"})", "{\"h\":\"<a&b>\",\"u\":\"é\\u2028\"}"},
      {R"({})", R"({})"},
      // Integers as written too: "-0" is not "0".
      {R"({"n":-0,"m":[0,-0,-12,"-0",{"-0":-0}]})", R"({"m":[0,-0,-12,"-0",{"-0":-0}],"n":-0})"},
      {R"({"s":"a\"1\\","k":-0})", R"({"k":-0,"s":"a\"1\\"})"},
  };
  for (const auto& c : cases) {
    auto v = ParseRawJSON(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Message();
    EXPECT_EQ(CanonicalRawJSON(*v), c.want) << c.in;
  }
}

TEST(RawJSONTest, OneValueOnly) {
  for (std::string in : {"{} {}", "{}x", "[1] 2"}) {
    auto v = ParseRawJSON(in);
    ASSERT_FALSE(v.has_value()) << in;
    EXPECT_EQ(v.error().Message(), "unexpected trailing data");
  }
  // Unfinished input fails as malformed, so only failure is checked and not the trailing-data
  // message.
  EXPECT_FALSE(ParseRawJSON("{").has_value());
  // These brackets balance and form valid JSON; 200 levels are refused for depth alone.
  EXPECT_FALSE(ParseRawJSON(std::string(200, '[') + std::string(200, ']')).has_value());
}

// Also shows that an empty object stays on one line and that 1.0 keeps its zero.
TEST(RawJSONTest, IndentedTextEscapesMarkup) {
  auto v = ParseRawJSON(R"({"b":[1.0,{}],"a":"<x>"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(IndentedRawJSON(*v),
            "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": [\n    1.0,\n    {}\n  ]\n}");
}

}  // namespace
}  // namespace workspace
