#include "runner/screen_render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/text_width.h"

namespace runner {
namespace {

TEST(TextWidthTest, DisplayWidth) {
  struct Case {
    std::string text;
    int want;
  };
  const std::vector<Case> cases = {
      {"abc", 3},
      {"中文", 4},
      {"한국어", 6},
      {"ｆｕｌｌ", 8},                 // fullwidth forms
      {"cafe\u0301", 4},               // a combining accent takes no column
      {"😀👍", 4},                       // emoji are wide
      {"\33[1;38;5;117mab\33[0m", 2},  // colour sequences take none
      {"a\tb", 6},                     // a tab is drawn as four blanks
      {"● · — … ⠋", 9},
      {std::string("\xff", 1) + "a", 2},  // a stray byte stands for U+00FF
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.want) << c.text;
}

TEST(ScreenRenderTest, WrapScreenLine) {
  struct Case {
    DisplayKind kind;
    std::string text;
    int width;
    std::vector<std::string> want;
  };
  const std::string under(19, ' ');
  const std::vector<Case> cases = {
      {DisplayKind::kAgentText,
       "● The quick brown fox jumps over the lazy dog",
       20,
       {"● The quick brown", "  fox jumps over", "  the lazy dog"}},
      {DisplayKind::kAgentText, "short", 20, {"short"}},
      {DisplayKind::kAgentText,
       "no wrap at zero width at all",
       0,
       {"no wrap at zero width at all"}},
      // A word after the first that is longer than a line is cut into chunks of characters.
      {DisplayKind::kAgentText,
       "● ok abcdefghijklmnopqrstu",
       10,
       {"● ok", "  abcdefgh", "  ijklmnop", "  qrstu"}},
      // So is a first word that long: no line is ever wider than the terminal.
      {DisplayKind::kPlain, "abcdefghij klm", 5, {"abcde", "  fgh", "  ij", "  klm"}},
      // Text without blanks is cut by the widths of its characters.
      {DisplayKind::kAgentText, "● 中文中文中文中文", 9, {"●", "  中文中", "  文中文", "  中文"}},
      // Two leading blanks stay on the first visual line.
      {DisplayKind::kAgentText, "  alpha beta gamma", 12, {"  alpha", "  beta gamma"}},
      // Communication lines continue under the message text.
      {DisplayKind::kCommunication,
       "● from bob (chat): hello there friend",
       30,
       {"● from bob (chat): hello", under + "there", under + "friend"}},
      {DisplayKind::kUserInput, "> one two three", 8, {"> one", "  two", "  three"}},
      {DisplayKind::kProviderStderr,
       "provider stderr: disk quota exceeded",
       26,
       {"provider stderr: disk", "                 quota", "                 exceeded"}},
      // Tool lines are cut, never wrapped.
      {DisplayKind::kTool, "· Read file_path=/x/y/z", 10, {"· Read fi…"}},
      {DisplayKind::kTool, "· Read", 10, {"· Read"}},
      {DisplayKind::kTool, "· Read file", 1, {"…"}},
      // Wide characters count two columns.
      {DisplayKind::kAgentText, "● 中文 中文 中文", 12, {"● 中文 中文", "  中文"}},
      {DisplayKind::kAgentText, "● 😀😀 😀😀", 8, {"● 😀😀", "  😀😀"}},
      // Combining marks count none.
      {DisplayKind::kAgentText,
       "● cafe\u0301 cafe\u0301 cafe\u0301",
       8,
       {"● cafe\u0301", "  cafe\u0301", "  cafe\u0301"}},
      // A tab is four columns; a plain line continues under its own lead.
      {DisplayKind::kPlain, "\tab cd ef", 6, {"\tab", "\tcd", "\tef"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WrapScreenLine(c.kind, c.text, c.width), c.want)
        << DisplayKindName(c.kind) << " " << c.text << " @" << c.width;
  }
}

TEST(ScreenRenderTest, ContinuationIndent) {
  struct Case {
    DisplayKind kind;
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {DisplayKind::kAgentText, "    deep", "  "},
      {DisplayKind::kUserInput, "  > hi", "    "},
      {DisplayKind::kCommunication, "● from bob:   hi", std::string(14, ' ')},
      {DisplayKind::kCommunication, "● from bob", std::string(7, ' ')},
      {DisplayKind::kCommunication, "● to carol: ", std::string(5, ' ')},
      {DisplayKind::kTaskActivity, "● task T-1 — closed", "  "},
      {DisplayKind::kProviderStdout, "provider: out", std::string(10, ' ')},
      {DisplayKind::kProviderStdout, "no label here", ""},
      {DisplayKind::kPlain, "\t  x", "\t  "},
  };
  for (const auto& c : cases) EXPECT_EQ(ContinuationIndent(c.kind, c.text), c.want) << c.text;
}

// Whatever the text, no visual line is wider than the width, and nothing is lost.
TEST(ScreenRenderTest, WrappedLinesNeverExceedTheWidth) {
  std::string url = "https://example.com/";
  while (url.size() < 300) url += "segment-" + std::to_string(url.size()) + "/";
  std::string cjk;
  for (int i = 0; i < 60; ++i) cjk += "漢字かな";
  const std::string texts[] = {url,
                               "● " + url,
                               "● see " + url + " now",
                               cjk,
                               "● " + cjk,
                               "● from bob (chat): " + cjk,
                               "provider stderr: " + url,
                               std::string(100, ' ') + "x"};
  for (const auto& text : texts) {
    for (int width : {1, 2, 3, 7, 40, 41, 80}) {
      auto lines = WrapScreenLine(DisplayKind::kAgentText, text, width);
      std::string joined;
      for (const auto& l : lines) {
        EXPECT_LE(DisplayWidth(l), std::max(width, 2)) << l << " @" << width;
        for (char c : l) {
          if (c != ' ') joined += c;
        }
      }
      std::string want;
      for (char c : text) {
        if (c != ' ') want += c;
      }
      EXPECT_EQ(joined, want) << "@" << width;
    }
  }
}

TEST(ScreenRenderTest, StylesByKindLightAndDark) {
  const ScreenStyles dark = NewScreenStyles(true), light = NewScreenStyles(false);
  struct Case {
    DisplayKind kind;
    std::string text;
    bool dark;
    std::string want;
  };
  const std::vector<Case> cases = {
      {DisplayKind::kUserInput, "> hi", true, "\33[1;38;5;117m>\33[0m hi"},
      {DisplayKind::kUserInput, "> hi", false, "\33[1;38;5;31m>\33[0m hi"},
      {DisplayKind::kUserInput, "  more", true, "  more"},
      {DisplayKind::kPlain, "done (ok)  ", true, "done (ok\33[38;5;244m)\33[0m  "},
      {DisplayKind::kPlain, "done (ok)", false, "done (ok\33[38;5;242m)\33[0m"},
      {DisplayKind::kPlain, "a\tb", true, "a\tb"},   // not rendered: the tab stays
      {DisplayKind::kInfo, "a\tb", true, "a    b"},  // rendered: four blanks
      {DisplayKind::kCommunication, "  ● from bob (chat): hi", true,
       "  \33[38;5;42m●\33[0m\33[1m from bob (chat)\33[0m: hi"},
      {DisplayKind::kCommunication, "● note", true, "● note"},
      {DisplayKind::kTaskActivity, "● task T-1 — closed", false,
       "\33[38;5;33m●\33[0m\33[1m task T-1\33[0m — closed"},
      {DisplayKind::kTaskActivity, "claimed", true, "\33[1mclaimed\33[0m"},
      {DisplayKind::kProviderStderr, "provider stderr: boom", true,
       "\33[1;38;5;244mprovider stderr:\33[0m\33[38;5;203m boom\33[0m"},
      {DisplayKind::kProviderStderr, "boom", false, "\33[38;5;160mboom\33[0m"},
      {DisplayKind::kProviderStdout, "provider: out", false,
       "\33[1;38;5;242mprovider:\33[0m\33[38;5;244m out\33[0m"},
      {DisplayKind::kProviderStdout, "plain out", true, "plain out"},
      {DisplayKind::kTool, "· ls", true, "\33[38;5;240m· ls\33[0m"},
      {DisplayKind::kPrompt, "label", true, "\33[1mlabel\33[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StyleWrappedScreenLine(c.text, c.kind, 0, c.dark ? dark : light), c.want)
        << DisplayKindName(c.kind) << " " << c.text;
  }
  // Without colour only bold remains.
  EXPECT_EQ(
      StyleWrappedScreenLine("> hi", DisplayKind::kUserInput, 0, NewScreenStyles(true, false)),
      "\33[1m>\33[0m hi");
}

TEST(ScreenRenderTest, StatusBar) {
  const ScreenStyles s = NewScreenStyles(true);
  const std::string on = "\33[38;5;252;48;5;236m", off = "\33[0m";
  EXPECT_EQ(RenderStatusBar("hi", true, 0, 20, s), on + " WORKING ⠋ · hi     " + off);
  EXPECT_EQ(RenderStatusBar("", true, 13, 14, s), on + " WORKING ⠸    " + off);
  EXPECT_EQ(RenderStatusBar(" abcdefghijklmnop ", false, 0, 12, s), on + " abcdefg... " + off);
  EXPECT_EQ(RenderStatusBar("", false, 0, 6, s), on + "      " + off);
  EXPECT_EQ(RenderStatusBar("x", false, 0, 0, s), on + " x " + off);
}

TEST(ScreenRenderTest, PromptLayout) {
  struct Case {
    std::string label;
    std::u32string value;
    int cursor, width;
    std::vector<std::string> lines;
    int cursor_line, cursor_column;
  };
  const std::vector<Case> cases = {
      {">> ", U"", 0, 80, {">> "}, 0, 3},
      {"", U"abcdefghij", 10, 8, {">> abcde", "   fghij"}, 1, 8},
      // After the last character of a full line the cursor stays there...
      {">> ", U"abcde", 5, 8, {">> abcde"}, 0, 8},
      // ...and moves to the next line only when another character follows.
      {">> ", U"abcdef", 5, 8, {">> abcde", "   f"}, 1, 3},
      {">> ", U"ab\ncd", 3, 80, {">> ab", "   cd"}, 1, 3},
      {">> ", U"中文字", 3, 8, {">> 中文", "   字"}, 1, 5},
      {"you> ", U"x", 99, 0, {"you> x"}, 0, 6},  // width below 1: nothing wraps
      // Combining marks take no column: ten "é" end at column 13.
      {">> ",
       U"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301",
       20,
       80,
       {">> e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"},
       0,
       13},
      {">> ", U"a\u200Db", 3, 80, {">> a\u200Db"}, 0, 5},
      // Pasted control characters are shown escaped, a tab as four blanks.
      {">> ", U"a\x1b[2Jb\u202e\tc", 10, 80, {">> a\\x1b[2Jb\\u202e    c"}, 0, 23},
  };
  for (const auto& c : cases) {
    PromptLayout l = BuildPromptLayout(c.label, c.value, c.cursor, c.width);
    EXPECT_EQ(l.lines, c.lines);
    EXPECT_EQ(l.cursor_line, c.cursor_line);
    EXPECT_EQ(l.cursor_column, c.cursor_column);
  }
  PromptLayout l = BuildPromptLayout(">> ", U"ab\ncdefg", 8, 80);
  EXPECT_EQ(CursorIndexForLineColumn(l, 0, 5), 2);  // end of the shorter first line
  EXPECT_EQ(CursorIndexForLineColumn(l, 1, 5), 8);
  EXPECT_EQ(CursorIndexForLineColumn(l, 1, 2), 5);
  EXPECT_EQ(CursorIndexForLineColumn(l, 9, 0), 3);  // the line is clamped
}

}  // namespace
}  // namespace runner
