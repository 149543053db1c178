/*
 * Exercises the resolver chain, the pin resolver, the conversion of pins and HandleFromAddress
 * without a network. The fixture builds a pin store, a fake registry and a chain that shares both,
 * so pins or answers added in a test body take effect at the next Resolve. The fake records what
 * it is asked, which lets a test show that a path did not reach the registry. Sources are told
 * apart by `resolved_via` or by the prefix of the error text.
 */
#include "vrelid/identity/identity_resolver.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "vrelid/crypto/did_key.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/internal/identity_resolver.h"

namespace vrelid {
namespace {

// The APIError is the error itself, with nothing wrapped around it; with status 404 this is the
// form that allows the pin fallback.
base::Error apiError(int status) {
  return base::Error::From(APIError{.status_code = status, .body = "registry says no"});
}

// A registry stand-in: answers from a table and records what it was asked.
class FakeRegistry : public StableIdentityResolver {
 public:
  base::Result<ResolvedIdentity> Resolve(const base::Context&,
                                         std::string_view identifier) override {
    // Recorded before the lookup, so requests that end in a 404 are counted too.
    asked.emplace_back(identifier);
    auto it = answers.find(std::string(identifier));
    // An identifier without a table entry gets a plain 404, so a test needs entries just for other
    // outcomes.
    if (it == answers.end()) return base::Fail(apiError(404));
    return it->second;
  }
  // Reports success whatever it is asked, with a key found nowhere else in the fixture, so a test
  // can tell that the answer came from here. VerifyKeyHeldAt is not overridden and keeps the
  // degraded default.
  StableIdentityVerification VerifyStableIdentity(const base::Context&, std::string_view address,
                                                  std::string_view) override {
    asked.emplace_back(address);
    return StableIdentityVerification{.outcome = std::string(kOutcomeOKVerified),
                                      .current_did_key = "did:key:zRegistry"};
  }

  // The values are whole Results, so an entry can stand for an identity or for a chosen failure.
  std::map<std::string, base::Result<ResolvedIdentity>> answers;
  // Both operations append here, in call order and with the text exactly as it was passed.
  std::vector<std::string> asked;
};

class ChainResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A key must be 32 bytes long; a repeated letter makes it easy to recognise when it is decoded
    // again.
    key_did_ = ComputeDIDKey(std::string(32, 'k'));
    store_ = std::make_shared<PinStore>();
    // Pinned by did:key, with an address.
    store_->pins[key_did_] = Pin{.address = "acme.com/kim", .handle = "kim", .server = "srv-k"};
    store_->addresses["acme.com/kim"] = key_did_;
    // Pinned by did:vrel without a known key, reached through the address index.
    store_->pins["did:vrel:bob"] =
        Pin{.address = "acme.com/bob", .handle = "bob", .server = "srv-b"};
    store_->addresses["acme.com/bob"] = "did:vrel:bob";
    // Pinned under its own address as key.
    store_->pins["acme.com/eve"] = Pin{.address = "acme.com/eve", .did_key = key_did_};
    // An index entry whose pin is gone.
    store_->addresses["acme.com/ghost"] = "did:vrel:ghost";

    registry_ = std::make_shared<FakeRegistry>();
    // The fixture keeps its own pointer to the registry, so tests can fill `answers` and read
    // `asked` after the chain has used it.
    chain_.registry = registry_;
    chain_.pin = std::make_shared<PinResolver>(store_);
  }

  // Folds both outcomes into one string: an unexpected success shows up as "ok" in the comparison,
  // and the error is not read from a Result that has none.
  std::string errorOf(const base::Result<ResolvedIdentity>& r) {
    return r ? std::string("ok") : r.error().Message();
  }

  base::Context ctx_ = base::Context::Background();
  std::string key_did_;
  std::shared_ptr<PinStore> store_;
  std::shared_ptr<FakeRegistry> registry_;
  ChainResolver chain_;
};

TEST_F(ChainResolverTest, DIDKeyIsResolvedLocallyAndEnrichedFromItsPin) {
  auto r = chain_.Resolve(ctx_, key_did_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->did, key_did_);
  // No source supplied these bytes: they are decoded from the identifier, which carries the key.
  EXPECT_EQ(r->public_key, std::string(32, 'k'));
  EXPECT_EQ(r->address, "acme.com/kim");
  EXPECT_EQ(r->handle, "kim");
  EXPECT_EQ(r->registry_url, "srv-k");
  // The pin adds details but does not become the source of the answer.
  EXPECT_EQ(r->resolved_via, "did:key");

  std::string other = ComputeDIDKey(std::string(32, 'o'));  // no pin: the pin miss is ignored
  auto plain = chain_.Resolve(ctx_, other);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->address, "");
  EXPECT_EQ(plain->public_key, std::string(32, 'o'));

  EXPECT_TRUE(errorOf(chain_.Resolve(ctx_, "did:key:z0bad")).starts_with("DIDKeyResolver: "));
  // Covers the three calls above: pinned, unpinned and malformed did:keys are settled without the
  // registry.
  EXPECT_TRUE(registry_->asked.empty());

  // With a leading blank it is no did:key: it has no "/", so it goes to the registry.
  EXPECT_EQ(errorOf(chain_.Resolve(ctx_, " " + key_did_)), "telvo: http 404: registry says no");
  // The count is exactly one because the earlier calls left the list empty.
  EXPECT_EQ(registry_->asked.size(), 1u);
}

