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

}  // namespace
}  // namespace vrelid
