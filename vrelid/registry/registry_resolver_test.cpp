#include "vrelid/registry/registry_resolver.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "tests/support/temp_dir.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/internal/identity_resolver.h"
#include "vrelid/identity/pin_store.h"
#include "vrelid/identity/settings.h"

namespace vrelid {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;

// A registry stand-in on 127.0.0.1 that serves whatever records the test puts in it and counts
// the requests of each kind.
class FakeRegistry {
 public:
  FakeRegistry() {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    svr_.Get(R"(/v1/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string path(req.target);
      std::lock_guard lock(mu_);
      ++hits_[kindOf(path)];
      auto it = routes_.find(path);
      if (it == routes_.end()) {
        res.status = 404;
        res.set_content(R"({"detail":"not found"})", "application/json");
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
  }
  ~FakeRegistry() {
    internal::DropIdleConnectionsForTest();  // or the server waits out their keep-alive
    while (!svr_.is_running()) std::this_thread::yield();
    svr_.stop();
  }

  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

  void Serve(const std::string& path, const json& body, int status = 200) {
    std::lock_guard lock(mu_);
    routes_[path] = {status, body.dump()};
  }
  int Hits(const std::string& kind) {
    std::lock_guard lock(mu_);
    return hits_[kind];
  }

 private:
  static std::string kindOf(const std::string& path) {
    if (path.ends_with("/key")) return "key";
    if (path.ends_with("/log")) return "log";
    if (path.find("/members/") != std::string::npos) return "member";
    return "address";
  }

  httplib::Server svr_;
  int port_ = -1;
  std::jthread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::map<std::string, int> hits_;
};

class CountingTXT : public TXTResolver {
 public:
  std::map<std::string, std::vector<std::string>> records;
  std::atomic<int> lookups{0};
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                   const std::string& name) override {
    ++lookups;
    auto it = records.find(name);
    if (it == records.end())
      return base::Fail(base::Error::From(DNSError{name, "no such host", true}));
    return it->second;
  }
};

// An identity with a signing key, its audit log and a published encryption key.
struct TestIdentity {
  std::string key;  // 64-byte private key
  std::string did_key;
  std::string did_vrel;
  std::vector<DidKeyEvidence> log;
  std::optional<EncryptionKeyAssertion> encryption;

  static TestIdentity Make(base::SysTime now) {
    TestIdentity id;
    Keypair kp = *GenerateKeypair();
    id.key = kp.private_key;
    id.did_key = ComputeDIDKey(kp.public_key);
    id.did_vrel = ComputeStableID(kp.public_key);
    id.log.push_back(*NewRegistrationEntry(id.did_vrel, id.key, now));
    id.encryption = *BuildEncryptionKeyAssertion(id.key, id.did_key, id.did_vrel,
                                                 X25519GenerateKeypair()->public_key, "", now);
    return id;
  }

  void Rotate(base::SysTime now) {
    Keypair kp = *GenerateKeypair();
    std::string next = ComputeDIDKey(kp.public_key);
    log.push_back(*NewRotationEntry(did_vrel, key, next, log.back(), now));
    key = kp.private_key;
    did_key = next;
    encryption = *BuildEncryptionKeyAssertion(key, did_key, did_vrel,
                                              X25519GenerateKeypair()->public_key, "", now);
  }

  json KeyRecord(size_t head = 0) const {
    const DidKeyEvidence& entry = head == 0 ? log.back() : log[head - 1];
    json out{{"did_vrel", did_vrel},
             {"current_did_key", entry.new_did_key},
             {"log_head", DidKeyEvidenceToJSON(entry)}};
    if (encryption && entry.new_did_key == did_key) {
      out["encryption_key"] = EncryptionKeyAssertionToJSON(*encryption);
    }
    return out;
  }