TEST_F(ChainResolverTest, OnlyAPlainRegistry404FallsBackToPins) {
  ResolvedIdentity from_registry{.did = key_did_, .resolved_via = "registry"};
  registry_->answers.emplace("acme.com/kim", from_registry);
  registry_->answers.emplace("acme.com/down", base::Fail(apiError(500)));
  // This 404 has another error around it. The address is pinned under its own text, so the
  // wrapping is what blocks the fallback.
  registry_->answers.emplace("acme.com/eve",
                             base::Fail(base::Errorf("RegistryResolver: {}", apiError(404))));
  registry_->answers.emplace("acme.com/bob", base::Fail(apiError(404)));
  registry_->answers.emplace(
      "nodns.example/x",
      base::Fail(base::Error::New("lookup _vrelid.nodns.example: no such host")));
  // The index entry leads to an existing pin, so the DNS error expected below shows that the
  // fallback was refused and not that the pin was missing.
  store_->addresses["nodns.example/x"] = key_did_;

  // Registry answers win even for pinned addresses.
  EXPECT_EQ(chain_.Resolve(ctx_, "acme.com/kim")->resolved_via, "registry");

  // 404 and pinned (via the address index): the pin answers, without a public key.
  auto bob = chain_.Resolve(ctx_, "acme.com/bob");
  ASSERT_TRUE(bob.has_value()) << bob.error().Message();
  EXPECT_EQ(bob->resolved_via, "pin");
  // Bob's pin has no did:key, so the did:vrel stands in for `did` and equals `stable_id`.
  EXPECT_EQ(bob->did, "did:vrel:bob");
  EXPECT_EQ(bob->stable_id, "did:vrel:bob");
  EXPECT_EQ(bob->handle, "bob");
  EXPECT_EQ(bob->registry_url, "srv-b");
  EXPECT_TRUE(bob->public_key.empty());

  // 404 and unpinned: the registry's error, still carrying its status.
  auto nobody = chain_.Resolve(ctx_, "acme.com/nobody");
  ASSERT_FALSE(nobody.has_value());
  // The pin lookup failed as well, but the error returned is the registry's, so its record can
  // still be found; the next line dereferences it.
  ASSERT_NE(nobody.error().As<APIError>(), nullptr);
  EXPECT_EQ(nobody.error().As<APIError>()->status_code, 404);
  // 404 whose pin is broken: the registry's error, not the pin's.
  EXPECT_EQ(errorOf(chain_.Resolve(ctx_, "acme.com/ghost")), "telvo: http 404: registry says no");

  // Pinned, but the registry failed otherwise: no fallback.
  EXPECT_EQ(errorOf(chain_.Resolve(ctx_, "acme.com/down")), "telvo: http 500: registry says no");
  EXPECT_EQ(errorOf(chain_.Resolve(ctx_, "acme.com/eve")),
            "RegistryResolver: telvo: http 404: registry says no");
  EXPECT_EQ(errorOf(chain_.Resolve(ctx_, "nodns.example/x")),
            "lookup _vrelid.nodns.example: no such host");
}

TEST_F(ChainResolverTest, BareIdentifiersAndMissingResolvers) {
  // A bare did:vrel goes to the registry, pinned or not.
  registry_->answers.emplace("did:vrel:bob", base::Fail(base::Error::New("first contact")));
  // This did:vrel has a pin, yet the registry's error comes through: without a "/" the pins are
  // not tried.
  EXPECT_EQ(errorOf(chain_.Resolve(ctx_, "did:vrel:bob")), "first contact");

  // Shares the pins of the fixture but leaves `registry` null.
  ChainResolver no_registry;
  no_registry.pin = chain_.pin;
  EXPECT_EQ(errorOf(no_registry.Resolve(ctx_, "did:vrel:bob")),
            "ChainResolver: no registry resolver for address \"did:vrel:bob\"");
  // Addresses then come from the pins alone.
  EXPECT_EQ(no_registry.Resolve(ctx_, "acme.com/kim")->resolved_via, "pin");
  // The prefix shows that the pin resolver's error is passed on unchanged when there is no
  // registry to ask.
  EXPECT_EQ(errorOf(no_registry.Resolve(ctx_, "acme.com/nobody")),
            "PinResolver: no pin for \"acme.com/nobody\"");

  ChainResolver empty;
  EXPECT_EQ(errorOf(empty.Resolve(ctx_, "acme.com/kim")),
            "ChainResolver: no registry resolver for address \"acme.com/kim\"");
  // The did:key resolver is a plain member and needs neither of the pointers that are null here.
  EXPECT_EQ(empty.Resolve(ctx_, key_did_)->resolved_via, "did:key");
}

