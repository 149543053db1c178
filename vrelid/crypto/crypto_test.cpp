#include "vrelid/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vrelid/crypto/keys.h"

namespace vrelid {
namespace {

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

}  // namespace
}  // namespace vrelid
