// Small fixtures that tests across the tree share: fixed keys, times written out, hex bytes.
// Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/time.h"
#include "vrelid/crypto/crypto.h"

namespace testsupport {

// The SHA-256 of no bytes, in hex.
inline constexpr char kEmptySHA256Hex[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A fixed Ed25519 private key whose seed is 32 copies of `fill`.
inline std::string TestKey(char fill) {
  return vrelid::Ed25519PrivateKeyFromSeed(std::string(32, fill)).value();
}

// The instant an RFC 3339 text names.
inline base::SysTime At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// The bytes a hex text spells; the test fails on text that is not hex.
inline std::string HexBytes(std::string_view hex) {
  std::string out;
  EXPECT_TRUE(base::HexDecode(hex, &out)) << hex;
  return out;
}

}  // namespace testsupport
