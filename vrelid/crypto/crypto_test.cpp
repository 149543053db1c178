#include "vrelid/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "vrelid/crypto/keys.h"

namespace vrelid {
namespace {

// The published SHA-256 test vectors, also from several threads at once.
TEST(Sha256Test, KnownDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const auto& [text, hex] : cases) {
        EXPECT_EQ(base::HexEncode(Sha256(text)), hex) << text;
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Signing keeps a few keys loaded. More keys than it keeps, used in turn from several threads,
// must each still sign with their own key.
TEST(Ed25519SignTest, ManyKeysInTurnFromManyThreadsEachSignWithTheirOwnKey) {
  std::vector<Keypair> keys;
  for (int i = 0; i < 20; ++i) keys.push_back(GenerateKeypair().value());

  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < keys.size(); ++i) {
          const Keypair& k = keys[(i * 7 + static_cast<size_t>(t)) % keys.size()];
          std::string message = "message " + std::to_string(i);
          auto sig = Ed25519Sign(k.private_key, message);
          if (!sig || !Ed25519Verify(k.public_key, message, *sig)) ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// A repeated signature is the same bytes; the same text under another key, or another text,
// is signed anew.
TEST(Ed25519SignTest, RepeatedTextsAndKeys) {
  Keypair a = GenerateKeypair().value();
  Keypair b = GenerateKeypair().value();
  std::string first = Ed25519Sign(a.private_key, "same text").value();
  EXPECT_EQ(Ed25519Sign(a.private_key, "same text").value(), first);
  std::string other_key = Ed25519Sign(b.private_key, "same text").value();
  EXPECT_NE(other_key, first);
  EXPECT_TRUE(Ed25519Verify(b.public_key, "same text", other_key));
  EXPECT_FALSE(Ed25519Verify(a.public_key, "same text", other_key));
  std::string other_text = Ed25519Sign(b.private_key, "same text!").value();
  EXPECT_TRUE(Ed25519Verify(b.public_key, "same text!", other_text));
  EXPECT_EQ(Ed25519Sign(a.private_key, "same text").value(), first);

  // A good signature checked again is still good; nothing near it passes for it.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Ed25519Verify(a.public_key, "same text", first));
  EXPECT_FALSE(Ed25519Verify(a.public_key, "same text.", first));
  EXPECT_FALSE(Ed25519Verify(b.public_key, "same text", first));
  std::string flipped = first;
  flipped[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(a.public_key, "same text", flipped));
}

// The test vectors of RFC 8032 (section 7.1): the public key of each seed, and signatures equal
// to the byte. Signing looks at the seed half only: a private key whose public half was
// tampered with still signs as its seed does.
TEST(Ed25519SignTest, PublishedVectors) {
  struct Case {
    std::string seed, public_key, message, signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    std::string seed, message, signature;
    ASSERT_TRUE(base::HexDecode(c.seed, &seed));
    ASSERT_TRUE(base::HexDecode(c.message, &message));
    ASSERT_TRUE(base::HexDecode(c.signature, &signature));
    std::string private_key = Ed25519PrivateKeyFromSeed(seed).value();
    EXPECT_EQ(private_key.substr(0, 32), seed);
    EXPECT_EQ(base::HexEncode(Ed25519PublicKeyOf(private_key)), c.public_key);
    EXPECT_EQ(base::HexEncode(Ed25519Sign(private_key, message).value()), c.signature);
    EXPECT_TRUE(Ed25519Verify(Ed25519PublicKeyOf(private_key), message, signature));

    std::string tampered = private_key;
    tampered[40] ^= 0x55;
    EXPECT_EQ(base::HexEncode(Ed25519Sign(tampered, message + "!").value()),
              base::HexEncode(Ed25519Sign(private_key, message + "!").value()));
  }
}

// A second form of a good signature is refused: S with the group order added, which a check
// that only compares points would take, since [S + L]B = [S]B.
TEST(Ed25519VerifyTest, RefusesASignatureWithTheOrderAddedToS) {
  Keypair k = GenerateKeypair().value();
  std::string sig = Ed25519Sign(k.private_key, "text").value();
  ASSERT_TRUE(Ed25519Verify(k.public_key, "text", sig));

  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  std::string order;
  ASSERT_TRUE(
      base::HexDecode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", &order));
  std::string malleated = sig;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum =
        static_cast<unsigned char>(sig[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
    malleated[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);  // S + L still fits in 32 bytes
  EXPECT_FALSE(Ed25519Verify(k.public_key, "text", malleated));
}

}  // namespace
}  // namespace vrelid