  json Log() const {
    json out = json::array();
    for (const DidKeyEvidence& e : log) out.push_back(DidKeyEvidenceToJSON(e));
    return out;
  }
};

json addressRecord(const std::string& domain, const std::string& name, const TestIdentity& id,
                   bool with_key = true) {
  return json{{"address_id", "addr_1"},
              {"domain", domain},
              {"name", name},
              {"did_vrel", id.did_vrel},
              {"current_did_key", with_key ? id.did_key : ""},
              {"reachability", "public"},
              {"visible_to_team_id", nullptr},
              {"delivery", {{"origin", " https://mail.example.com "}, {"source", "namespace"}}},
              {"created_at", "2026-01-01T00:00:00Z"}};
}

std::string keyPath(const TestIdentity& id) { return "/v1/did/" + id.did_vrel + "/key"; }
std::string logPath(const TestIdentity& id) { return "/v1/did/" + id.did_vrel + "/log"; }

class RegistryResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = base::SystemNow();
    dns = std::make_shared<CountingTXT>();
    resolver = RegistryResolver::NewRegistryResolver(std::nullopt, dns);
    resolver->now = [this] { return clock; };
    ASSERT_TRUE(resolver->SetFallbackRegistryURL(registry.URL()).has_value());
    alice = TestIdentity::Make(clock);
    registry.Serve("/v1/namespaces/example.com/addresses/alice",
                   addressRecord("example.com", "alice", alice));
    registry.Serve(keyPath(alice), alice.KeyRecord());
    registry.Serve(logPath(alice), alice.Log());
  }

  base::Result<ResolvedIdentity> resolve(std::string_view identifier) {
    return resolver->Resolve(base::Context::Background(), identifier);
  }

  base::SysTime clock;
  FakeRegistry registry;
  std::shared_ptr<CountingTXT> dns;
  std::shared_ptr<RegistryResolver> resolver;
  TestIdentity alice;
};

TEST_F(RegistryResolverTest, ResolvesAnAddress) {
  auto got = resolve(" Example.COM./alice ");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->did, alice.did_key);
  EXPECT_EQ(got->stable_id, alice.did_vrel);
  EXPECT_EQ(got->address, "example.com/alice");
  EXPECT_EQ(got->handle, "alice");
  EXPECT_EQ(got->controller_did, "");  // a fixed registry has no DNS controller
  EXPECT_EQ(got->public_key, Ed25519PublicKeyOf(alice.key));
  ASSERT_TRUE(got->encryption_key.has_value());
  EXPECT_EQ(got->encryption_key->encryption_key_id, alice.encryption->encryption_key_id);
  EXPECT_EQ(got->registry_url, registry.URL());
  EXPECT_EQ(got->delivery_origin, "https://mail.example.com");
  EXPECT_EQ(got->custody, "self");
  EXPECT_EQ(got->lifetime, "persistent");
  EXPECT_EQ(got->resolved_via, "registry");
  EXPECT_EQ(got->resolved_at, clock);
  EXPECT_EQ(dns->lookups, 0);
}

TEST_F(RegistryResolverTest, CachesExpireOnTheResolversClock) {
  struct Step {
    base::Duration at;
    int address_hits, key_hits;
  };
  // Address records live 5 minutes, key records 15.
  const Step steps[] = {{0min, 1, 1}, {4min, 1, 1}, {10min, 2, 1}, {20min, 3, 2}};
  base::SysTime start = clock;
  for (const Step& s : steps) {
    SCOPED_TRACE(base::FormatDuration(s.at));
    clock = start + std::chrono::duration_cast<base::SysTime::duration>(s.at);
    ASSERT_TRUE(resolve("example.com/alice").has_value());
    EXPECT_EQ(registry.Hits("address"), s.address_hits);
    EXPECT_EQ(registry.Hits("key"), s.key_hits);
  }
}

TEST_F(RegistryResolverTest, RotatedIdentityResolvesToItsNewKey) {
  ASSERT_TRUE(resolve("example.com/alice").has_value());
  alice.Rotate(clock);
  registry.Serve("/v1/namespaces/example.com/addresses/alice",
                 addressRecord("example.com", "alice", alice));
  registry.Serve(keyPath(alice), alice.KeyRecord());
  clock += 16min;
  auto got = resolve("example.com/alice");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->did, alice.did_key);
  EXPECT_EQ(got->public_key, Ed25519PublicKeyOf(alice.key));
}

