/*
 * Runs the resolver returned by RememberRegistryMisses against a fake registry that counts its
 * questions. One loop asks three times each for an identifier that is missing, one whose lookup
 * fails and one that exists, and the counters afterwards tell which answers were repeated without
 * asking the registry again.
 */
#include "clientsetup/client.h"

#include <gtest/gtest.h>

#include <map>

#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identity_resolver.h"

namespace clientsetup {
namespace {

// Answers from a table, counting the questions; an identifier outside it is a registry 404.
class TableRegistry : public vrelid::StableIdentityResolver {
 public:
  base::Result<vrelid::ResolvedIdentity> Resolve(const base::Context&,
                                                 std::string_view id) override {
    ++asked[std::string(id)];
    // A 503 says nothing about whether the identifier exists, so this answer must not be
    // remembered.
    if (id == "down/bob") return base::Fail(vrelid::NewAPIError(503, "busy"));
    if (id == "corp/amy") {
      vrelid::ResolvedIdentity found;
      found.did = "did:key:zAmy";
      return found;
    }
    // The 404 sits inside an outer "resolve ..." error, so the memo has to find the APIError
    // within the chain.
    return base::Fail(base::Errorf("resolve {}: {}", id, vrelid::NewAPIError(404, "not found")));
  }
  vrelid::StableIdentityVerification VerifyStableIdentity(const base::Context&, std::string_view,
                                                          std::string_view) override {
    ++verified;
    return {};
  }
  std::map<std::string, int> asked;
  int verified = 0;
};

TEST(RegistryMissesTest, OnlyNotFoundIsRememberedAndItIsAnsweredTheSame) {
  auto registry = std::make_shared<TableRegistry>();
  auto memo = RememberRegistryMisses(registry);
  auto ctx = base::Context::Background();
  for (int i = 0; i < 3; ++i) {
    auto miss = memo->Resolve(ctx, "local/ghost");
    ASSERT_FALSE(miss.has_value());
    // Rounds two and three are answered from memory, yet must keep both the full text and the
    // typed 404 that callers inspect.
    EXPECT_EQ(miss.error().Message(), "resolve local/ghost: telvo: http 404: not found");
    const auto* api = miss.error().As<vrelid::APIError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->status_code, 404);
    EXPECT_FALSE(memo->Resolve(ctx, "down/bob").has_value());
    EXPECT_EQ(memo->Resolve(ctx, "corp/amy").value().did, "did:key:zAmy");
  }
  // Three rounds cost one question for the miss but three for the 503 and for the found identity,
  // so successes are not cached here either.
  EXPECT_EQ(registry->asked["local/ghost"], 1);
  EXPECT_EQ(registry->asked["down/bob"], 3);
  EXPECT_EQ(registry->asked["corp/amy"], 3);
  (void)memo->VerifyStableIdentity(ctx, "corp/amy", "did:vrel:x");
  EXPECT_EQ(registry->verified, 1);
}

}  // namespace
}  // namespace clientsetup
