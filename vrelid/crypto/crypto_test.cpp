#include "vrelid/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "vrelid/crypto/keys.h"

namespace vrelid {
namespace {

// Signing keeps a few keys loaded. More keys than it keeps, used in turn from several threads,
// must each still sign with their own key.
// The published SHA-256 test vectors, also from several threads at once (the algorithm is
// looked up once and shared).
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

}  // namespace
}  // namespace vrelid
