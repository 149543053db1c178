// The registry resolver and the A2A publication calls against the local stack's registry.
// The stack listens on 127.0.0.1, which no DNS record may name as a registry, so the resolver
// is given the stack as its fixed registry and never asks DNS.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/base64.h"
#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "tests/e2e/stack_process.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/internal/identity_resolver.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/a2a_publication.h"
#include "vrelid/registry/a2a_registry.h"
#include "vrelid/registry/internal/a2a_publication.h"
#include "vrelid/registry/internal/registry_request.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_request.h"
#include "vrelid/registry/registry_resolver.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace resolver_a2a_e2e {
namespace {

using namespace vrelid;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Both publication() and delegation() put this same digest in their assertions, so the two agree
// unless a test changes one side. It has the full shape of a digest: the prefix and 64 hex digits.
constexpr char kCardDigest[] =
    "sha256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// `key` is the private key, and both identifiers are computed from its public half. After a
// rotation `key` and `did_key` here are out of date, while `did_vrel` goes on naming the identity.
struct Identity {
  std::string key;
  std::string did_key;
  std::string did_vrel;
};

class RegistryStackTest : public ::testing::Test {
 protected:
  // Runs once per suite, so the tests of a suite share one registry and what it has stored. That
  // is why each test works with a new domain and new keys. A2AStackTest inherits this and starts a
  // stack of its own.
  static void SetUpTestSuite() {
    auto started = e2e::StackProcess::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    stack_ = std::move(*started);
  }
  static void TearDownTestSuite() { stack_.reset(); }

  // GoogleTest builds a new fixture for each test, so the client, the resolver with its caches and
  // `ahead` all start afresh. Only the registry's contents carry over. The helpers below name no
  // registry in their calls and depend on the client being pointed at the stack here.
  void SetUp() override {
    client.default_registry_url = stack_->RegistryURL();
    resolver = RegistryResolver::NewRegistryResolver();
    // The resolver's clock runs with the real one, `ahead` in front of it: assertions the test
    // publishes are stamped with the real time and must not lie in the resolver's future.
    resolver->now = [this] {
      // `ahead` is read each time the resolver asks for the time, so a test moves the clock simply
      // by assigning it. The lambda holds the fixture's `this` and must not be called once the
      // fixture is gone.
      return base::SystemNow() + std::chrono::duration_cast<base::SysTime::duration>(ahead);
    };
    client.resolver = resolver;
    ASSERT_TRUE(client.SetFallbackRegistryURL(stack_->RegistryURL()).has_value());
  }

  // A namespace under a domain of its own, with a fresh controller key.
  std::string newNamespace() {
    // One counter for both suites, so no two calls in a run give the same domain. If the third
    // call comes from TeamMemberResolves, it returns "ns3.teammemberresolves.example".
    static int n = 0;
    std::string domain = "ns" + std::to_string(++n) + "." +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                         ".example";
    // The test name has capitals. Lowering it here gives every caller the one spelling that later
    // address comparisons are built from.
    domain = base::ToLowerASCII(domain);
    // Replaces the controller key of any earlier namespace, so after a second call in one test
    // addAddress could sign only for the newer domain.
    controller = GenerateKeypair()->private_key;
    auto ns =
        client.RegisterNamespaceAt(ctx, "", domain, didKeyOfPrivateKey(controller), controller);
    // ASSERT_ macros return without a value and cannot be used in a helper that returns one, so a
    // failure here is recorded and the test goes on. The streamed error() is evaluated only when
    // the check fails.
    EXPECT_TRUE(ns.has_value()) << ns.error().Message();
    return domain;
  }

  // Registers the identity alone. It has no address until addAddress binds one, which is how the
  // A2A fixture leaves its gateway.
  Identity registered() {
    Keypair kp = *GenerateKeypair();
    Identity id{kp.private_key, ComputeDIDKey(kp.public_key), ComputeStableID(kp.public_key)};
    auto got = client.RegisterIdentity(ctx, "", id.did_key, id.did_vrel, id.key);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return id;
  }

