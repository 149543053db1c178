#include "telvo/sender_trust.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>

#include "base/base64.h"
#include "telvo/internal/sender_trust.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/pin_store.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/service/service_client.h"

namespace telvo {
namespace {

using vrelid::PinStore;

constexpr char kAddr[] = "ns/amy";
constexpr char kStable[] = "did:vrel:amy";

// Answers from fixed tables; counts nothing, fails for anything unknown.
class FakeResolver : public vrelid::StableIdentityResolver {
 public:
  base::Result<vrelid::ResolvedIdentity> Resolve(const base::Context&,
                                                 std::string_view id) override {
    auto it = identities.find(std::string(id));
    if (it == identities.end()) return base::Fail("not found");
    return it->second;
  }
  vrelid::StableIdentityVerification VerifyStableIdentity(const base::Context&, std::string_view,
                                                          std::string_view) override {
    return verification;
  }
  // The keys the sender's log held and since when, in order; each until the next one.
  vrelid::StableIdentityVerification VerifyKeyHeldAt(const base::Context&, std::string_view,
                                                     std::string_view, std::string_view did_key,
                                                     base::SysTime at) override {
    for (size_t i = 0; i < log.size(); ++i) {
      bool until = i + 1 == log.size() || at <= log[i + 1].second;
      if (log[i].first == did_key && at >= log[i].second && until) {
        return {std::string(vrelid::kOutcomeOKVerified), std::string(did_key), ""};
      }
    }
    return {std::string(vrelid::kOutcomeHardError), "", "not held"};
  }
  std::map<std::string, vrelid::ResolvedIdentity> identities;
  vrelid::StableIdentityVerification verification;
  std::vector<std::pair<std::string, base::SysTime>> log;
};

struct Key {
  vrelid::Keypair pair;
  std::string did;
};
Key newKey() {
  Key k{vrelid::GenerateKeypair().value(), ""};
  k.did = vrelid::ComputeDIDKey(k.pair.public_key);
  return k;
}

std::string sign(const Key& k, const std::string& text) {
  return base::Base64Encode(vrelid::Ed25519Sign(k.pair.private_key, text).value(),
                            base::Base64::kStdRaw);
}

vrelid::RotationAnnouncement rotation(const Key& from, const Key& to, base::SysTime at) {
  std::string ts = base::FormatRFC3339(at);
  return {from.did, to.did, ts, sign(from, vrelid::CanonicalRotationJSON(from.did, to.did, ts))};
}

vrelid::ReplacementAnnouncement replacement(const Key& controller, const Key& from, const Key& to) {
  std::string ts = base::FormatRFC3339(base::SystemNow());
  return {kAddr,
          from.did,
          to.did,
          controller.did,
          ts,
          sign(controller,
               vrelid::CanonicalReplacementJSON(kAddr, controller.did, from.did, to.did, ts))};
}

class SenderTrustTest : public ::testing::Test {
 protected:
  SenderTrustTest() {
    client_ = vrelid::Client::New("http://127.0.0.1:9").value();
    client_->SetAddress("ns/bob");
    resolver_ = std::make_shared<FakeResolver>();
    client_->SetResolver(resolver_);
    pin_path_ = dir_.path() + "/known_agents.yaml";
    client_->SetPinStore(std::make_shared<PinStore>(), pin_path_);
  }

  // The registry's answer for the sender's address.
  void registryHas(const std::string& did, const std::string& stable,
                   const std::string& custody = "self", const std::string& lifetime = "") {
    vrelid::ResolvedIdentity id;
    id.did = did;
    id.stable_id = stable;
    id.address = kAddr;
    id.custody = custody;
    id.lifetime = lifetime;
    id.controller_did = controller_.did;
    id.resolved_via = std::string(vrelid::kResolvedViaRegistry);
    resolver_->identities[kAddr] = id;
  }

  TrustResult normalize(const std::string& stable, const Key& key,
                        const vrelid::RotationAnnouncement* rot = nullptr,
                        const vrelid::ReplacementAnnouncement* rep = nullptr,
                        std::optional<bool> contact = std::nullopt) {
    return NormalizeSenderTrust(ctx_, *client_, *cache_, "verified", kAddr, key.did, stable, rot,
                                rep, contact);
  }