// A registry that goes back to alice's record from before her rotation, once the rotation was
// verified, is refused: by the same resolver, and by a later one (a later command) that only
// shares the file of heads seen; also when the older record comes without its head, and with
// the log from before the rotation.
TEST_F(RegistryResolverTest, RegistryAnswerOlderThanAHeadSeenIsRefused) {
  testsupport::TempDir state{"vrelid-heads"};
  resolver->head_store_path = state.path() + "/known_log_heads.json";
  TestIdentity at_seq1 = alice;
  alice.Rotate(clock);
  registry.Serve("/v1/namespaces/example.com/addresses/alice",
                 addressRecord("example.com", "alice", alice, /*with_key=*/false));
  registry.Serve(keyPath(alice), alice.KeyRecord());
  registry.Serve(logPath(alice), alice.Log());
  ASSERT_TRUE(resolve("example.com/alice").has_value());

  struct Case {
    std::string what;
    bool fresh_resolver;
    json key_record;
    std::string want;
  };
  json headless = at_seq1.KeyRecord();
  headless.erase("log_head");
  const std::string older =
      "RegistryResolver: the registry's key record for example.com/alice (" + alice.did_vrel +
      ") has its audit log at seq 1, older than the head at seq 2 seen before: a rolled-back "
      "answer is not used";
  const std::string shorter = "the registry's audit log of " + alice.did_vrel +
                              " ends at seq 1, older than the head at seq 2 seen before: a "
                              "rolled-back answer is not used";
  const Case cases[] = {
      {"same resolver, older head", false, alice.KeyRecord(/*head=*/1), older},
      {"later resolver, older head", true, alice.KeyRecord(/*head=*/1), older},
      {"later resolver, no head, older log", true, headless, shorter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<RegistryResolver> r = resolver;
    if (c.fresh_resolver) {
      r = RegistryResolver::NewRegistryResolver(std::nullopt, dns);
      r->now = [this] { return clock; };
      r->head_store_path = resolver->head_store_path;
      ASSERT_TRUE(r->SetFallbackRegistryURL(registry.URL()).has_value());
    }
    registry.Serve(keyPath(alice), c.key_record);
    registry.Serve(logPath(alice), at_seq1.Log());
    clock += 16min;
    auto got = r->Resolve(base::Context::Background(), "example.com/alice");
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
  }
}

TEST_F(RegistryResolverTest, HeadThatSkipsEntriesIsUsedOnlyOnceTheLogReplays) {
  auto serve = [&](const TestIdentity& id) {
    registry.Serve("/v1/namespaces/example.com/addresses/alice",
                   addressRecord("example.com", "alice", id));
    registry.Serve(keyPath(id), id.KeyRecord());
    registry.Serve(logPath(id), id.Log());
  };
  ASSERT_TRUE(resolve("example.com/alice").has_value());  // head seq 1 verified
  TestIdentity at_seq1 = alice;
  Keypair stranger = *GenerateKeypair();

  // Two genuine rotations at once: the jump is replayed and then trusted.
  alice.Rotate(clock);
  alice.Rotate(clock);
  serve(alice);
  clock += 16min;
  auto got = resolve("example.com/alice");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->did, alice.did_key);
  EXPECT_EQ(registry.Hits("log"), 1);

  // A head three entries further on whose entries were signed by a stranger: each entry alone
  // is well formed and validly signed, but the history does not descend from alice's keys.
  TestIdentity hijacked = alice;
  for (int i = 0; i < 2; ++i) {
    std::string next = ComputeDIDKey(GenerateKeypair()->public_key);
    hijacked.log.push_back(*NewRotationEntry(hijacked.did_vrel, stranger.private_key, next,
                                             hijacked.log.back(), clock));
    hijacked.did_key = next;
  }
  hijacked.encryption.reset();
  // The same stranger's head over a log the registry cannot serve.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"stranger's rotations", [&] { serve(hijacked); },
       "log_head previous_did_key does not match the previous head's did:key"},
      {"log unavailable",
       [&] {
         serve(hijacked);
         registry.Serve(logPath(hijacked), json{{"detail", "gone"}}, 404);
       },
       "fetch audit log to replay: "},
  };
  for (const Case& c : cases) {
    c.setup();
    clock += 16min;
    auto refused = resolve("example.com/alice");
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_THAT(refused.error().Message(),
                HasSubstr("RegistryResolver: invalid log head for example.com/alice: " + c.want))
        << c.name;
  }

  // A complete, validly signed history from the old first key that forks below the head
  // verified before (seq 3): whoever still holds the first key cannot rewrite what was seen.
  TestIdentity fork = at_seq1;
  for (int i = 0; i < 4; ++i) fork.Rotate(clock);  // seq 5: a jump, so the log decides
  serve(fork);
  clock += 16min;
  auto forked = resolve("example.com/alice");
  ASSERT_FALSE(forked.has_value());
  EXPECT_EQ(forked.error().Message(),
            "RegistryResolver: invalid log head for example.com/alice: audit log does not hold "
            "the head verified before (seq 3)");

  // The stable-identity check holds its replay to the same rule.
  auto v = resolver->VerifyStableIdentity(base::Context::Background(), "example.com/alice",
                                          alice.did_vrel);
  EXPECT_EQ(v.outcome, "HARD_ERROR");
  EXPECT_EQ(v.error, "audit log does not hold the head verified before (seq 3)");
}