  // Signs with the current `controller`, so `domain` must be the one newNamespace() returned last.
  void addAddress(const std::string& domain, const std::string& name, const Identity& id) {
    auto got = client.RegisterAddressAt(ctx, "", domain, name, id.did_vrel, id.did_key, controller);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
  }

  // Signs with `id.key`, which must still be the identity's current key. The private half of the
  // X25519 pair is dropped because the tests compare only key ids, never decrypt. The id returned
  // is read from the assertion itself, so a test can match it against what the resolver reports.
  std::string publishEncryptionKey(const Identity& id) {
    auto assertion = BuildEncryptionKeyAssertion(
        id.key, id.did_key, id.did_vrel, X25519GenerateKeypair()->public_key, "", base::SysTime{});
    EXPECT_TRUE(assertion.has_value()) << assertion.error().Message();
    auto published = client.PublishEncryptionKey(ctx, "", id.did_vrel, &*assertion);
    EXPECT_TRUE(published.has_value()) << published.error().Message();
    return assertion->encryption_key_id;
  }

  base::Result<ResolvedIdentity> resolve(const std::string& identifier) {
    return resolver->Resolve(ctx, identifier);
  }

  static std::unique_ptr<e2e::StackProcess> stack_;
  base::Context ctx = base::Context::Background();
  // Shifts the resolver's clock only. The assertions the tests publish keep their real timestamps.
  base::Duration ahead{0};
  std::shared_ptr<RegistryResolver> resolver;
  RegistryClient client;
  // Private key of the latest namespace, empty until newNamespace() has run.
  std::string controller;
};

std::unique_ptr<e2e::StackProcess> RegistryStackTest::stack_;

using ResolverStackTest = RegistryStackTest;

TEST_F(ResolverStackTest, FreshIdentityResolvesAndVerifies) {
  std::string domain = newNamespace();
  Identity alice = registered();
  addAddress(domain, "alice", alice);
  std::string key_id = publishEncryptionKey(alice);

  // The name was registered as "alice". The lookup ignores the case, but the address comes back as
  // it was asked for, with the capital.
  auto got = resolve(domain + "/Alice");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->did, alice.did_key);
  EXPECT_EQ(got->stable_id, alice.did_vrel);
  EXPECT_EQ(got->address, domain + "/Alice");
  EXPECT_EQ(got->public_key, *ExtractPublicKey(alice.did_key));
  ASSERT_TRUE(got->encryption_key.has_value());
  EXPECT_EQ(got->encryption_key->encryption_key_id, key_id);
  EXPECT_EQ(got->registry_url, stack_->RegistryURL());
  EXPECT_EQ(got->controller_did, "");

  // Reports through `outcome` and `error` rather than a Result, so the error text is streamed to
  // explain any other outcome.
  auto check = resolver->VerifyStableIdentity(ctx, domain + "/alice", alice.did_vrel);
  EXPECT_EQ(check.outcome, "OK_VERIFIED") << check.error;
  EXPECT_EQ(check.current_did_key, alice.did_key);

  // An unknown address is the registry's plain 404.
  auto missing = resolve(domain + "/nobody");
  ASSERT_FALSE(missing.has_value());
  // An error that carries no HTTP status becomes 0 and fails the comparison, instead of reading an
  // empty optional.
  EXPECT_EQ(HTTPStatusCode(missing.error()).value_or(0), 404);
  EXPECT_TRUE(registryMissAllowsPinFallback(missing.error()));

  // Ninety days on, the published encryption key has expired and fails the resolution.
  ahead = 91 * 24h;
  // The records cached by the first lookup ran out long before day 91, so alice is fetched again.
  // An expired key fails the whole call; the identity is not returned without its key.
  auto stale = resolve(domain + "/alice");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Message(), "RegistryResolver: invalid encryption key assertion for " +
                                         alice.did_vrel + ": encryption key assertion is expired");
}