  PinStore& pins() { return *client_->Pins(); }

  testsupport::TempDir dir_;
  std::string pin_path_;
  std::shared_ptr<vrelid::Client> client_;
  std::shared_ptr<FakeResolver> resolver_;
  std::unique_ptr<SenderMetaCache> cache_ = std::make_unique<SenderMetaCache>();
  Key k1_ = newKey(), k2_ = newKey(), controller_ = newKey();
  base::Context ctx_ = base::Context::Background();
};

// Every row of the trust-on-first-use decision, for a persistent self-custodial sender.
TEST_F(SenderTrustTest, DecisionTable) {
  enum Ann { kNone, kRotation, kStaleRotation, kReplacement };
  struct Case {
    const char* name;
    std::function<void(PinStore&)> before;
    bool with_stable;
    int key;  // 1 or 2: the sender's key
    std::string outcome;
    Ann ann;
    std::string want_status;
    std::string want_addr_pin;  // the address's pin key after, by name: "S", "1", "2", ""
    std::string want_did_key;   // the did_key of that pin ("1", "2", "" for none)
    std::string want_gone;      // a pin key that must be gone: "1", "2" or ""
  };
  auto pinStable = [&](const Key& k) {
    return [&, did = k.did](PinStore& s) {
      s.StorePin(kStable, kAddr, "", "");
      s.pins[kStable].stable_id = kStable;
      s.pins[kStable].did_key = did;
    };
  };
  auto pinDID = [&](const Key& k) {
    return [did = k.did](PinStore& s) { s.StorePin(did, kAddr, "", ""); };
  };
  auto nothing = [](PinStore&) {};
  const std::string ok(vrelid::kOutcomeOKVerified), hard(vrelid::kOutcomeHardError);
  Case cases[] = {
      {"first contact pins", nothing, true, 1, "", kNone, "verified", "S", "1", ""},
      {"same key refreshes", pinStable(k1_), true, 1, "", kNone, "verified", "S", "1", ""},
      {"new key confirmed by registry", pinStable(k1_), true, 2, ok, kNone, "verified", "S", "2",
       ""},
      {"new key with fresh rotation", pinStable(k1_), true, 2, "", kRotation, "verified", "S", "2",
       ""},
      {"new key unannounced", pinStable(k1_), true, 2, "", kNone, "identity_mismatch", "S", "1",
       ""},
      {"new key with stale rotation", pinStable(k1_), true, 2, "", kStaleRotation,
       "identity_mismatch", "S", "1", ""},
      {"other pin, registry confirms", pinDID(k1_), true, 2, ok, kNone, "verified", "S", "2", "1"},
      {"other pin, rotation", pinDID(k1_), false, 2, "", kRotation, "verified", "2", "", "1"},
      {"other pin, replacement", pinDID(k1_), false, 2, "", kReplacement, "verified", "2", "", "1"},
      {"other pin, nothing vouches", pinDID(k1_), false, 2, "", kNone, "identity_mismatch", "1", "",
       ""},
      {"older did:key pin moves to the stable id", pinDID(k1_), true, 1, "", kNone, "verified", "S",
       "1", "1"},
      {"registry hard error on first contact", nothing, true, 1, hard, kNone, "identity_mismatch",
       "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pins().pins.clear();
    pins().addresses.clear();
    c.before(pins());
    ASSERT_TRUE(pins().Save(pin_path_).has_value());
    cache_ = std::make_unique<SenderMetaCache>();
    const Key& key = c.key == 1 ? k1_ : k2_;
    registryHas(key.did, c.with_stable ? kStable : "");
    resolver_->verification = {c.outcome, c.outcome == ok ? key.did : "", ""};
    auto rot = rotation(k1_, k2_, base::SystemNow() - std::chrono::hours(1));
    auto stale = rotation(k1_, k2_, base::SystemNow() - std::chrono::hours(24 * 8));
    auto rep = replacement(controller_, k1_, k2_);
    TrustResult r = normalize(c.with_stable ? kStable : "", key,
                              c.ann == kRotation        ? &rot
                              : c.ann == kStaleRotation ? &stale
                                                        : nullptr,
                              c.ann == kReplacement ? &rep : nullptr);
    EXPECT_EQ(r.status, c.want_status);

    auto name = [&](const std::string& n) -> std::string {
      return n == "S" ? kStable : n == "1" ? k1_.did : n == "2" ? k2_.did : "";
    };
    // What the file holds is what the decision left.
    auto saved = vrelid::LoadPinStore(pin_path_).value();
    for (const PinStore* s : {&pins(), saved.get()}) {
      auto it = s->addresses.find(kAddr);
      if (c.want_addr_pin.empty()) {
        EXPECT_TRUE(it == s->addresses.end());
        continue;
      }
      ASSERT_TRUE(it != s->addresses.end());
      EXPECT_EQ(it->second, name(c.want_addr_pin));
      ASSERT_TRUE(s->pins.count(it->second));
      EXPECT_EQ(s->pins.at(it->second).did_key, name(c.want_did_key));
      if (!c.want_gone.empty()) {
        EXPECT_EQ(s->pins.count(name(c.want_gone)), 0u);
      }
    }
  }
}

// After the sender rotated from k1 to k2, a message signed with k1 verifies when the log held
// k1 at the time it was sent, and leaves the pin on k2; k1 after the rotation, or a key the
// log never held, is a mismatch.
TEST_F(SenderTrustTest, AnEarlierKeyVerifiesWhenTheLogHeldItThen) {
  const base::SysTime created = testsupport::At("2026-01-01T00:00:00Z");
  const base::SysTime rotated = testsupport::At("2026-02-01T00:00:00Z");
  registryHas(k2_.did, kStable);
  resolver_->verification = {std::string(vrelid::kOutcomeOKVerified), k2_.did, ""};
  resolver_->log = {{k1_.did, created}, {k2_.did, rotated}};
  Key stranger = newKey();
  struct Case {
    const char* name;
    const Key* key;
    const char* sent_at;
    std::string want;
  } cases[] = {
      {"current key", &k2_, "2026-03-01T00:00:00Z", "verified"},
      {"earlier key before the rotation", &k1_, "2026-01-15T10:00:00Z", "verified"},
      {"earlier key in the second of the rotation", &k1_, "2026-02-01T00:00:00Z", "verified"},
      {"earlier key after the rotation", &k1_, "2026-02-01T00:00:01Z", "identity_mismatch"},
      {"earlier key before it was created", &k1_, "2025-12-31T23:59:59Z", "identity_mismatch"},
      {"earlier key with no time", &k1_, "", "identity_mismatch"},
      {"a key the log never held", &stranger, "2026-01-15T10:00:00Z", "identity_mismatch"},
  };
  for (const auto& c : cases) {
    TrustResult r = NormalizeSenderTrust(ctx_, *client_, *cache_, "verified", kAddr, c.key->did,
                                         kStable, nullptr, nullptr, std::nullopt, c.sent_at);
    EXPECT_EQ(r.status, c.want) << c.name;
    // The pin follows the current key only.
    ASSERT_TRUE(pins().pins.contains(kStable)) << c.name;
    EXPECT_EQ(pins().pins.at(kStable).did_key, k2_.did) << c.name;
  }
}

TEST_F(SenderTrustTest, CustodialEphemeralAndAddressOnlySenders) {
  registryHas(k1_.did, kStable, "custodial");
  EXPECT_EQ(normalize(kStable, k1_).status, "verified_custodial");
  EXPECT_EQ(normalize(kStable, k1_).status, "verified_custodial");

  // An ephemeral sender's pins go, its status stays, its contact flag is dropped.
  cache_ = std::make_unique<SenderMetaCache>();
  registryHas(k1_.did, kStable, "self", "ephemeral");
  TrustResult eph = normalize(kStable, k1_, nullptr, nullptr, true);
  EXPECT_EQ(eph.status, "verified");
  EXPECT_FALSE(eph.is_contact.has_value());
  EXPECT_TRUE(pins().addresses.empty());
  EXPECT_TRUE(vrelid::LoadPinStore(pin_path_).value()->addresses.empty());

  // A sender naming an address but no stable identity, with another key than the registry's.
  cache_ = std::make_unique<SenderMetaCache>();
  registryHas(k1_.did, kStable);
  TrustResult other = normalize("", k2_, nullptr, nullptr, true);
  EXPECT_EQ(other.status, "identity_mismatch");
  EXPECT_FALSE(other.is_contact.has_value()) << "no stable id, no contact flag";
  EXPECT_TRUE(pins().addresses.empty());
}

TEST_F(SenderTrustTest, BareAliasThatDoesNotResolveIsLeftAlone) {
  TrustResult r = NormalizeSenderTrust(ctx_, *client_, *cache_, "verified", "amy", k1_.did, "",
                                       nullptr, nullptr, std::nullopt);
  EXPECT_EQ(r.status, "verified");
  EXPECT_TRUE(pins().addresses.empty());
  EXPECT_EQ(canonicalTrustAddress(*client_, " amy "), "ns/amy");
  EXPECT_EQ(canonicalTrustAddress(*client_, "m/amy"), "m/amy");
  EXPECT_EQ(canonicalTrustAddress(*client_, "~amy"), "~amy");
}

TEST_F(SenderTrustTest, WithoutPinStoreTheRegistryStillDecides) {
  client_->SetPinStore(nullptr, "");
  registryHas(k1_.did, kStable);
  resolver_->verification = {std::string(vrelid::kOutcomeHardError), "", ""};
  EXPECT_EQ(normalize(kStable, k1_).status, "identity_mismatch");
  resolver_->verification = {};
  EXPECT_EQ(normalize(kStable, k1_).status, "verified");
}

// A decision whose save failed still holds for the rest of the process: the next message from
// the same sender with another key is refused, although the file never learnt the first key.
TEST_F(SenderTrustTest, AFailedSaveKeepsTheDecision) {
  registryHas(k1_.did, "");
  resolver_->identities[kAddr].resolved_via = "";  // known, but not published by a registry
  PinStore other;  // the file exists, so every decision reads it again
  other.StorePin("did:key:zOther", "ns/other", "", "");
  ASSERT_TRUE(other.Save(pin_path_).has_value());

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // No file may grow in this process: every save fails.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(9);
    if (normalize("", k1_).status != "verified") ::_exit(1);
    if (pins().addresses[kAddr] != k1_.did) ::_exit(2);
    if (normalize("", k2_).status != "identity_mismatch") ::_exit(3);
    if (normalize("", k1_).status != "verified") ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The premise: the saves did fail.
  EXPECT_EQ(vrelid::LoadPinStore(pin_path_).value()->addresses.count(kAddr), 0u);
}

// Inside a batch the decisions are made on the store read when the batch began and written once
// at its end; a process that dies before the end has saved nothing, and the same messages are
// decided the same way on the next read.
TEST_F(SenderTrustTest, ABatchSavesOnceAtItsEnd) {
  registryHas(k1_.did, kStable);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    PinBatch batch(*client_);
    if (normalize(kStable, k1_).status != "verified") ::_exit(1);
    ::_exit(std::filesystem::exists(pin_path_) ? 2 : 0);  // dies before the batch ends
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(pin_path_));

  PinBatch batch(*client_);
  EXPECT_EQ(normalize(kStable, k1_).status, "verified");
  EXPECT_EQ(normalize(kStable, k2_).status, "identity_mismatch");  // the unsaved pin decides
  EXPECT_FALSE(std::filesystem::exists(pin_path_));
  batch.Finish();
  auto saved = vrelid::LoadPinStore(pin_path_).value();
  ASSERT_EQ(saved->addresses.count(kAddr), 1u);
  EXPECT_EQ(saved->addresses[kAddr], kStable);
  EXPECT_EQ(saved->pins[kStable].did_key, k1_.did);
  // After the batch every decision saves at once again.
  std::filesystem::remove(pin_path_);
  EXPECT_EQ(normalize(kStable, k1_).status, "verified");
  EXPECT_TRUE(std::filesystem::exists(pin_path_));
}

TEST(RecipientBindingTest, Cases) {
  struct Case {
    std::string own_stable, status, to_did, to_stable, want;
  };
  auto own = newKey(), other = newKey();
  Case cases[] = {
      {"did:vrel:Bob", "verified", "", "did:vrel:bob", "verified"},
      {"did:vrel:bob", "verified", "", "did:vrel:eve", "identity_mismatch"},
      {"", "verified", other.did, "", "identity_mismatch"},
      {"", "verified", own.did, "", "verified"},
      {"did:vrel:bob", "verified", "did:vrel:eve", "", "identity_mismatch"},
      {"did:vrel:bob", "verified_custodial", "", "did:vrel:eve", "verified_custodial"},
      {"", "failed", other.did, "", "failed"},
  };
  for (const Case& c : cases) {
    auto client =
        vrelid::Client::NewWithIdentity("http://127.0.0.1:9", own.pair.private_key, own.did)
            .value();
    client->SetStableID(c.own_stable);
    EXPECT_EQ(checkRecipientBinding(*client, c.status, c.to_did, c.to_stable), c.want)
        << c.own_stable << " " << c.to_did << " " << c.to_stable;
  }
}

TEST(SignedPayloadFromTest, Cases) {
  auto key = newKey();
  auto team_key = newKey();
  auto cert = vrelid::SignTeamCertificate(team_key.pair.private_key, "t:example.com", key.did, "",
                                          "", "A", "local", "")
                  .value();
  auto cert_client =
      vrelid::Client::NewWithCertificate("http://127.0.0.1:9", key.pair.private_key, &cert).value();
  cert_client->SetAddress("N/B");
  EXPECT_EQ(signedPayloadFrom(*cert_client, false, true), "A");
  EXPECT_EQ(signedPayloadFrom(*cert_client, true, true), "N/B");
  EXPECT_EQ(signedPayloadFrom(*cert_client, false, false), "N/B");

  auto id_client =
      vrelid::Client::NewWithIdentity("http://127.0.0.1:9", key.pair.private_key, key.did).value();
  id_client->SetAddress("N/B");
  EXPECT_EQ(signedPayloadFrom(*id_client, false, true), "B");
  id_client->SetAddress("");
  EXPECT_EQ(signedPayloadFrom(*id_client, false, false), key.did);

  auto unsigned_client = vrelid::Client::New("http://127.0.0.1:9").value();
  unsigned_client->SetAddress("  ");
  EXPECT_EQ(signedPayloadFrom(*unsigned_client, false, true), "");
}

// A pin file that turned unreadable while the client ran (a torn write by another program, a
// hand edit) is left as it is: the new pin waits in memory instead of replacing the file.
TEST_F(SenderTrustTest, UnreadablePinFileIsNeverReplaced) {
  const std::string torn = "pins:\n    did:key:z6Mkx:\n        address: \"ns/a";
  dir_.Write("known_agents.yaml", torn);
  EXPECT_EQ(normalize("", k1_).status, "verified");
  EXPECT_EQ(dir_.Read("known_agents.yaml"), torn);
  EXPECT_TRUE(pins().HasUnsavedChanges());
}

// Processes sharing one pin file each pin their own senders at the same time; none is lost.
// Half of them decide in a batch (one locked read, one save), as an inbox read does.
TEST(PinFileTest, ConcurrentProcessesLoseNoPin) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/known_agents.yaml";
  constexpr int kProcs = 4, kSenders = 8;
  std::vector<Key> keys;
  for (int i = 0; i < kProcs * kSenders; ++i) keys.push_back(newKey());
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto client = vrelid::Client::New("http://127.0.0.1:9").value();
      client->SetPinStore(vrelid::LoadPinStore(path).value(), path);
      SenderMetaCache cache;
      std::optional<PinBatch> batch;
      if (p % 2 == 1) batch.emplace(*client);
      for (int s = 0; s < kSenders; ++s) {
        const Key& k = keys[p * kSenders + s];
        auto r = NormalizeSenderTrust(base::Context::Background(), *client, cache, "verified",
                                      "ns/p" + std::to_string(p) + "-" + std::to_string(s), k.did,
                                      "", nullptr, nullptr, std::nullopt);
        if (r.status != "verified") ::_exit(2);
      }
      if (batch) batch->Finish();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = vrelid::LoadPinStore(path).value();
  EXPECT_EQ(store->addresses.size(), static_cast<size_t>(kProcs * kSenders));
  for (int i = 0; i < kProcs * kSenders; ++i) EXPECT_EQ(store->pins.count(keys[i].did), 1u);
}

}  // namespace
}  // namespace telvo
