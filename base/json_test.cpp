/*
 * Runs a table of texts through EscapeHTMLInJSON, checking the exact output and that it parses to
 * the same value.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(EscapeHTMLInJSONTest, EscapesOnlyTheHTMLCharacters) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {R"({"a":"b"})", R"({"a":"b"})"},
      {R"({"h":"<script>&amp;</script>"})",
       R"({"h":"\u003cscript\u003e\u0026amp;\u003c/script\u003e"})"},
      {"{\"u\":\"caf\xc3\xa9 \\\"<\\\"\"}", "{\"u\":\"caf\xc3\xa9 \\\"\\u003c\\\"\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeHTMLInJSON(c.in), c.want) << c.in;
    auto back = nlohmann::json::parse(EscapeHTMLInJSON(c.in), nullptr, false);
    // Empty text is not valid JSON, so the throwing parse below must not see it.
    if (!c.in.empty()) {
      EXPECT_EQ(back, nlohmann::json::parse(c.in));
    }
  }
}

}  // namespace
}  // namespace base
