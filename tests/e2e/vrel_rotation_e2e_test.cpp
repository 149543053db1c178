// A signing-key rotation end to end: the encrypted mail and chat sent before it still open and
// verify on both sides, peers encrypt to the rotated identity at once, the membership is renewed
// with no certificate of the old key left valid (also where the team key is in another HOME),
// and a rotation killed at any of its steps is finished by the next run.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "tests/support/recording_server.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/team_certs.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/http/http.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/service/service_client.h"

namespace vrel_rotation_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kTeam[] = "default:example.com";

// A registry in front of the stack's that can be told to refuse the registration of team
// certificates (with a 503, as an overloaded registry would); everything else passes.
class CertificateRefusingRegistry {
 public:
  explicit CertificateRefusingRegistry(std::string upstream) : upstream_(std::move(upstream)) {
    server_.Respond([this](const httplib::Request& req, httplib::Response& res) {
      if (refuse_ && req.method == "POST" && req.path.ends_with("/certificates")) {
        res.status = 503;
        res.set_content(R"({"error":"unavailable"})", "application/json");
        return;
      }
      auto got = testsupport::ForwardTo(upstream_, req);
      if (!got) {
        res.status = 502;
        return;
      }
      res.status = got->status;
      std::string type = got->headers.Get("Content-Type");
      res.set_content(got->body, type.empty() ? "application/json" : type);
    });
  }

  std::string URL() const { return server_.URL(); }
  void Refuse(bool on) { refuse_ = on; }

 private:
  std::string upstream_;
  std::atomic<bool> refuse_ = false;
  testsupport::RecordingServer server_;
};

class VrelRotationE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    ASSERT_NO_FATAL_FAILURE(StartStack());
  }

  std::string identityDID(const std::string& w) {
    return vrelconfig::LoadWorktreeIdentityFromDir(w).value().identity.did;
  }
  std::string stableID(const std::string& w) {
    return vrelconfig::LoadWorktreeIdentityFromDir(w).value().identity.stable_id;
  }
  std::string keyDID(const std::string& w) {
    auto key = vrelid::LoadSigningKey(w + "/.vrel/signing.key");
    return key ? vrelid::ComputeDIDKey(key->substr(32)) : "";
  }

  json parsed(const e2e::VrelRun& r) {
    EXPECT_EQ(r.code, 0) << r.err;
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }

  // The team's valid certificates at the registry that name the identity.
  std::vector<vrelid::RegistryCertificate> activeCertificates(const std::string& did_vrel) {
    vrelid::RegistryClient registry;
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
    auto active =
        registry.ListCertificates(ctx, stack_->RegistryURL(), "example.com", "default", true);
    EXPECT_TRUE(active.has_value()) << active.error().Message();
    std::vector<vrelid::RegistryCertificate> out;
    if (!active) return out;
    for (const auto& c : *active) {
      if (c.member_did_vrel == did_vrel) out.push_back(c);
    }
    return out;
  }

  // The worktree is whole after a rotation: one key everywhere (identity file, signing key,
  // certificate, registry), exactly one valid certificate, and encrypted mail works both ways.
  void expectWhole(const std::string& w, const std::string& peer, const std::string& tag) {
    SCOPED_TRACE(tag);
    std::string did = identityDID(w);
    EXPECT_EQ(keyDID(w), did);
    auto cert = vrelconfig::LoadTeamCertificateForTeam(w, kTeam);
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    EXPECT_EQ(cert->member_did_key, did);
    auto certs = activeCertificates(stableID(w));
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0].member_did_key, did);
    EXPECT_EQ(certs[0].certificate_id, cert->certificate_id);
    EXPECT_TRUE(fs::is_empty(w + "/.vrel/rotation/pending"));
    auto to_peer = run(w, {"mail", "send", "--to", "bob", "--body", "from " + tag, "--e2ee"});
    EXPECT_EQ(to_peer.code, 0) << to_peer.err;
    auto from_peer = run(peer, {"mail", "send", "--to", "alice", "--body", "to " + tag, "--e2ee"});
    EXPECT_EQ(from_peer.code, 0) << from_peer.err;
    json inbox = parsed(run(w, {"--json", "mail", "inbox"}));
    bool found = false;
    for (const auto& m : inbox["messages"]) {
      if (m["body"] == "to " + tag) {
        found = true;
        EXPECT_EQ(m["verification_status"], "verified") << m.dump();
      }
    }
    EXPECT_TRUE(found) << inbox.dump();
  }
};