TEST_F(ResolverStackTest, CachesExpireAndRotatedKeysArrive) {
  std::string domain = newNamespace();
  Identity alice = registered(), bob = registered();
  addAddress(domain, "alice", alice);
  addAddress(domain, "bob", bob);
  std::string first_key_id = publishEncryptionKey(alice);
  // Sets the offset from real time and does not add to it: at(6min) after at(4min) means six
  // minutes ahead, not ten.
  auto at = [&](base::Duration d) { ahead = d; };

  // These two lookups fill the caches at offset 0, and every expiry below is counted from here.
  // They must come before the deletion and the second key, or there would be no old record to
  // serve.
  ASSERT_TRUE(resolve(domain + "/alice").has_value());
  ASSERT_TRUE(resolve(domain + "/bob").has_value());

  // Address records live five minutes: bob's removed address still resolves at 4, not at 6.
  ASSERT_TRUE(client.DeleteAddressAt(ctx, "", domain, "bob", controller, "").has_value());
  at(4min);
  EXPECT_TRUE(resolve(domain + "/bob").has_value());
  at(6min);
  auto gone = resolve(domain + "/bob");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(HTTPStatusCode(gone.error()).value_or(0), 404);

  // Key records live fifteen minutes: a newly published encryption key shows after that.
  std::string second_key_id = publishEncryptionKey(alice);
  // Still at 6 minutes: alice's address record has expired and is fetched again, but her key
  // record from minute 0 has nine minutes left and still gives the first key.
  auto cached = resolve(domain + "/alice");
  ASSERT_TRUE(cached.has_value()) << cached.error().Message();
  EXPECT_EQ(cached->encryption_key->encryption_key_id, first_key_id);
  // One minute past the key record's fifteen. The hit at minute 6 did not extend its life.
  at(16min);
  auto fresh = resolve(domain + "/alice");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  EXPECT_EQ(fresh->encryption_key->encryption_key_id, second_key_id);

  // A rotation: once both records have expired the new key arrives, its log head chained to
  // the one verified before, and the encryption key published under the old key is gone.
  std::string new_key = GenerateKeypair()->private_key;
  // Signed over from the old key to the new one. `alice` is not updated, so the checks below
  // derive the expected values from `new_key`.
  ASSERT_TRUE(client.RotateDIDKey(ctx, "", alice.did_vrel, alice.key, new_key).has_value());
  // The key record fetched at minute 16 lives until 31, so 32 is the first whole minute safely
  // past it. The address record from minute 16 ran out at 21.
  at(32min);
  auto rotated = resolve(domain + "/alice");
  ASSERT_TRUE(rotated.has_value()) << rotated.error().Message();
  EXPECT_EQ(rotated->did, didKeyOfPrivateKey(new_key));
  EXPECT_EQ(rotated->public_key, Ed25519PublicKeyOf(new_key));
  EXPECT_FALSE(rotated->encryption_key.has_value());
  // The stable id was computed from the first key, yet it must still verify and now lead to the
  // new one.
  auto check = resolver->VerifyStableIdentity(ctx, domain + "/alice", alice.did_vrel);
  EXPECT_EQ(check.outcome, "OK_VERIFIED") << check.error;
  EXPECT_EQ(check.current_did_key, didKeyOfPrivateKey(new_key));
}

TEST_F(ResolverStackTest, TeamMemberResolves) {
  std::string domain = newNamespace();
  // Two keys have separate roles: the namespace controller signs the creation of the team, and the
  // team's own key signs the certificate and its registration.
  Keypair team = *GenerateKeypair();
  ASSERT_TRUE(
      client.CreateTeam(ctx, "", domain, "core", "Core", ComputeDIDKey(team.public_key), controller)
          .has_value());
  Identity carol = registered();
  addAddress(domain, "carol", carol);
  // Gives "core:<domain>", so the member is looked up below as "core:<domain>/carol".
  std::string team_id = "core:" + domain;
  auto cert = SignTeamCertificate(team.private_key, team_id, carol.did_key, carol.did_vrel,
                                  domain + "/carol", "carol", "global", "");
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  auto registered_cert =
      client.RegisterCertificate(ctx, "", domain, "core", &*cert, team.private_key);
  ASSERT_TRUE(registered_cert.has_value()) << registered_cert.error().Message();

  auto got = resolve(team_id + "/carol");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->did, carol.did_key);
  EXPECT_EQ(got->stable_id, carol.did_vrel);
  // The lookup went by team and member name, but the result carries the plain namespace address
  // that the certificate names.
  EXPECT_EQ(got->address, domain + "/carol");
  EXPECT_EQ(got->handle, "carol");
  EXPECT_EQ(got->lifetime, "persistent");
}

