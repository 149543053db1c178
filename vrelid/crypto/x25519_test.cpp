#include "vrelid/crypto/x25519.h"

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace vrelid {
namespace {

// The points of small order (RFC 7748's curve and its twist), written out, and encodings that
// are not canonical: none may serve as a peer's key. A generated key and RFC 7748's sample
// public key may.
TEST(X25519Test, UsablePublicKeyRefusesSmallOrderAndNonCanonicalPoints) {
  struct Case {
    const char* name;
    std::string hex;
    const char* want;  // part of the error; empty when the key is usable
  } cases[] = {
      {"zero", "0000000000000000000000000000000000000000000000000000000000000000",
       "low order point"},
      {"one", "0100000000000000000000000000000000000000000000000000000000000000",
       "low order point"},
      {"order 8", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
       "low order point"},
      {"other order 8", "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
       "low order point"},
      {"p - 1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "low order point"},
      {"p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "not below the field prime"},
      {"p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "not below the field prime"},
      {"top bit set", "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4eea",
       "top bit is set"},
      {"short", "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e",
       "public key must be 32 bytes, got 31"},
      {"RFC 7748 sample", "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a", ""},
  };
  for (const auto& c : cases) {
    auto got = X25519CheckUsablePublicKey(testsupport::HexBytes(c.hex));
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << got.error().Message();
  }
  for (int i = 0; i < 16; ++i) {
    auto pair = X25519GenerateKeypair().value();
    EXPECT_TRUE(X25519CheckUsablePublicKey(pair.public_key));
  }
}

}  // namespace
}  // namespace vrelid