// Encrypted mail both ways and an encrypted chat, then alice rotates: everything sent before
// opens for both of them in every view; bob's verifies, and alice's says the key that signed it
// was rotated out (only the service's date puts it before the rotation); bob encrypts to the
// new key at once.
TEST_F(VrelRotationE2ETest, EncryptedHistoryOpensAndVerifiesAfterTheRotation) {
  std::string alice = bindGlobal("example.com", "alice");
  std::string bob = bindGlobal("example.com", "bob");

  json to_alice = parsed(run(bob, {"--json", "mail", "send", "--to", "alice", "--subject", "before",
                                   "--body", "sealed for alice", "--e2ee"}));
  std::string conversation = to_alice["conversation_id"];
  auto reply = run(alice, {"mail", "reply", std::string(to_alice["message_id"]), "--body",
                           "sealed for bob", "--e2ee"});
  ASSERT_EQ(reply.code, 0) << reply.err;
  auto chat = run(
      alice, {"chat", "send-and-leave", "bob", "sealed chat", "--start-conversation", "--e2ee"});
  ASSERT_EQ(chat.code, 0) << chat.err;

  std::string old_did = identityDID(alice);
  auto rotated = run(alice, {"id", "rotate-key"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_NE(rotated.err.find("Published encryption key"), std::string::npos) << rotated.err;
  ASSERT_NE(identityDID(alice), old_did);

  // Both messages of the conversation, as each side sees them.
  for (const auto& [who, dir] : {std::pair{"alice", alice}, std::pair{"bob", bob}}) {
    SCOPED_TRACE(who);
    json shown = parsed(run(dir, {"--json", "mail", "show", "--conversation-id", conversation}));
    ASSERT_EQ(shown["messages"].size(), 2u) << shown.dump();
    std::set<std::string> bodies;
    for (const auto& m : shown["messages"]) {
      bodies.insert(m["body"]);
      bool by_old_key = m["body"] == "sealed for bob";
      EXPECT_EQ(m["verification_status"], by_old_key ? "key_retired" : "verified") << m.dump();
      EXPECT_EQ(m.value("key_retired_how", ""), by_old_key ? "rotated out" : "") << m.dump();
    }
    EXPECT_EQ(bodies, (std::set<std::string>{"sealed for alice", "sealed for bob"}));
    auto text = run(dir, {"mail", "show", "--conversation-id", conversation});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out.find("MISMATCH"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("NOT verified"), std::string::npos) << text.out;
  }
  // The inbox of each, read for the first time after the rotation.
  json bob_inbox = parsed(run(bob, {"--json", "mail", "inbox"}));
  ASSERT_EQ(bob_inbox["messages"].size(), 1u) << bob_inbox.dump();
  EXPECT_EQ(bob_inbox["messages"][0]["body"], "sealed for bob");
  EXPECT_EQ(bob_inbox["messages"][0]["verification_status"], "key_retired");
  auto alice_inbox = run(alice, {"mail", "inbox", "--show-all"});
  EXPECT_EQ(alice_inbox.code, 0) << alice_inbox.err;
  EXPECT_NE(alice_inbox.out.find("sealed for alice"), std::string::npos) << alice_inbox.out;
  EXPECT_EQ(alice_inbox.out.find("NOT verified"), std::string::npos) << alice_inbox.out;
  EXPECT_EQ(alice_inbox.out.find("MISMATCH"), std::string::npos) << alice_inbox.out;

  // The chat sent before the rotation, on both sides.
  for (const auto& [dir, peer] : {std::pair{alice, "bob"}, std::pair{bob, "alice"}}) {
    json history = parsed(run(dir, {"chat", "history", peer, "--json"}));
    std::string dump = history.dump();
    EXPECT_NE(dump.find("sealed chat"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("identity_mismatch"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("\"failed\""), std::string::npos) << dump;
  }

  // Peers encrypt to the rotated identity at once, and its key is whole at the registry.
  auto after = run(bob, {"mail", "send", "--to", "alice", "--body", "after rotation", "--e2ee"});
  ASSERT_EQ(after.code, 0) << after.err;
  json fresh = parsed(run(alice, {"--json", "mail", "inbox"}));
  ASSERT_EQ(fresh["messages"].size(), 1u) << fresh.dump();
  EXPECT_EQ(fresh["messages"][0]["body"], "after rotation");
  EXPECT_EQ(fresh["messages"][0]["verification_status"], "verified");
  json doctor = json::parse(run(alice, {"--json", "doctor", "identity"}).out, nullptr, false);
  ASSERT_TRUE(doctor.is_object());
  bool checked = false;
  for (const auto& c : doctor["checks"]) {
    if (c["id"] != "identity.e2ee.assertion") continue;
    checked = true;
    EXPECT_EQ(c["status"], "ok") << c.dump();
  }
  EXPECT_TRUE(checked) << doctor.dump();

  // Registering again names the identity as registered, not a refusal of the new key.
  json registered = parsed(run(alice, {"--json", "id", "register"}));
  EXPECT_EQ(registered["status"], "already_registered") << registered.dump();
}

// Frank's team key is in another HOME: the owner issues the new certificate there, frank fetches
// it. Then exactly one certificate of frank is valid, and his archived key opens nothing.
TEST_F(VrelRotationE2ETest, RenewalWithTheTeamKeyInAnotherHomeLeavesOneValidCertificate) {
  std::string owner = bindGlobal("example.com", "owner");
  std::string frank = bindGlobal("example.com", "frank");
  auto old_cert = vrelconfig::LoadTeamCertificateForTeam(frank, kTeam);
  ASSERT_TRUE(old_cert.has_value());
  auto old_key = vrelid::LoadSigningKey(frank + "/.vrel/signing.key");
  ASSERT_TRUE(old_key.has_value());

  // The team key lives in the owner's HOME only.
  testsupport::TempDir owner_home{"vrel-owner-home"};
  fs::create_directories(owner_home.path() + "/.vrelid");
  fs::rename(home_.path() + "/.vrelid/team-keys", owner_home.path() + "/.vrelid/team-keys");
  e2e::Env as_owner{{"HOME", owner_home.path()}};

  auto rotated = run(frank, {"id", "rotate-key"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_NE(rotated.err.find("vrel id team add-member"), std::string::npos) << rotated.err;

  json added = parsed(run(owner,
                          {"--json", "id", "team", "add-member", "--team", "default", "--namespace",
                           "example.com", "--member", "example.com/frank"},
                          as_owner));
  auto fetched =
      run(frank, {"id", "team", "fetch-cert", "--namespace", "example.com", "--team", "default",
                  "--cert-id", std::string(added["certificate_id"]), "--force"});
  ASSERT_EQ(fetched.code, 0) << fetched.err;

  auto certs = activeCertificates(stableID(frank));
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].certificate_id, added["certificate_id"]);
  EXPECT_EQ(certs[0].member_did_key, identityDID(frank));

  // The archived key with its old certificate is refused by the service.
  auto old_client = vrelid::Client::NewWithCertificate(stack_->ServiceURL(), *old_key, &*old_cert);
  ASSERT_TRUE(old_client.has_value()) << old_client.error().Message();
  nlohmann::ordered_json req{{"to_alias", "owner"}, {"body", "from the old key"}};
  json resp;
  auto sent = (*old_client)->Post(base::Context::Background(), "/v1/messages", &req, &resp);
  EXPECT_FALSE(sent.has_value());
  json tasks;
  auto listed = (*old_client)->Get(base::Context::Background(), "/v1/tasks", &tasks);
  EXPECT_FALSE(listed.has_value());

  // And frank works with the new one, encrypted both ways.
  auto mail = run(frank, {"mail", "send", "--to", "owner", "--body", "renewed", "--e2ee"});
  EXPECT_EQ(mail.code, 0) << mail.err;
  auto back =
      run(owner, {"mail", "send", "--to", "frank", "--body", "welcome back", "--e2ee"}, as_owner);
  EXPECT_EQ(back.code, 0) << back.err;
}

// The registry refuses the renewed certificate: the rotation says the membership is not renewed
// and exits non-zero instead of "rotated"; the rerun finishes the renewal without rotating again.
TEST_F(VrelRotationE2ETest, ARenewalTheRegistryRefusedFailsTheRotationAndTheRerunFinishesIt) {
  std::string alice = bindGlobal("example.com", "alice");
  std::string bob = bindGlobal("example.com", "bob");
  std::string old_did = identityDID(alice);
  // Alice's identity names a registry in front of the stack's.
  CertificateRefusingRegistry registry(stack_->RegistryURL());
  e2e::Env through{{"VRELID_REGISTRY_URL", registry.URL()}};
  std::string identity = alice + "/.vrel/identity.yaml";
  std::string text = e2e::FileText(identity);
  size_t at = text.find(stack_->RegistryURL());
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, stack_->RegistryURL().size(), registry.URL());
  ASSERT_TRUE(vrelid::atomicWriteFileMode(identity, text, 0600).has_value());

  registry.Refuse(true);
  auto failed = run(alice, {"id", "rotate-key"}, through);
  registry.Refuse(false);
  EXPECT_EQ(failed.code, 1) << failed.err;
  EXPECT_EQ(failed.out.find("rotated"), std::string::npos) << failed.out;
  EXPECT_NE(failed.err.find("could not be renewed"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("rerun `vrel id rotate-key` to finish"), std::string::npos)
      << failed.err;
  std::string new_did = identityDID(alice);
  ASSERT_NE(new_did, old_did);

  auto rerun = run(alice, {"--json", "id", "rotate-key"}, through);
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  json out = json::parse(rerun.out, nullptr, false);
  EXPECT_EQ(out["old_did"], old_did) << rerun.out;
  EXPECT_EQ(out["new_did"], new_did) << rerun.out;
  EXPECT_EQ(identityDID(alice), new_did) << "the rerun finished, it did not rotate again";
  ASSERT_NO_FATAL_FAILURE(expectWhole(alice, bob, "after a refused renewal"));
}

// rotate-key killed at each of its steps: the rerun finishes (or redoes) the rotation and the
// worktree is whole again, with one key everywhere and one valid certificate.
TEST_F(VrelRotationE2ETest, ARotationKilledAtAnyStepIsFinishedByTheRerun) {
  std::string alice = bindGlobal("example.com", "alice");
  std::string bob = bindGlobal("example.com", "bob");
  for (const char* step : {"registry", "rotated", "archive", "promote", "identity", "keys", "state",
                           "renew-registered", "renew-revoked", "e2ee-made"}) {
    SCOPED_TRACE(step);
    std::string before = identityDID(alice);
    auto killed = run(alice, {"id", "rotate-key"}, {{"VREL_TEST_ROTATE_KILL_AT", step}});
    ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.err;
    auto rerun = run(alice, {"--json", "id", "rotate-key"});
    ASSERT_EQ(rerun.code, 0) << rerun.err;
    json out = json::parse(rerun.out, nullptr, false);
    EXPECT_EQ(out["status"], "rotated") << rerun.out;
    EXPECT_NE(identityDID(alice), before);
    ASSERT_NO_FATAL_FAILURE(expectWhole(alice, bob, step));
  }
}

}  // namespace
}  // namespace vrel_rotation_e2e
