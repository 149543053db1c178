/*
 * Tests the did:key and stable id conversions together with the public key check they rely on.
 * Fixed vectors pin the encoding and the signatures, and lists of refused keys are run through the
 * check, the verification and the did:key decoding, which must all turn them down. Failures are
 * compared by their full message, so rewording an error or reordering the checks breaks these
 * tests.
 */
#include "vrelid/crypto/did_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/strings.h"
#include "tests/support/fixtures.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/encoding/base58.h"

namespace vrelid {
namespace {

TEST(DIDKeyTest, Rfc8032Vector1SignsAndRoundTripsThroughDIDKey) {
  std::string seed =
      testsupport::HexBytes("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::string pub =
      testsupport::HexBytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string want_sig = testsupport::HexBytes(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
      "1cf9b46bd25bf5f0595bbe24655141438e7a100b");
  auto priv = Ed25519PrivateKeyFromSeed(seed).value();
  EXPECT_EQ(Ed25519PublicKeyOf(priv), pub);
  EXPECT_EQ(Ed25519Sign(priv, "").value(), want_sig);
  EXPECT_TRUE(Ed25519Verify(pub, "", want_sig));
  EXPECT_FALSE(Ed25519Verify(pub, "x", want_sig));

  std::string did = ComputeDIDKey(pub);
  // The two fixed codec bytes at the front of a 34-byte value determine the first base58 digits,
  // so every Ed25519 did:key begins this way.
  EXPECT_TRUE(did.starts_with("did:key:z6Mk")) << did;
  EXPECT_EQ(ExtractPublicKey(did).value(), pub);
}

// The all-zero key is only compared as a string, since ExtractPublicKey refuses it as a
// small-order key. The round trip uses a 30-byte key instead, which comes back as 32 bytes with
// two zeros at the end.
TEST(DIDKeyTest, ShortKeysAreZeroFilled) {
  std::string zero(32, '\0');
  std::string did = ComputeDIDKey(zero);
  EXPECT_TRUE(did.starts_with("did:key:z6Mk"));
  EXPECT_EQ(ComputeDIDKey(""), did);
  std::string short_key =
      testsupport::HexBytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707");
  EXPECT_EQ(ExtractPublicKey(ComputeDIDKey(short_key)).value(), short_key + std::string(2, '\0'));
}

// The eight points of small order, in canonical form, then the other encodings of the same points
// (a sign bit on x = 0, y + p): with any of them as the key, the signature (R = neutral point,
// S = 0) or a few like it verify over every message.
constexpr const char* kSmallOrderKeys[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
};
// Adding p to y still fits in 255 bits only for y up to 18, as p = 2^255 - 19; the last entry is
// that limit, p + 18. The first byte shows the offset: 0xed is p itself, 0xf0 is p + 3.
constexpr const char* kNonCanonicalKeys[] = {
    "0100000000000000000000000000000000000000000000000000000000000080",  // y = 1, x = -0
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // y = p - 1, x = -0
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p (0)
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1 (1)
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 3: a point
    "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  //   of large order
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = 2^255 - 1
};

TEST(DIDKeyTest, SmallOrderAndNonCanonicalKeysAreRefused) {
  // R = the neutral point (0, 1), S = 0: for the neutral key it satisfies the verification
  // equation over any message.
  const std::string trivial_sig = testsupport::HexBytes(
      "0100000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000");
  struct Case {
    const char* key;
    std::string want;
  };
  std::vector<Case> cases;
  for (const char* k : kSmallOrderKeys) {
    cases.push_back({k, "ed25519: public key has small order"});
  }
  // Several of these also encode small-order points, yet they must report the canonical form
  // error, because that check runs before the small-order table is searched.
  for (const char* k : kNonCanonicalKeys) {
    cases.push_back({k, "ed25519: public key is not in canonical form"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string key = testsupport::HexBytes(c.key);
    auto checked = CheckEd25519PublicKey(key);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().Message(), c.want);
    for (const char* message : {"", "pay 100 to mallory", "anything at all"}) {
      EXPECT_FALSE(Ed25519Verify(key, message, trivial_sig)) << message;
    }
    // ComputeDIDKey does not check the key, so it can wrap a bad one; the refusal has to come from
    // ExtractPublicKey, which puts its own prefix before the check's message.
    auto extracted = ExtractPublicKey(ComputeDIDKey(key));
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error().Message(), "invalid did:key: " + c.want);
  }

  // Keys next to the refused ones stay usable: the largest canonical y, and a y = 3 key with
  // both signs (the same points as the y + p encodings above).
  for (const char* ok : {"ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                         "0300000000000000000000000000000000000000000000000000000000000000",
                         "0300000000000000000000000000000000000000000000000000000000000080",
                         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"}) {
    EXPECT_TRUE(CheckEd25519PublicKey(testsupport::HexBytes(ok)).has_value()) << ok;
    EXPECT_TRUE(ExtractPublicKey(ComputeDIDKey(testsupport::HexBytes(ok))).has_value()) << ok;
  }
  // One byte short, so it is refused for its length before its contents are looked at.
  EXPECT_FALSE(CheckEd25519PublicKey(std::string(31, '\x01')).has_value());
}

// The cases follow the order of the checks in ExtractPublicKey: prefix, base58, length, codec.
// Each input passes the checks before the one it is meant to fail.
TEST(DIDKeyTest, ExtractPublicKeyFailuresInOrder) {
  // Right codec but 2 + 31 = 33 bytes, so the length check stops it.
  std::string body33 = Base58Encode(std::string("\xed\x01", 2) + std::string(31, 'a'));
  // The full 34 bytes with a first byte of 0xec, so it gets past the length check and fails on the
  // codec.
  std::string wrong_codec = Base58Encode(std::string("\xec\x01", 2) + std::string(32, 'a'));
  // Drops the nine characters of "did:key:z". Putting "did:key:" back in front gives an identifier
  // that lacks nothing but the z.
  std::string valid_body = ComputeDIDKey(std::string(32, 'k')).substr(9);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"did:key", "invalid did:key: missing prefix \"did:key:z\""},
      {"did:key:" + valid_body, "invalid did:key: missing prefix \"did:key:z\""},
      {"did:key:z", "invalid did:key: base58 decode: base58: empty input"},
      {"did:key:z0OIl",
       "invalid did:key: base58 decode: base58: invalid character \"0\" at position 0"},
      {"did:key:z" + body33, "invalid did:key: expected 34 bytes, got 33"},
      {"did:key:z" + wrong_codec,
       "invalid did:key: expected Ed25519 multicodec 0xed01, got 0xec01"},
  };
  for (const auto& c : cases) {
    auto r = ExtractPublicKey(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

// Base58 writes a leading zero byte as the digit 1. An encoder that treated the digest as a plain
// number would lose that byte, and the id would decode to 19 bytes or fewer instead of 20.
TEST(DIDKeyTest, StableIDKeepsLeadingZeroAsOne) {
  // Search for a key whose digest starts with a zero byte.
  for (int i = 0; i < 100000; ++i) {
    std::string key(32, '\0');
    // The counter fills the first bytes and the rest stay zero, so each round hashes a different
    // key. About one digest in 256 starts with a zero byte, so a match normally turns up long
    // before the limit.
    std::memcpy(key.data(), &i, sizeof i);
    if (Sha256(key)[0] == 0) {
      std::string id = ComputeStableID(key);
      ASSERT_TRUE(id.starts_with("did:vrel:1")) << id;
      // The prefix "did:vrel:" is nine characters long; what follows must decode to the truncated
      // digest, zero byte included.
      EXPECT_EQ(Base58Decode(id.substr(9)).value(), Sha256(key).substr(0, 20));
      return;
    }
  }
  // Without this, a search that found no such key would pass with nothing tested.
  FAIL() << "no key with a zero first digest byte found";
}

}  // namespace
}  // namespace vrelid
