/*
 * Pins the terminal Markdown output by comparing whole strings, so a changed blank, line break or
 * marker fails a test. Wrapping and the nesting limit are checked on RenderTerminalMarkdown, where
 * an error is visible as such; the finished look is checked through RenderCodexAssistantText,
 * which also trims line ends and hands back the source text when rendering fails. Most cases sit
 * in tables whose name or input is printed on a mismatch, and the tests share no state.
 */
#include "runner/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner {
namespace {

// Reports a rendering error with its message and still returns a string, because ASSERT macros
// cannot be used in a function that returns a value.
std::string render(const std::string& text, int width = kMarkdownWidth) {
  auto r = RenderTerminalMarkdown(text, width);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("");
}

TEST(MarkdownTest, RendersADocumentInTheTerminalStyle) {
  const std::string doc =
      "# Release notes\n"
      "\n"
      "Some *emphasis*, **strong**, ~~gone~~ and `code`.\n"
      "A second line stays on its own line.\n"
      "\n"
      "> Quoted text\n"
      "> continues here.\n"
      ">\n"
      "> > Nested quote.\n"
      "\n"
      "- one\n"
      "- two\n"
      "  - nested under two\n"
      "    1. deep ordered\n"
      "- [x] shipped\n"
      "- [ ] pending\n"
      "\n"
      "3. third\n"
      "4. fourth\n"
      "\n"
      "| Name | Count | Notes |\n"
      "|:-----|------:|:-----:|\n"
      "| alpha | 1 | first |\n"
      "| beta | 22 | b |\n"
      "\n"
      "Term\n"
      ": The definition of the term.\n"
      "\n"
      "```go\n"
      "func main() {\n"
      "    fmt.Println(\"hi\")\n"
      "}\n"
      "```\n"
      "\n"
      "---\n"
      "\n"
      "See https://example.com, [the docs](https://docs.example.com) and ![logo](logo.png).\n";
  // The last paragraph shows the default width of 80 at work: the line up to the arrow takes 78
  // columns, and " logo.png." would bring it to 88. In the table each column is 5 wide, so the
  // centred "b" gets two blanks on each side, and those on the right are trimmed.
  const std::string want =
      "Release notes\n"
      "\n"
      "Some *emphasis*, **strong**, ~~gone~~ and `code`.\n"
      "A second line stays on its own line.\n"
      "\n"
      "| Quoted text\n"
      "| continues here.\n"
      "|\n"
      "| | Nested quote.\n"
      "\n"
      "• one\n"
      "• two\n"
      "    • nested under two\n"
      "        1. deep ordered\n"
      "[x] shipped\n"
      "[ ] pending\n"
      "\n"
      "3. third\n"
      "4. fourth\n"
      "\n"
      "Name  | Count | Notes\n"
      "------|-------|------\n"
      "alpha |     1 | first\n"
      "beta  |    22 |   b\n"
      "\n"
      "Term\n"
      "* The definition of the term.\n"
      "\n"
      "  func main() {\n"
      "      fmt.Println(\"hi\")\n"
      "  }\n"
      "\n"
      "--------\n"
      "\n"
      "See https://example.com, the docs (https://docs.example.com) and Image: logo →\n"
      "logo.png.\n";
  EXPECT_EQ(RenderCodexAssistantText(doc), want);
}

TEST(MarkdownTest, WrapsToTheWidthWithHangingIndents) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // The expected breaks are for 20 columns, markers included. "• one two three four" is exactly 20
  // and stays on one line, while "10. one two three" is 17 and " four" would make it 22. In the
  // wide case the first two words take 8 + 1 + 8 = 17 columns and the next needs 5 more; counting
  // characters instead of columns would have let it fit.
  const std::vector<Case> cases = {
      {"paragraph", "aaa bbb ccc ddd eee fff ggg", "aaa bbb ccc ddd eee\nfff ggg\n"},
      {"bullet item continues under its text", "- one two three four five six seven",
       "• one two three four\n  five six seven\n"},
      {"numbered item", "10. one two three four five six",
       "10. one two three\n    four five six\n"},
      {"quote", "> aaa bbb ccc ddd eee fff", "| aaa bbb ccc ddd\n| eee fff\n"},
      {"definition", "Word\n: one two three four five six",
       "Word\n* one two three four\n  five six\n"},
      {"a long word stays whole", "see supercalifragilisticexpialidocious now",
       "see\nsupercalifragilisticexpialidocious\nnow\n"},
      {"wide characters take two columns", "日本語の テキスト です 日本語の テキスト",
       "日本語の テキスト\nです 日本語の\nテキスト\n"},
      {"code is never wrapped", "    one two three four five six seven eight",
       "  one two three four five six seven eight\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, 20), c.want) << c.name;
}

TEST(MarkdownTest, BlockShapes) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // Several results rely on the trimming done after rendering: the bullet that opens with a nested
  // list is left as a bare "•", and the row with the missing cell ends at "|". Inline markers
  // count towards the column width, so "**x**" makes the first column 5 wide and pads the header
  // "a" to match.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"blank", " \n\n", ""},
      {"headings of every level lose their markers", "# One\n## Two\n###### Six\nText",
       "One\n\nTwo\n\nSix\n\nText\n"},
      {"loose list keeps blank lines between items", "- a\n\n- b\n", "• a\n\n• b\n"},
      {"item with two paragraphs", "1. first\n\n   second\n", "1. first\n\n   second\n"},
      {"item that opens with a nested list", "- - inner\n", "•\n    • inner\n"},
      {"definitions of several terms, one set apart by a blank line",
       "Apple\n: A fruit.\n: A company.\n\nOrange\n\n: A colour.\n",
       "Apple\n* A fruit.\n* A company.\n\nOrange\n* A colour.\n"},
      {"a colon inside a line is plain text", "Note: this is fine.\n", "Note: this is fine.\n"},
      {"hard break", "one  \ntwo\\\nthree", "one\ntwo\nthree\n"},
      {"autolinks and mail", "Visit www.example.com or write to a@b.org.",
       "Visit www.example.com or write to a@b.org.\n"},
      {"link with a title-less text", "[](https://x.test)", "https://x.test\n"},
      {"ordered task list", "1. [x] done\n2. [ ] open\n", "[x] done\n[ ] open\n"},
      {"table with a missing cell and an inline style", "| a | b |\n|---|---|\n| **x** |\n",
       "a     | b\n------|--\n**x** |\n"},
      {"html block kept", "<div>\nhi\n</div>\n", "<div>\nhi\n</div>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderCodexAssistantText(c.text), c.want) << c.name;
  }
}

// Nesting is limited for blocks (200 quotes) and for inline markup (100 emphasis spans inside each
// other). The quote text has no trailing blanks or colours, so the fallback must return it byte
// for byte.
TEST(MarkdownTest, TooDeepDocumentIsShownUnrendered) {
  std::string deep(200, '>');
  deep += " x";
  EXPECT_FALSE(RenderTerminalMarkdown(deep).has_value());
  EXPECT_EQ(RenderCodexAssistantText(deep), deep);

  std::string emphasis;
  for (int i = 0; i < 100; ++i) emphasis += "*a ";
  emphasis += "b";
  for (int i = 0; i < 100; ++i) emphasis += " c*";
  EXPECT_FALSE(RenderTerminalMarkdown(emphasis).has_value());
}

TEST(MarkdownTest, TrailingWhitespaceAndColours) {
  struct Case {
    std::string in;
    std::string trimmed;
    std::string plain;
  };
  // Blanks go only when nothing visible follows them on the line: those after "keep" stay because
  // "inner" comes later, and together with the blank before "inner" they make three in the plain
  // text. ESC "[2J" does not end in "m", so it counts as ordinary text and survives both
  // functions.
  const std::vector<Case> cases = {
      {"a  \nb\t\n\n\n", "a\nb\n", "a\nb\n"},
      {"no newline  ", "no newline", "no newline"},
      {"\x1b[1mbold\x1b[0m  \t\x1b[0m\n", "\x1b[1mbold\x1b[0m\x1b[0m\n", "bold\n"},
      {"keep  \x1b[0m inner  \x1b[31m", "keep  \x1b[0m inner\x1b[31m", "keep   inner"},
      {"\x1b[38;5;252mx\x1b[0m", "\x1b[38;5;252mx\x1b[0m", "x"},
      {"not a colour \x1b[2J  ", "not a colour \x1b[2J", "not a colour \x1b[2J"},
  };
  for (const auto& c : cases) {
    std::string trimmed = TrimRenderedTrailingWhitespace(c.in);
    EXPECT_EQ(trimmed, c.trimmed) << c.in;
    // Strips the trimmed text, not the input: stripping alone would leave the blanks and the tab
    // behind "bold".
    EXPECT_EQ(StripColourSequences(trimmed), c.plain) << c.in;
  }
}

}  // namespace
}  // namespace runner