class A2AStackTest : public RegistryStackTest {
 protected:
  // The order matters: the base sets up the client, newNamespace() sets the controller key, and
  // addAddress() needs both that key and a registered alice.
  void SetUp() override {
    RegistryStackTest::SetUp();
    domain = newNamespace();
    alice = registered();
    addAddress(domain, "alice", alice);
    gateway = registered();
  }

  // Builds a publication that is valid as it stands when `gateway_identity` is alice's own id. For
  // another gateway the caller must add the delegation id and digest. Each call takes a new
  // serial, so `serial` matches the latest assertion only until the next publication() or
  // delegation().
  A2APublicationParams publication(const std::string& gateway_identity) {
    A2APublicationParams p;
    p.assertion_id = "pub-" + std::to_string(++serial);
    p.address = domain + "/alice";
    p.did_vrel = alice.did_vrel;
    p.current_did_key = alice.did_key;
    p.signer_did = alice.did_key;
    p.signer_kid = alice.did_key + "#ed25519";
    p.card_url = "https://GW.example.com:443/a2a/agents/alice/agent-card.json";
    p.rpc_url = "https://gw.example.com/a2a/agents/alice/rpc";
    p.route_id = "alice";
    p.gateway_identity = gateway_identity;
    p.card_digest = kCardDigest;
    p.card_revision = "1.0.0";
    p.published_at = base::FormatRFC3339(base::SystemNow());
    p.expires_at = base::FormatRFC3339(base::SystemNow() + 30 * 24h);
    p.identity_custody = "self";
    p.authority_source = "self_identity_key";
    p.signing_key = alice.key;
    return p;
  }

  // Alice's signed statement that `gateway` may publish for her address. Address, route, URLs and
  // card digest repeat those of publication(), so a publication that cites it agrees with it.
  A2ADelegationParams delegation() {
    A2ADelegationParams d;
    d.delegation_id = "del-" + std::to_string(++serial);
    d.delegator_did_vrel = alice.did_vrel;
    d.delegator_current_did_key = alice.did_key;
    d.delegated_gateway_identity = gateway.did_vrel;
    d.address = domain + "/alice";
    d.route_id = "alice";
    // Already in the normal form that publication()'s card URL is reduced to, so the two name the
    // same card.
    d.card_url = "https://gw.example.com/a2a/agents/alice/agent-card.json";
    d.rpc_url = "https://gw.example.com/a2a/agents/alice/rpc";
    d.card_digest = kCardDigest;
    d.authority_source = "self_identity_delegation";
    d.signer_did = alice.did_key;
    d.signer_kid = alice.did_key + "#ed25519";
    d.issued_at = base::FormatRFC3339(base::SystemNow());
    d.expires_at = base::FormatRFC3339(base::SystemNow() + 30 * 24h);
    d.signing_key = alice.key;
    return d;
  }

  // A failed read fails the test here and then yields an empty lookup. Without the check above it,
  // a test expecting no publication would pass on a read error.
  A2APublicationLookup lookup() {
    auto read = GetA2APublication(ctx, client, domain, "alice");
    EXPECT_EQ(read.registry_url, stack_->RegistryURL());
    EXPECT_TRUE(read.value.has_value()) << read.value.error().Message();
    return read.value.value_or(A2APublicationLookup{});
  }

  // Always gives text that can be compared, so a mismatch shows whether the write was accepted or
  // failed with an error of another type.
  std::string conflictCode(const base::Result<A2AWriteResponse>& r) {
    if (r.has_value()) return "accepted";
    const auto* c = r.error().As<A2APublicationConflictError>();
    return c == nullptr ? "untyped: " + r.error().Message() : c->code;
  }

  std::string domain;
  Identity alice, gateway;
  static inline int serial = 0;  // assertion ids are unique across the suite
};

