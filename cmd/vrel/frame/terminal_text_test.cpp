// Peer text made safe for a terminal: what a hostile teammate can put in a field or a body.
#include "cmd/vrel/frame/terminal_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vrelcli
