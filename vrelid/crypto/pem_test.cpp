/*
 * Checks the PEM encoder against exact text and the decoder against a table of well-formed and
 * damaged input. Encoding is also tested by a round trip through the decoder. The decoder cases
 * pin down what is tolerated, what is skipped in favour of a later block and what gives no block.
 */
#include "vrelid/crypto/pem.h"

#include <gtest/gtest.h>

namespace vrelid {
namespace {

TEST(PemTest, EncodesInLinesOf64AndDecodesBack) {
  std::string bytes;
  // The products pass 255 and wrap in the cast, so the data includes a zero byte and bytes outside
  // ASCII.
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i * 7);
  std::string pem = PemEncode("TEST BLOCK", bytes);
  EXPECT_TRUE(pem.starts_with("-----BEGIN TEST BLOCK-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END TEST BLOCK-----\n"));
  // 100 bytes are 136 base64 characters: lines of 64, 64 and 8.
  size_t first = pem.find('\n') + 1;
  EXPECT_EQ(pem.find('\n', first) - first, 64u);
  auto block = PemDecodeFirst(pem);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->type, "TEST BLOCK");
  EXPECT_EQ(block->bytes, bytes);

  EXPECT_EQ(PemEncode("K", "abc"), "-----BEGIN K-----\nYWJj\n-----END K-----\n");
  // Empty input gives no blank line between BEGIN and END, and it decodes to an empty block rather
  // than to nullopt.
  EXPECT_EQ(PemEncode("K", ""), "-----BEGIN K-----\n-----END K-----\n");
  EXPECT_EQ(PemDecodeFirst(PemEncode("K", ""))->bytes, "");
}

TEST(PemTest, DecodeFindsTheFirstWellFormedBlock) {
  struct Case {
    std::string name, text;
    // Both are left empty when no block is expected.
    std::optional<std::string> want_type, want_bytes;
  } cases[] = {
      {"text around", "junk\n-----BEGIN A-----\nYWJj\n-----END A-----\ntrailing", "A", "abc"},
      {"first of two",
       "-----BEGIN A-----\nYWJj\n-----END A-----\n-----BEGIN B-----\n-----END B-----\n", "A",
       "abc"},
      {"crlf and trailing blanks", "-----BEGIN A-----  \r\nYW\r\nJj\t\r\n-----END A-----\r\n", "A",
       "abc"},
      {"no end of line at end", "-----BEGIN A-----\nYWJj\n-----END A-----", "A", "abc"},
      {"headers skipped",
       "-----BEGIN A-----\nProc-Type: 4\n\nYWJj\n-----END A-----\n"
       "-----BEGIN B-----\nZGVm\n-----END B-----\n",
       "B", "def"},
      {"bad base64 skipped",
       "-----BEGIN A-----\nYWJ\n-----END A-----\n-----BEGIN B-----\nZGVm\n"
       "-----END B-----\n",
       "B", "def"},
      {"begin not at line start", "x-----BEGIN A-----\nYWJj\n-----END A-----\n", {}, {}},
      {"end type differs", "-----BEGIN A-----\nYWJj\n-----END B-----\n", {}, {}},
      {"no end", "-----BEGIN A-----\nYWJj\n", {}, {}},
      {"empty", "", {}, {}},
      {"no block", "hello\n", {}, {}},
  };
  // In the line-ending case, "YW" and "Jj" must join into "YWJj" once the blanks and carriage
  // returns are gone. In the bad base64 case, "YWJ" lacks its padding, so block A is dropped and B
  // is returned.
  for (const auto& c : cases) {
    auto block = PemDecodeFirst(c.text);
    ASSERT_EQ(block.has_value(), c.want_type.has_value()) << c.name;
    // The assertion above has shown that both sides agree, so the wanted values below are set
    // whenever they are read.
    if (!block) continue;
    EXPECT_EQ(block->type, *c.want_type) << c.name;
    EXPECT_EQ(block->bytes, *c.want_bytes) << c.name;
  }
}

}  // namespace
}  // namespace vrelid