TEST_F(ChainResolverTest, PinResolver) {
  PinResolver pins(store_);
  // A default-constructed resolver has a null store and must report that before it touches the
  // maps.
  EXPECT_EQ(errorOf(PinResolver().Resolve(ctx_, "acme.com/kim")), "PinResolver: no pin store");
  // A dangling index entry has its own message, naming both the address and the missing pin key,
  // so it differs from an unknown address.
  EXPECT_EQ(errorOf(pins.Resolve(ctx_, "acme.com/ghost")),
            "PinResolver: address \"acme.com/ghost\" maps to DID \"did:vrel:ghost\" not in pins");
  // Lookups are case-sensitive: "acme.com/kim" is in the index, this spelling is not.
  EXPECT_EQ(errorOf(pins.Resolve(ctx_, "ACME.com/kim")),
            "PinResolver: no pin for \"ACME.com/kim\"");

  // By pin key, before the index.
  auto eve = pins.Resolve(ctx_, "acme.com/eve");
  ASSERT_TRUE(eve.has_value());
  // The pin's key is not a did:vrel, so it is returned as the DID although the record also has a
  // did:key.
  EXPECT_EQ(eve->did, "acme.com/eve");

  // The blanks around the ids check the trimming. The same record is converted under two keys: a
  // did:vrel key takes its DID from the record, and a did:key takes its stable id from there.
  Pin with_key{.address = "a/b", .stable_id = " did:vrel:s ", .did_key = " did:key:zK "};
  ResolvedIdentity by_vrel = resolvedIdentityFromPin(" did:vrel:v ", with_key);
  EXPECT_EQ(by_vrel.stable_id, "did:vrel:v");
  EXPECT_EQ(by_vrel.did, "did:key:zK");
  ResolvedIdentity by_key = resolvedIdentityFromPin("did:key:zK", with_key);
  EXPECT_EQ(by_key.did, "did:key:zK");
  EXPECT_EQ(by_key.stable_id, "did:vrel:s");
  EXPECT_EQ(by_key.resolved_via, "pin");
  EXPECT_EQ(by_key.address, "a/b");
}

TEST_F(ChainResolverTest, VerifyStableIdentityNeedsAnAddressAndARegistry) {
  IdentityResolver* any = &chain_;
  // A cast sideways between two base classes: it succeeds because the object behind the pointer is
  // a ChainResolver, which derives from both.
  auto* verifier = dynamic_cast<StableIdentityVerifier*>(any);
  ASSERT_NE(verifier, nullptr);
  // PinResolver implements Resolve alone, so callers that test for the verifier get null from it.
  EXPECT_EQ(dynamic_cast<StableIdentityVerifier*>(chain_.pin.get()), nullptr);

  // "bob" is neither blank nor an address, so the answer is degraded without an error text and the
  // registry is not asked.
  auto bare = verifier->VerifyStableIdentity(ctx_, "bob", "did:vrel:bob");
  EXPECT_EQ(bare.outcome, kOutcomeOKDegraded);
  EXPECT_EQ(bare.error, "");
  EXPECT_TRUE(registry_->asked.empty());

  auto full = verifier->VerifyStableIdentity(ctx_, " acme.com/bob ", "did:vrel:bob");
  EXPECT_EQ(full.outcome, kOutcomeOKVerified);
  // The fake's own marker key proves that its answer was forwarded unchanged.
  EXPECT_EQ(full.current_did_key, "did:key:zRegistry");

  ChainResolver no_registry;
  // Even a full address is degraded when there is no registry to check it.
  EXPECT_EQ(no_registry.VerifyStableIdentity(ctx_, "acme.com/bob", "did:vrel:bob").outcome,
            kOutcomeOKDegraded);
}

TEST(HandleFromAddressTest, NamePart) {
  // "acme.com/" and "x~" end in their separator and come back whole instead of empty. In "a/b~c"
  // the slash takes precedence, so the "~" stays in the name.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"acme.com/bob", "bob"},
      {" acme.com/ bob ", "bob"},
      {"team~alice", "alice"},
      {"  carol  ", "carol"},
      {"did:key:z6Mk", ""},
      {"did:vrel:abc", ""},
      {"   ", ""},
      {"acme.com/", "acme.com/"},
      {"a/b~c", "b~c"},
      {"x~", "x~"},
  };
  for (const auto& c : cases) EXPECT_EQ(HandleFromAddress(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vrelid