TEST_F(A2AStackTest, DirectPublicationIsReadBack) {
  auto before = lookup();
  // A registered address without a publication is a successful read: the identity is filled in and
  // `a2a` is empty.
  EXPECT_EQ(before.did_vrel, alice.did_vrel);
  EXPECT_FALSE(before.a2a.has_value());

  // A registry URL with the "/api" path posts to, and is signed as, the bare origin (the stack
  // refuses an assertion naming any other registry).
  auto written = PublishA2APublicationAt(ctx, client, stack_->RegistryURL() + "/api",
                                         publication(alice.did_vrel));
  ASSERT_TRUE(written.has_value()) << written.error().Message();
  EXPECT_EQ(written->status, "active");
  // Holds because nothing has taken another serial since publication() was called above.
  EXPECT_EQ(written->assertion_id, "pub-" + std::to_string(serial));
  EXPECT_EQ(written->address, domain + "/alice");
  EXPECT_TRUE(written->assertion_digest.starts_with("sha256:"));

  auto after = lookup();
  ASSERT_TRUE(after.a2a.has_value());
  EXPECT_EQ(after.a2a->status, "active");
  EXPECT_EQ(after.a2a->card_url, "https://gw.example.com/a2a/agents/alice/agent-card.json");
  EXPECT_EQ(after.a2a->card_digest, kCardDigest);
  EXPECT_EQ(after.a2a->gateway_identity, alice.did_vrel);
  EXPECT_EQ(after.a2a->publication_assertion_id, written->assertion_id);
  EXPECT_EQ(after.a2a->delegation_id, "");
  EXPECT_EQ(after.a2a->verification, "vrelid_publication_available");

  auto elsewhere = PublishA2APublicationAt(ctx, client, stack_->RegistryURL() + "/registry",
                                           publication(alice.did_vrel));
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().Message(), "server URL must not include a path");
}

TEST_F(A2AStackTest, DelegatedPublicationIsReadBack) {
  // The delegation has to be posted first, because the publication must cite the digest that comes
  // back in this reply.
  auto delegated = PublishA2ADelegationAt(ctx, client, stack_->RegistryURL(), delegation());
  ASSERT_TRUE(delegated.has_value()) << delegated.error().Message();
  EXPECT_EQ(delegated->delegation_id, "del-" + std::to_string(serial));
  EXPECT_TRUE(delegated->assertion_digest.starts_with("sha256:"));

  // Only the gateway identity changes; alice is still the signer and her key still signs.
  A2APublicationParams p = publication(gateway.did_vrel);
  p.delegation_id = delegated->delegation_id;
  p.delegation_digest = delegated->assertion_digest;
  auto written = PublishA2APublicationAt(ctx, client, stack_->RegistryURL(), p);
  ASSERT_TRUE(written.has_value()) << written.error().Message();

  auto after = lookup();
  ASSERT_TRUE(after.a2a.has_value());
  EXPECT_EQ(after.a2a->gateway_identity, gateway.did_vrel);
  EXPECT_EQ(after.a2a->delegation_id, delegated->delegation_id);
  EXPECT_EQ(after.a2a->delegation_digest, delegated->assertion_digest);
}