TEST_F(RegistryResolverTest, AnotherRegistryCannotSeedKeysOrLogHeads) {
  // A second registry (one that some other domain's TXT record could name) answers for the
  // same did:vrel with a longer, different history.
  FakeRegistry other;
  TestIdentity forged = alice;
  forged.Rotate(clock);
  forged.Rotate(clock);
  other.Serve("/v1/namespaces/evil.example/addresses/alice",
              json{{"did_vrel", alice.did_vrel}, {"current_did_key", ""}});
  other.Serve(keyPath(alice), forged.KeyRecord());
  ASSERT_TRUE(resolver->SetFallbackRegistryURL(other.URL()).has_value());
  auto seeded = resolve("evil.example/alice");
  ASSERT_TRUE(seeded.has_value()) << seeded.error().Message();
  EXPECT_EQ(seeded->did, forged.did_key);

  // The identity's own registry still answers with its own key, and its shorter log is not
  // taken for a regression.
  registry.Serve("/v1/namespaces/example.com/addresses/alice",
                 addressRecord("example.com", "alice", alice, /*with_key=*/false));
  ASSERT_TRUE(resolver->SetFallbackRegistryURL(registry.URL()).has_value());
  auto got = resolve("example.com/alice");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->did, alice.did_key);
  clock += 16min;  // past the key cache: only the verified log heads remain
  got = resolve("example.com/alice");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->did, alice.did_key);
}

TEST_F(RegistryResolverTest, BadEncryptionKeyAssertionFailsAndIsNotCached) {
  EncryptionKeyAssertion tampered = *alice.encryption;
  tampered.expires_at = base::FormatRFC3339(clock + 24h * 365);
  json record = alice.KeyRecord();
  record["encryption_key"] = EncryptionKeyAssertionToJSON(tampered);
  registry.Serve(keyPath(alice), record);

  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto got = resolve("example.com/alice");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              fmt::format("RegistryResolver: invalid encryption key assertion for {}: invalid "
                          "encryption key assertion signature",
                          alice.did_vrel));
    EXPECT_EQ(registry.Hits("key"), attempt);
  }

  // An assertion that has since expired fails the same way on the resolver's clock.
  registry.Serve(keyPath(alice), alice.KeyRecord());
  clock += 91 * 24h;
  auto expired = resolve("example.com/alice");
  ASSERT_FALSE(expired.has_value());
  EXPECT_THAT(expired.error().Message(), HasSubstr("encryption key assertion is expired"));
}

