#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StringsTest, TrimSpaceHandlesUnicodeSpaceAndLeavesOtherBytes) {
  EXPECT_EQ(TrimSpace("  a b\t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(TrimSpace("\xFF "), "\xFF");               // invalid bytes stay
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(IsBlank("\t"));
}

TEST(StringsTest, EqualFoldASCIIFoldsOnlyASCIILetters) {
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("team", "teams"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));                // '[' is 'Z' + 1, not a letter
  EXPECT_FALSE(EqualFoldASCII("\xc3\x84", "\xc3\xa4"));  // non-ASCII bytes must match
}

TEST(StringsTest, QuoteMatchesGoPercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("\x01", 1), R"("\x01")"},
      {"\xFF", R"("\xff")"},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(StringsTest, HexRoundTrip) {
  std::string out;
  ASSERT_TRUE(HexDecode("00ff10", &out));
  EXPECT_EQ(HexEncode(out), "00ff10");
  EXPECT_FALSE(HexDecode("abc", &out));
  EXPECT_FALSE(HexDecode("zz", &out));
}

}  // namespace
}  // namespace base

TEST(StringsTest, ClosestNameSuggestsOnlyANearName) {
  const std::vector<std::string> names = {"init", "inbox", "mail", "whoami", "claude", "codex"};
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"inti", "init"},      // swapped letters
      {"mial", "mail"},      // two edits
      {"WHOAMI", "whoami"},  // letter case
      {"cluade", "claude"},  // a mistyped provider
      {"whoam", "whoami"},   // a missing letter
      {"who", "whoami"},     // a prefix
      {"x", ""},             // a single letter is close to nothing
      {"ab", ""},            // two edits to anything of four letters and more
      {"deploy", ""},        // nothing near
      {"", ""},              // nothing typed
      {std::string(65, 'i'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ClosestName(c.typed, names), c.want) << c.typed;
}