TEST_F(A2AStackTest, RefusalsArriveAsTypedConflicts) {
  // A valid delegation is on record, so the cases that cite it are refused for the one field they
  // spoil and not for a delegation that is absent.
  auto delegated = PublishA2ADelegationAt(ctx, client, stack_->RegistryURL(), delegation());
  ASSERT_TRUE(delegated.has_value()) << delegated.error().Message();
  // Never registered for alice, despite its name, so her key log knows nothing of it.
  std::string rotated_key = GenerateKeypair()->private_key;

  struct Case {
    std::string name;
    std::function<void(A2APublicationParams&)> mutate;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"gateway without delegation", [&](auto& p) { p.gateway_identity = gateway.did_vrel; },
       "a2a_delegation_missing"},
      {"delegation digest of another assertion",
       [&](auto& p) {
         p.gateway_identity = gateway.did_vrel;
         p.delegation_id = delegated->delegation_id;
         p.delegation_digest = "sha256:AAAA";
       },
       "a2a_delegation_digest_mismatch"},
      {"card digest other than the delegation's",
       [&](auto& p) {
         p.gateway_identity = gateway.did_vrel;
         p.delegation_id = delegated->delegation_id;
         p.delegation_digest = delegated->assertion_digest;
         // A well-formed digest, and the delegation is cited correctly, so only the disagreement
         // over the card is left. It is reported with the same code as a wrong delegation digest.
         p.card_digest = "sha256:" + std::string(64, 'f');
       },
       "a2a_delegation_digest_mismatch"},
      {"address not registered", [&](auto& p) { p.address = domain + "/nobody"; },
       "a2a_address_not_registered"},
      {"namespace not registered", [&](auto& p) { p.address = "unregistered.example/alice"; },
       "a2a_namespace_not_registered"},
      {"key that is not the identity's",
       [&](auto& p) {
         p.signing_key = rotated_key;
         // Key, signer, current key and kid change together, so the assertion is consistent in
         // itself. It fails only because `did_vrel` still names alice, whose history lacks this
         // key.
         p.signer_did = p.current_did_key = didKeyOfPrivateKey(rotated_key);
         p.signer_kid = p.signer_did + "#ed25519";
       },
       "a2a_identity_key_history_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new, valid publication with its own id, so no change leaks into the
    // next case.
    A2APublicationParams p = publication(alice.did_vrel);
    c.mutate(p);
    auto r = PublishA2APublicationAt(ctx, client, stack_->RegistryURL(), p);
    EXPECT_EQ(conflictCode(r), c.code);
    if (!r.has_value()) {
      EXPECT_TRUE(r.error().Message().starts_with("a2a publication failed: " + c.code + ": "))
          << r.error().Message();
    }
  }
  // None of the refused writes may have left a publication behind.
  EXPECT_FALSE(lookup().a2a.has_value());
}

// Bodies the client never sends: the stack checks the signature and the canonical form itself.
TEST_F(A2AStackTest, StackChecksSignatureAndCanonicalForm) {
  // Sends the body as given, past the client's own building and signing, then turns the reply into
  // the same typed conflict error that the publishing calls return.
  auto post = [&](const json& body) {
    HTTPRequest req;
    req.method = "POST";
    req.url = stack_->RegistryURL() + "/v1/a2a/publications";
    req.headers.Set("Content-Type", "application/json");
    req.body = body.dump();
    auto reply = HTTPClient::API().Do(ctx, req, kNoBodyLimit);
    EXPECT_TRUE(reply.has_value()) << reply.error().Message();
    return a2aPublicationConflictFromError(parseRegistryError(*reply));
  };
  auto codeOf = [](const base::Error& e) {
    const auto* c = e.As<A2APublicationConflictError>();
    return c == nullptr ? e.Message() : c->code;
  };

  A2APublicationParams p = publication(alice.did_vrel);
  // publication() leaves this unset. It must be filled in before signing, as the stack refuses an
  // assertion that names another registry.
  p.registry_url = stack_->RegistryURL();
  auto signed_body = signedA2APublicationBody(p.signing_key, p);
  ASSERT_TRUE(signed_body.has_value()) << signed_body.error().Message();

  json altered = json::parse(signed_body->body_json);
  // The signature was made over revision "1.0.0" and is left in place, so it no longer fits the
  // body.
  altered["card_revision"] = "2.0.0";
  EXPECT_EQ(codeOf(post(altered)), "a2a_identity_signature_invalid");

  // Signed, but over a text that is not the normalised form.
  json raw = json::parse(signed_body->body_json);
  // The signature covers the body without itself, so the old one must go before the text to sign
  // is built.
  raw.erase("signature");
  raw["card_url"] = "https://GW.example.com/card";
  std::string text = *CanonicalJSONValue(raw);
  // Alice's real key signs exactly this text, so the signature holds and only the capital host in
  // the card URL is left to refuse. Unpadded base64 makes the 64 signature bytes 86 characters.
  raw["signature"] = base::Base64Encode(*Ed25519Sign(alice.key, text), base::Base64::kStdRaw);
  EXPECT_EQ(codeOf(post(raw)), "a2a_payload_canonicalization_mismatch");
}

}  // namespace
}  // namespace resolver_a2a_e2e