TEST_F(RegistryResolverTest, RecordsMustAgree) {
  TestIdentity bob = TestIdentity::Make(clock);
  struct Case {
    std::string name;
    json address;
    std::string want;
  };
  json other_key = addressRecord("example.com", "alice", alice);
  other_key["current_did_key"] = bob.did_key;
  json other_id = addressRecord("example.com", "alice", alice);
  registry.Serve(
      keyPath(bob),
      json{{"did_vrel", alice.did_vrel}, {"current_did_key", bob.did_key}, {"log_head", nullptr}});
  other_id["did_vrel"] = bob.did_vrel;
  const Case cases[] = {
      {"address names another key", other_key,
       "RegistryResolver: address/key mismatch for example.com/alice"},
      {"key record names another identity", other_id,
       "RegistryResolver: key did:vrel mismatch for example.com/alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry.Serve("/v1/namespaces/example.com/addresses/alice", c.address);
    clock += 6min;  // past the address cache
    auto got = resolve("example.com/alice");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST_F(RegistryResolverTest, RefusalsAndIdentifierForms) {
  auto bare = resolve(" did:vrel:abc");
  ASSERT_FALSE(bare.has_value());
  EXPECT_THAT(bare.error().Message(), HasSubstr("bare did:vrel first-contact is unsupported"));
  auto invalid = resolve("alice");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Message(), "RegistryResolver: invalid identifier \"alice\"");
  EXPECT_EQ(registry.Hits("address") + registry.Hits("key"), 0);

  // A registry refusal is the plain APIError, so the chain can fall back to pins on a 404.
  auto missing = resolve("example.com/nobody");
  ASSERT_FALSE(missing.has_value());
  const APIError* api = missing.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status_code, 404);
  EXPECT_EQ(api->body, "not found");
  EXPECT_TRUE(registryMissAllowsPinFallback(missing.error()));
  // Failures are not cached.
  ASSERT_FALSE(resolve("example.com/nobody").has_value());
  EXPECT_EQ(registry.Hits("address"), 2);
}

TEST_F(RegistryResolverTest, ServesAsTheChainsRegistry) {
  auto pins = std::make_shared<PinStore>();
  pins->pins["did:key:zPinned"] = Pin{.address = "example.com/nobody", .handle = "nobody"};
  pins->addresses["example.com/nobody"] = "did:key:zPinned";
  ChainResolver chain;
  chain.registry = resolver;
  chain.pin = std::make_shared<PinResolver>(pins);
  auto ctx = base::Context::Background();

  auto known = chain.Resolve(ctx, "example.com/alice");
  ASSERT_TRUE(known.has_value()) << known.error().Message();
  EXPECT_EQ(known->resolved_via, "registry");
  // The registry's 404 reaches the chain unwrapped, so a pinned address still resolves.
  auto pinned = chain.Resolve(ctx, "example.com/nobody");
  ASSERT_TRUE(pinned.has_value()) << pinned.error().Message();
  EXPECT_EQ(pinned->resolved_via, "pin");
  EXPECT_EQ(chain.VerifyStableIdentity(ctx, "example.com/alice", alice.did_vrel).outcome,
            "OK_VERIFIED");
}

TEST_F(RegistryResolverTest, TeamMembers) {
  const std::string member_path = "/v1/namespaces/example.com/teams/core/members/";
  TestIdentity carol = TestIdentity::Make(clock);
  struct Case {
    std::string alias;
    json record;
    std::string want_lifetime;
    bool want_stable;
  };
  auto rec = [&](std::string scope, std::string lifetime, bool stable, std::string address) {
    return json{{"team_id", "core:example.com"},
                {"certificate_id", "cert-1"},
                {"member_did_key", carol.did_key},
                {"member_did_vrel", stable ? carol.did_vrel : ""},
                {"member_address", address},
                {"alias", "carol"},
                {"identity_scope", scope},
                {"lifetime", lifetime},
                {"issued_at", "2026-01-01T00:00:00Z"}};
  };
  registry.Serve(keyPath(carol), carol.KeyRecord());
  registry.Serve("/v1/namespaces/example.com/addresses/carol",
                 addressRecord("example.com", "carol", carol));
  const Case cases[] = {
      {"persistent", rec("PERSISTENT", "", false, ""), "persistent", false},
      {"lifetime-global", rec("", "global", false, ""), "persistent", false},
      {"local", rec("local", "", false, ""), "ephemeral", false},
      {"stable", rec("global", "", true, "example.com/carol"), "persistent", true},
      {"stable-no-address", rec("global", "", true, ""), "persistent", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    registry.Serve(member_path + c.alias, c.record);
    int key_hits = registry.Hits("key");
    int address_hits = registry.Hits("address");
    auto got = resolve("core:example.com/" + c.alias);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->did, carol.did_key);
    EXPECT_EQ(got->handle, "carol");
    EXPECT_EQ(got->lifetime, c.want_lifetime);
    EXPECT_EQ(got->registry_url, registry.URL());
    EXPECT_EQ(got->stable_id, c.want_stable ? carol.did_vrel : "");
    EXPECT_EQ(got->encryption_key.has_value(), c.want_stable);
    std::string address = c.record["member_address"];
    EXPECT_EQ(got->address, address.empty() ? "core:example.com/" + c.alias : address);
    EXPECT_EQ(got->delivery_origin, address.empty() ? "" : "https://mail.example.com");
    // The key is asked only for a stable id; an address only when the registry gave one (the
    // reference itself is not an address).
    EXPECT_EQ(registry.Hits("key") - key_hits, c.want_stable && c.alias == "stable" ? 1 : 0);
    EXPECT_EQ(registry.Hits("address") - address_hits, address.empty() ? 0 : 1);
  }
}

// The team read is always of the reader's own team: a registry that answers it does not know
// that team is not the team's registry, and gave no answer about it (named, so that what needed
// the team waits for the right one). Any other refusal is the registry's answer.
TEST_F(RegistryResolverTest, ATeamTheRegistryDoesNotKnowIsNoAnswer) {
  const std::string team = "/v1/namespaces/example.com/teams/core";
  const struct {
    const char* name;
    int status;
    std::string no_answer;
    std::string reason;
  } cases[] = {
      {"not found", 404, registry.URL(),
       "registry " + registry.URL() + " does not know team core:example.com"},
      {"failing", 503, registry.URL(), "registry " + registry.URL() + " failed (http 503)"},
      {"forbidden", 403, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry.Serve(team, json{{"detail", "no"}}, c.status);
    registry.Serve(team + "/certificates", json{{"detail", "no"}}, c.status);
    auto key = resolver->TeamKey(base::Context::Background(), "core:example.com");
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(NoAnswerRegistry(key.error()), c.no_answer) << key.error().Message();
    auto certs = resolver->TeamCertificates(base::Context::Background(), "core:example.com");
    ASSERT_FALSE(certs.has_value());
    EXPECT_EQ(NoAnswerRegistry(certs.error()), c.no_answer) << certs.error().Message();
    EXPECT_EQ(NoAnswerReason(key.error()), c.reason);
    EXPECT_EQ(NoAnswerReason(certs.error()), c.reason);
    if (c.status == 404) {
      EXPECT_THAT(certs.error().Message(),
                  HasSubstr("registry " + registry.URL() + " does not know team core:example.com"));
    }
  }
}

TEST_F(RegistryResolverTest, StableIdentityChecks) {
  auto ctx = base::Context::Background();
  // Not an address or no stable id: degraded, no reason, no request.
  for (auto [address, sid] :
       {std::pair{"alice", alice.did_vrel.c_str()}, std::pair{"example.com/alice", " "}}) {
    auto v = resolver->VerifyStableIdentity(ctx, address, sid);
    EXPECT_EQ(v.outcome, "OK_DEGRADED");
    EXPECT_EQ(v.error, "");
  }
  EXPECT_EQ(registry.Hits("address"), 0);

  // First check reads the whole log; the next one uses the verified head.
  auto first = resolver->VerifyStableIdentity(ctx, "example.com/alice", alice.did_vrel);
  EXPECT_EQ(first.outcome, "OK_VERIFIED") << first.error;
  EXPECT_EQ(first.current_did_key, alice.did_key);
  EXPECT_EQ(registry.Hits("log"), 1);
  auto second = resolver->VerifyStableIdentity(ctx, "example.com/alice", alice.did_vrel);
  EXPECT_EQ(second.outcome, "OK_VERIFIED") << second.error;
  EXPECT_EQ(registry.Hits("log"), 1);

  auto other = resolver->VerifyStableIdentity(ctx, "example.com/alice", "did:vrel:someoneelse");
  EXPECT_EQ(other.outcome, "HARD_ERROR");
  EXPECT_EQ(other.error, "registry address did:vrel mismatch");

  // An unreachable registry degrades with the transport's reason.
  auto offline = RegistryResolver::NewRegistryResolver(HTTPClient::API().WithTimeout(5s), dns);
  ASSERT_TRUE(offline->SetFallbackRegistryURL("http://127.0.0.1:1").has_value());
  auto down = offline->VerifyStableIdentity(ctx, "example.com/alice", alice.did_vrel);
  EXPECT_EQ(down.outcome, "OK_DEGRADED");
  EXPECT_THAT(down.error, HasSubstr("127.0.0.1:1"));
}

// The keys a replayed log held and when: the first key from its registration until the second
// of the rotation that replaced it, the current one from then on; a key the log never held, or
// a log that does not replay, is a hard error.
TEST_F(RegistryResolverTest, KeyHeldAtFollowsTheReplayedLog) {
  auto ctx = base::Context::Background();
  const base::SysTime created = base::ParseRFC3339(alice.log[0].timestamp).value();
  const std::string first_key = alice.did_key;
  alice.Rotate(created + 1h);
  registry.Serve("/v1/namespaces/example.com/addresses/alice",
                 addressRecord("example.com", "alice", alice));
  registry.Serve(keyPath(alice), alice.KeyRecord());
  registry.Serve(logPath(alice), alice.Log());
  const base::SysTime rotated = base::ParseRFC3339(alice.log[1].timestamp).value();
  clock = rotated + 2h;
  struct Case {
    const char* name;
    std::string key;
    base::SysTime at;
    std::string want;
  } cases[] = {
      {"first key while current", first_key, created + 30min, "OK_VERIFIED"},
      {"first key in the second of the rotation", first_key, rotated, "OK_VERIFIED"},
      {"first key after the rotation", first_key, rotated + 1s, "HARD_ERROR"},
      {"first key before the registration", first_key, created - 1s, "HARD_ERROR"},
      {"current key now", alice.did_key, rotated + 1h, "OK_VERIFIED"},
      {"current key before it was made current", alice.did_key, created + 30min, "HARD_ERROR"},
      {"a key never held", ComputeDIDKey(GenerateKeypair()->public_key), created + 30min,
       "HARD_ERROR"},
  };
  for (const auto& c : cases) {
    auto v = resolver->VerifyKeyHeldAt(ctx, "example.com/alice", alice.did_vrel, c.key, c.at);
    EXPECT_EQ(v.outcome, c.want) << c.name << ": " << v.error;
  }
  // The log is fetched once for all of them.
  EXPECT_EQ(registry.Hits("log"), 1);

  // A log whose entries do not chain is not believed.
  TestIdentity forged = alice;
  forged.log[1].signature = alice.log[0].signature;
  registry.Serve(logPath(alice), forged.Log());
  auto fresh = RegistryResolver::NewRegistryResolver(std::nullopt, dns);
  fresh->now = [this] { return clock; };
  ASSERT_TRUE(fresh->SetFallbackRegistryURL(registry.URL()).has_value());
  auto v =
      fresh->VerifyKeyHeldAt(ctx, "example.com/alice", alice.did_vrel, first_key, created + 30min);
  EXPECT_EQ(v.outcome, "HARD_ERROR");
}

TEST(RegistryResolverDiscovery, AuthorityCacheAndFixedRegistry) {
  auto dns = std::make_shared<CountingTXT>();
  Keypair controller = *GenerateKeypair();
  dns->records["_vrelid.example.com"] = {
      "vrelid=v1; controller=" + ComputeDIDKey(controller.public_key) +
      "; registry=https://registry.example.com"};
  auto resolver = RegistryResolver::NewRegistryResolver(std::nullopt, dns);
  base::SysTime clock = base::SystemNow(), start = clock;
  resolver->now = [&] { return clock; };
  auto ctx = base::Context::Background();

  struct Step {
    base::Duration at;
    int lookups;
  };
  for (const Step& s : {Step{0min, 1}, Step{14min, 1}, Step{16min, 2}}) {
    clock = start + std::chrono::duration_cast<base::SysTime::duration>(s.at);
    auto url = resolver->DiscoverRegistry(ctx, "Example.com.");
    ASSERT_TRUE(url.has_value()) << url.error().Message();
    EXPECT_EQ(*url, "https://registry.example.com");
    EXPECT_EQ(dns->lookups, s.lookups);
  }

  // A fixed registry answers for every domain without DNS; "/api" is dropped, any other path
  // refused with the old value kept, blank clears it.
  ASSERT_TRUE(resolver->SetFallbackRegistryURL(" https://fixed.example.com/api/ ").has_value());
  EXPECT_EQ(*resolver->DiscoverRegistry(ctx, "unknown.example"), "https://fixed.example.com");
  auto bad = resolver->SetFallbackRegistryURL("https://other.example.com/v1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "server URL must not include a path");
  EXPECT_EQ(resolver->fallbackRegistryURL(), "https://fixed.example.com");
  ASSERT_TRUE(resolver->SetFallbackRegistryURL("  ").has_value());
  EXPECT_EQ(resolver->fallbackRegistryURL(), "");
  EXPECT_EQ(dns->lookups, 2);

  // Discovery failures are returned and not cached.
  auto failing = std::make_shared<CountingTXT>();
  auto r2 = RegistryResolver::NewRegistryResolver(std::nullopt, failing);
  failing->records["_vrelid.broken.example"] = {"vrelid=v1; controller=nope"};
  ASSERT_FALSE(r2->DiscoverRegistry(ctx, "broken.example").has_value());
  ASSERT_FALSE(r2->DiscoverRegistry(ctx, "broken.example").has_value());
  EXPECT_EQ(failing->lookups, 2);
}

// DNS that times out or fails gives no answer about a domain, like a registry that is silent:
// whatever needed the domain's registry is undecided, and names where the answer should have
// come from. A name that does not exist is an answer (the default registry), and a record that
// does not parse is a verdict.
TEST(RegistryResolverDiscovery, FailingDNSIsNoAnswer) {
  struct FailingTXT : TXTResolver {
    std::map<std::string, DNSError> errors;
    std::map<std::string, std::vector<std::string>> records;
    base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                     const std::string& name) override {
      if (auto it = errors.find(name); it != errors.end()) {
        return base::Fail(base::Error::From(it->second));
      }
      if (auto it = records.find(name); it != records.end()) return it->second;
      return base::Fail(base::Error::From(DNSError{name, "no such host", true}));
    }
  };
  auto dns = std::make_shared<FailingTXT>();
  dns->errors["_vrelid.slow.example"] =
      DNSError{"_vrelid.slow.example", "i/o timeout", false, true};
  dns->errors["_vrelid.broken.example"] =
      DNSError{"_vrelid.broken.example", "Server failure", false, false};
  dns->records["_vrelid.garbled.example"] = {"vrelid=v1; controller=nope"};
  auto resolver = RegistryResolver::NewRegistryResolver(std::nullopt, dns);
  auto ctx = base::Context::Background();

  const struct {
    std::string domain;
    std::string no_answer;  // "" for a verdict
  } cases[] = {
      {"slow.example", "of slow.example (DNS)"},
      {"Broken.Example.", "of broken.example (DNS)"},
      {"garbled.example", ""},
  };
  for (const auto& c : cases) {
    auto url = resolver->DiscoverRegistry(ctx, c.domain);
    ASSERT_FALSE(url.has_value()) << c.domain;
    EXPECT_EQ(NoAnswerRegistry(url.error()), c.no_answer) << url.error().Message();
    auto key = resolver->TeamKey(ctx, "default:" + c.domain);
    ASSERT_FALSE(key.has_value()) << c.domain;
    EXPECT_EQ(NoAnswerRegistry(key.error()), c.no_answer) << key.error().Message();
  }
  EXPECT_EQ(NoAnswerRegistry(resolver->DiscoverRegistry(ctx, "slow.example").error()),
            "of slow.example (DNS)")
      << "not cached";
  auto missing = resolver->DiscoverRegistry(ctx, "nothing.example");
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_EQ(*missing, kDefaultRegistryURL);
}

}  // namespace
}  // namespace vrelid
