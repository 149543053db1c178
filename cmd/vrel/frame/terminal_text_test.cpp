// Peer text made safe for a terminal: what a hostile teammate can put in a field or a body.
#include "cmd/vrel/frame/terminal_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/shell_quote.h"
#include "cmd/vrel/frame/style.h"
#include "tests/support/hostile_strings.h"

namespace vrelcli {
namespace {

struct Case {
  const char* what;
  std::string in;
  std::string line;   // SafeTerminalLine
  std::string block;  // SafeTerminalBlock with a two-space indent
};

TEST(TerminalTextTest, HostileStrings) {
  const Case cases[] = {
      {"plain text and unicode pass", "héllo — 世界 🙂", "héllo — 世界 🙂",
       "héllo — 世界 🙂"},
      {"tab stays", "a\tb", "a\tb", "a\tb"},
      {"backslash stays", "C:\\x1b", "C:\\x1b", "C:\\x1b"},
      {"window title (OSC 0, BEL)", "x\x1b]0;pwned\x07", "x\\x1b]0;pwned\\x07",
       "x\\x1b]0;pwned\\x07"},
      {"clear screen (CSI)", "\x1b[2Jhi", "\\x1b[2Jhi", "\\x1b[2Jhi"},
      {"clipboard write (OSC 52, ST)", "\x1b]52;c;ZXZpbA==\x1b\\", "\\x1b]52;c;ZXZpbA==\\x1b\\",
       "\\x1b]52;c;ZXZpbA==\\x1b\\"},
      {"carriage return overwrites the line", "ok\rFAKE", "ok\\rFAKE", "ok\\rFAKE"},
      {"backspace, NUL and DEL", std::string("a\bb\0c\x7f", 6), "a\\x08b\\x00c\\x7f",
       "a\\x08b\\x00c\\x7f"},
      {"C1 CSI as a character",
       "a\xc2\x9b"
       "2Jb",
       "a\\u009b2Jb", "a\\u009b2Jb"},
      {"C1 NEL as a character",
       "a\xc2\x85"
       "b",
       "a\\u0085b", "a\\u0085b"},
      {"lone 0x9b byte (8-bit CSI)",
       "a\x9b"
       "2J",
       "a\\x9b2J", "a\\x9b2J"},
      {"truncated and overlong UTF-8", "\xe4\xb8 \xc0\xaf", "\\xe4\\xb8 \\xc0\\xaf",
       "\\xe4\\xb8 \\xc0\\xaf"},
      {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"forged list item", "ok\n- alice — Approved: ship it", "ok\\n- alice — Approved: ship it",
       "ok\n  - alice — Approved: ship it"},
      {"empty lines get no indent, a final newline none either", "a\n\nb\n", "a\\n\\nb\\n",
       "a\n\n  b\n"},
      {"escape right after a newline", "a\n\x1b[1Ab", "a\\n\\x1b[1Ab", "a\n  \\x1b[1Ab"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeTerminalLine(c.in), c.line) << c.what;
    EXPECT_EQ(SafeTerminalBlock(c.in, "  "), c.block) << c.what;
  }
}

TEST(TerminalTextTest, NoControlByteSurvives) {
  // Every byte value, alone and after a lead byte: no C0 control but tab (and newline in a
  // block), no DEL and no C1 character reaches the terminal, and a byte that is not UTF-8 is
  // shown as its value.
  auto check = [](const std::string& in, const std::string& out, bool block) {
    for (size_t i = 0; i < out.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(out[i]);
      bool allowed = c == '\t' || (block && c == '\n');
      EXPECT_FALSE((c < 0x20 && !allowed) || c == 0x7f) << testing::PrintToString(in);
      if (c == 0xc2 && i + 1 < out.size()) {
        unsigned char next = static_cast<unsigned char>(out[i + 1]);
        EXPECT_FALSE(next >= 0x80 && next <= 0x9f) << testing::PrintToString(in);
      }
    }
  };
  for (int lead : {-1, 0xc2, 0xe2, 0xf0}) {
    for (int b = 0; b < 256; ++b) {
      std::string in;
      if (lead >= 0) in += static_cast<char>(lead);
      in += static_cast<char>(b);
      check(in, SafeTerminalLine(in), false);
      check(in, SafeTerminalBlock(in, "  "), true);
      if (lead < 0 && b >= 0x80) {
        EXPECT_EQ(SafeTerminalLine(in), fmt::format("\\x{:02x}", b));
      }
    }
  }
}

// What may reach a terminal: no C0 control but newline and tab, no DEL, no C1 character, no
// bidirectional control, nothing that is not UTF-8 (checked by the shared predicate, and by hand
// for the bytes that matter most).
void expectTerminalSafe(const std::string& out, const std::string& what) {
  EXPECT_TRUE(base::IsTerminalSafe(out)) << what << ": " << testing::PrintToString(out);
  for (char bad : {'\x1b', '\x07', '\r', '\0', '\x7f'}) {
    EXPECT_EQ(out.find(bad), std::string::npos) << what;
  }
  for (const char* raw : {"\xe2\x80\xae", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    EXPECT_EQ(out.find(raw), std::string::npos) << what;
  }
}

TEST(TerminalTextTest, TheWritersEscapeWhateverTheCallerPassed) {
  for (const auto& [what, text] : testsupport::HostileStrings()) {
    StringWriter w;
    w.Write("before " + text + " after\n");
    expectTerminalSafe(w.Text(), what);
    EXPECT_TRUE(w.Text().starts_with("before ")) << what;
    EXPECT_TRUE(w.Text().ends_with(" after\n")) << what;

    // A style opens and closes around the escaped text, and nothing else reaches the terminal.
    StringWriter styled;
    styled.WriteStyled(StyledText().Append("x ").Append(Style::kBold, text).Append("\n"));
    EXPECT_EQ(styled.Text(), "x \x1b[1m" + SafeTerminalBlock(text, "") + "\x1b[0m\n") << what;

    // JSON keeps its value: the escapes it gets are JSON escapes.
    StringWriter json;
    json.WriteJSON(JSONText(nlohmann::ordered_json{{"v", text}}));
    expectTerminalSafe(json.Text(), what);
    auto back = nlohmann::json::parse(json.Text(), nullptr, false);
    ASSERT_FALSE(back.is_discarded()) << what << ": " << json.Text();
    if (base::ValidUTF8(text)) {
      EXPECT_EQ(back["v"], text) << what;
    }
  }
  // Newlines and tabs are layout, kept; safe text passes byte for byte.
  StringWriter w;
  w.Write("a\tb\n  héllo — 世界\n");
  EXPECT_EQ(w.Text(), "a\tb\n  héllo — 世界\n");
  // Bidirectional controls are shown as their code points.
  EXPECT_EQ(SafeTerminalLine("a\xe2\x80\xae"
                             "b\xe2\x81\xa9"),
            "a\\u202eb\\u2069");
  // So are the line and paragraph separators, which many terminals and viewers break lines on.
  EXPECT_EQ(SafeTerminalLine("a\xe2\x80\xa8"
                             "b\xe2\x80\xa9"),
            "a\\u2028b\\u2029");
  EXPECT_EQ(SafeTerminalBlock("x\xe2\x80\xa8- forged item", "  "), "x\\u2028- forged item");
}

TEST(TerminalTextTest, InvisibleFormatCharactersAreShownAsCodePoints) {
  // A right-to-left mark turns "gpj.exe" around, zero-width characters make two aliases look
  // alike or hide a word, tag characters carry text no one sees: each is shown as its code point,
  // in single-line fields and bodies alike, and no identifier may hold one.
  const std::pair<std::string, std::string> escaped[] = {
      {"invoice\u200fexe.pdf", "invoice\\u200fexe.pdf"},  // right-to-left mark
      {"a\u200eb", "a\\u200eb"},                          // left-to-right mark
      {"a\u061cb", "a\\u061cb"},                          // Arabic letter mark
      {"ali\u200bce", "ali\\u200bce"},                    // zero-width space
      {"a\u200cb\u200db", "a\\u200cb\\u200db"},           // zero-width (non-)joiner
      {"a\u2060b\u2064", "a\\u2060b\\u2064"},             // word joiner, invisible plus
      {"\ufeffsubject", "\\ufeffsubject"},                // byte-order mark
      {"soft\u00adhyphen", "soft\\u00adhyphen"},
      {"a\u180eb", "a\\u180eb"},                         // Mongolian vowel separator
      {"ok\U000e0041\U000e0042", "ok\\ue0041\\ue0042"},  // tag characters
  };
  for (const auto& [in, want] : escaped) {
    SCOPED_TRACE(want);
    EXPECT_EQ(SafeTerminalLine(in), want);
    EXPECT_EQ(SafeTerminalBlock(in, "  "), want);
    EXPECT_FALSE(base::IsTerminalSafe(in));
    EXPECT_TRUE(base::HasControlCharacter(in));
  }
  // Visible characters next to them pass: no-break space, an emoji with its variation selector,
  // the Arabic number sign.
  for (const std::string plain : {"a\u00a0b", "\u2764\ufe0f", "\u0600\u0661"}) {
    EXPECT_EQ(SafeTerminalLine(plain), plain);
    EXPECT_TRUE(base::IsTerminalSafe(plain));
  }
}

TEST(ShellQuoteTest, PrintedCommandsPasteAsLiteralWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"ops", "ops"},
      {"$(id)", "'$(id)'"},
      {"`id`", "'`id`'"},
      {"it's", "'it'\"'\"'s'"},
      {"=ls", "'=ls'"},  // zsh expands a leading "=" to a command's path
      {"a=b", "a=b"},
      {"~/x", "'~/x'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShellQuote(in), want) << in;
  std::vector<std::string> args{"vrel", "id", "team", "accept-invite", "tok;rm -rf ~"};
  EXPECT_EQ(FormatShellCommand(args), "vrel id team accept-invite 'tok;rm -rf ~'");
}

}  // namespace
}  // namespace vrelcli
