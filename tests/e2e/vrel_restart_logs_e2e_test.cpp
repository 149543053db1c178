// The README's restart road for global identities that saw each other: two global identities of
// one HOME, rotated before, mail each other; the real vrel-stack process stops and starts again
// on the same ports knowing nothing; `vrel init` in each directory gives the registry back each
// identity's log exactly as it was, so the log heads this HOME verified before still hold and
// mail flows both ways again without touching the store of seen heads.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <tuple>
#include <vector>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"
#include "tests/e2e/session.h"
#include "vrelconfig/identity.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"
#include "vrelid/registry/registry_client.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_restart_logs_e2e {
namespace {

using json = nlohmann::json;

class RestartLogsE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    ASSERT_NO_FATAL_FAILURE(StartStack());
  }

  // Stops the stack and starts it again on the same addresses, knowing nothing.
  void restartInPlace() {
    std::string service = stack_->ServiceURL();
    std::string registry = stack_->RegistryURL();
    auto port = [](const std::string& url) { return url.substr(url.rfind(':') + 1); };
    stack_->Stop();
    stack_.reset();
    auto restarted = e2e::StackProcess::Start({"--service-addr", "127.0.0.1:" + port(service),
                                               "--registry-addr", "127.0.0.1:" + port(registry)});
    ASSERT_TRUE(restarted.has_value()) << restarted.error().Message();
    stack_ = std::move(*restarted);
    ASSERT_EQ(stack_->ServiceURL(), service);
    ASSERT_EQ(stack_->RegistryURL(), registry);
  }

  std::string didVrel(const std::string& d) {
    auto id = vrelconfig::LoadWorktreeIdentityFromDir(d);
    return id ? id->identity.stable_id : "";
  }

  // The entry hashes of the identity's log at the registry.
  std::vector<std::string> logHashes(const std::string& d) {
    vrelid::RegistryClient registry;
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
    auto log = registry.GetDIDLog(ctx, stack_->RegistryURL(), didVrel(d));
    EXPECT_TRUE(log.has_value()) << log.error().Message();
    std::vector<std::string> out;
    for (const auto& e : log.value_or(std::vector<vrelid::DidKeyEvidence>{})) {
      out.push_back(e.entry_hash);
    }
    return out;
  }

  // The log kept in the directory, as init gives it back.
  std::vector<vrelid::DidKeyEvidence> keptLog(const std::string& d) {
    auto text = base::ReadFile(d + "/.vrel/did-log.json");
    EXPECT_TRUE(text.has_value());
    std::vector<vrelid::DidKeyEvidence> out;
    json doc = json::parse(text.value_or(""), nullptr, false);
    if (!doc.is_object()) return out;
    for (const auto& item : doc["entries"]) {
      auto e = vrelid::DidKeyEvidenceFromJSON(item);
      EXPECT_TRUE(e.has_value());
      if (e) out.push_back(*e);
    }
    return out;
  }

  // One message each way, plain and end-to-end encrypted, each read as verified.
  void mailBothWays(const std::string& a, const std::string& b, const std::string& tag,
                    const std::string& a_alias = "alice", const std::string& b_alias = "bob") {
    for (const auto& [from, to, to_alias] :
         {std::tuple{a, b, b_alias}, std::tuple{b, a, a_alias}}) {
      for (bool e2ee : {false, true}) {
        std::string body = tag + (e2ee ? " sealed" : " plain") + " to " + to_alias;
        SCOPED_TRACE(body);
        std::vector<std::string> send{"mail", "send", "--to", to_alias, "--body", body};
        if (e2ee) send.push_back("--e2ee");
        auto sent = run(from, send);
        ASSERT_EQ(sent.code, 0) << sent.err;
        auto inbox = run(to, {"--json", "mail", "inbox"});
        ASSERT_EQ(inbox.code, 0) << inbox.err;
        json doc = json::parse(inbox.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << inbox.out;
        bool found = false;
        for (const auto& m : doc["messages"]) {
          if (m.value("body", "") != body) continue;
          found = true;
          EXPECT_EQ(m["verification_status"], "verified") << m.dump();
        }
        EXPECT_TRUE(found) << doc.dump();
      }
    }
  }
};

TEST_F(RestartLogsE2ETest, GlobalIdentitiesThatMailedEachOtherMailAgainAfterARestartInPlace) {
  std::string alice = bindGlobal("example.com", "alice");
  std::string bob = bindGlobal("example.com", "bob");
  // Logs of three and two entries: a log registered afresh at the restart would be shorter.
  ok(alice, {"id", "rotate-key"});
  ok(alice, {"id", "rotate-key"});
  ok(bob, {"id", "rotate-key"});
  ASSERT_NO_FATAL_FAILURE(mailBothWays(alice, bob, "before"));
  std::vector<std::string> alice_log = logHashes(alice);
  std::vector<std::string> bob_log = logHashes(bob);
  ASSERT_EQ(alice_log.size(), 3u);
  ASSERT_EQ(bob_log.size(), 2u);

  ASSERT_NO_FATAL_FAILURE(restartInPlace());
  for (const std::string& d : {alice, bob}) {
    auto again = run(d, {"init"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.err.find("entries as it was"), std::string::npos) << again.err;
  }
  EXPECT_EQ(logHashes(alice), alice_log);
  EXPECT_EQ(logHashes(bob), bob_log);
  ASSERT_NO_FATAL_FAILURE(mailBothWays(alice, bob, "after"));

  // The identities go on from the restored logs: a rotation after the restart is seen by the
  // other side as the next entry.
  ok(alice, {"id", "rotate-key"});
  EXPECT_EQ(logHashes(alice).size(), 4u);
  ASSERT_NO_FATAL_FAILURE(mailBothWays(alice, bob, "rotated after"));
}

// Only the holder of the key at the head gives a log back, with a fresh signature, and only the
// entries as they were signed: a copy of the log handed back by another key, an altered entry or
// a stale request is refused, and the owner's init then restores the log as it was.
TEST_F(RestartLogsE2ETest, OnlyTheHeadKeyGivesTheLogBackAsItWasSigned) {
  std::string alice = bindGlobal("example.com", "alice");
  ok(alice, {"id", "rotate-key"});
  vrelid::RegistryClient registry;
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
  std::string did = didVrel(alice);
  auto log = registry.GetDIDLog(ctx, stack_->RegistryURL(), did);
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  ASSERT_EQ(log->size(), 2u);
  auto head_key = vrelid::LoadSigningKey(alice + "/.vrel/signing.key");
  ASSERT_TRUE(head_key.has_value());
  auto stranger = vrelid::GenerateKeypair();
  ASSERT_TRUE(stranger.has_value());

  ASSERT_NO_FATAL_FAILURE(restartInPlace());
  auto post = [&](const std::vector<vrelid::DidKeyEvidence>& entries, const std::string& key,
                  base::SysTime at) {
    json list = json::array();
    for (const auto& e : entries) list.push_back(vrelid::DidKeyEvidenceToJSON(e));
    std::string ts = base::FormatRFC3339(at);
    std::string sig =
        vrelid::Ed25519Sign(key, vrelid::DidLogRestoreText(did, entries.back().entry_hash, ts))
            .value();
    vrelid::HTTPRequest req;
    req.method = "POST";
    req.url = stack_->RegistryURL() + "/v1/did/" + did + "/log";
    req.headers.Add("Content-Type", "application/json");
    req.body = json{{"entries", list},
                    {"timestamp", ts},
                    {"signature", base::Base64Encode(sig, base::Base64::kStdRaw)}}
                   .dump();
    auto resp = vrelid::HTTPClient::API().Do(ctx, req, 1 << 20);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp ? resp->status : 0;
  };
  std::vector<vrelid::DidKeyEvidence> altered = *log;
  altered[1].timestamp = base::FormatRFC3339(base::SystemNow() - std::chrono::hours(1));
  struct Case {
    std::string what;
    std::vector<vrelid::DidKeyEvidence> entries;
    std::string key;
    base::SysTime at;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"signed by another key", *log, stranger->private_key, base::SystemNow(), 401},
           {"an entry altered", altered, *head_key, base::SystemNow(), 400},
           {"a stale request", *log, *head_key, base::SystemNow() - std::chrono::hours(1), 400},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post(c.entries, c.key, c.at), c.status);
    EXPECT_FALSE(registry.ResolveKeyAt(ctx, stack_->RegistryURL(), did).has_value());
  }

  auto again = run(alice, {"init"});
  ASSERT_EQ(again.code, 0) << again.err;
  auto restored = registry.GetDIDLog(ctx, stack_->RegistryURL(), did);
  ASSERT_TRUE(restored.has_value()) << restored.error().Message();
  EXPECT_EQ(*restored, *log);
  // Given back once: the registry knows the identity now.
  EXPECT_EQ(post(*log, *head_key, base::SystemNow()), 409);
}

// The road when the stack lost its state, with an init cut short between giving the log back and
// registering the address (as a kill, a Ctrl-C or one failed call leaves it): the next init sees
// the address missing and registers it, and mail flows both ways again.
TEST_F(RestartLogsE2ETest, AnInitCutShortBeforeTheAddressIsFinishedByTheNextInit) {
  std::string alice = bindGlobal("example.com", "alice");
  std::string bob = bindGlobal("example.com", "bob");
  ok(alice, {"id", "rotate-key"});
  ASSERT_NO_FATAL_FAILURE(mailBothWays(alice, bob, "before"));
  std::vector<std::string> alice_log = logHashes(alice);

  ASSERT_NO_FATAL_FAILURE(restartInPlace());
  // What the cut-short init did: the namespace and the log, not the address.
  ok(bob, {"init"});
  vrelid::RegistryClient registry;
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
  auto kept = keptLog(alice);
  ASSERT_EQ(kept.size(), alice_log.size());
  auto key = vrelid::LoadSigningKey(alice + "/.vrel/signing.key");
  ASSERT_TRUE(key.has_value());
  auto restored = registry.RestoreDIDLog(ctx, stack_->RegistryURL(), didVrel(alice), kept, *key);
  ASSERT_TRUE(restored.has_value()) << restored.error().Message();
  ASSERT_FALSE(registry.GetNamespaceAddressAt(ctx, stack_->RegistryURL(), "example.com", "alice"));

  auto again = run(alice, {"init"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.err.find("Registered the address example.com/alice"), std::string::npos)
      << again.err;
  auto address = registry.GetNamespaceAddressAt(ctx, stack_->RegistryURL(), "example.com", "alice");
  ASSERT_TRUE(address.has_value()) << address.error().Message();
  EXPECT_EQ(address->did_vrel, didVrel(alice));
  EXPECT_EQ(logHashes(alice), alice_log);
  ASSERT_NO_FATAL_FAILURE(mailBothWays(alice, bob, "after"));
  // Once whole, init changes nothing.
  auto third = run(alice, {"init"});
  ASSERT_EQ(third.code, 0) << third.err;
  EXPECT_EQ(third.err.find("Registered"), std::string::npos) << third.err;
}

// After the stack lost its state, the holder of an older key of alice's gives back the first part
// of her log (the registry takes it: it is a log as it was signed). alice's init brings the
// registry to the whole log she kept; where the older key went on to a rotation of its own, her
// init fails and says the logs differ, and the registry keeps what it has.
TEST_F(RestartLogsE2ETest, AnOlderKeysPartOfTheLogIsBroughtToTheKeptLogOrRefused) {
  for (bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "the older key rotated on its own" : "the first entries given back");
    ASSERT_NO_FATAL_FAILURE(restartInPlace());
    std::string alice = bindGlobal("example.com", forked ? "alice2" : "alice");
    std::string bob = bindGlobal("example.com", forked ? "bob2" : "bob");
    auto older = vrelid::LoadSigningKey(alice + "/.vrel/signing.key");
    ASSERT_TRUE(older.has_value());
    ok(alice, {"id", "rotate-key"});
    ok(alice, {"id", "rotate-key"});
    std::string to_bob = forked ? "bob2" : "bob";
    std::string to_alice = forked ? "alice2" : "alice";
    ok(alice, {"mail", "send", "--to", to_bob, "--body", "hello"});
    ok(bob, {"mail", "send", "--to", to_alice, "--body", "hello"});
    std::vector<std::string> alice_log = logHashes(alice);
    ASSERT_EQ(alice_log.size(), 3u);
    std::vector<vrelid::DidKeyEvidence> kept = keptLog(alice);
    ASSERT_EQ(kept.size(), 3u);

    ASSERT_NO_FATAL_FAILURE(restartInPlace());
    ok(bob, {"init"});
    vrelid::RegistryClient registry;
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
    std::vector<vrelid::DidKeyEvidence> first(kept.begin(), kept.begin() + 1);
    auto handed = registry.RestoreDIDLog(ctx, stack_->RegistryURL(), didVrel(alice), first, *older);
    ASSERT_TRUE(handed.has_value()) << handed.error().Message();
    std::vector<std::string> registry_before = logHashes(alice);
    if (forked) {
      auto own = vrelid::GenerateKeypair();
      ASSERT_TRUE(own.has_value());
      auto rotated = registry.RotateDIDKey(ctx, stack_->RegistryURL(), didVrel(alice), *older,
                                           own->private_key);
      ASSERT_TRUE(rotated.has_value()) << rotated.error().Message();
      registry_before = logHashes(alice);
    }

    auto again = run(alice, {"init"});
    if (forked) {
      EXPECT_NE(again.code, 0) << again.err;
      EXPECT_NE(again.err.find("differs from the one kept"), std::string::npos) << again.err;
      EXPECT_EQ(logHashes(alice), registry_before);
      continue;
    }
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(logHashes(alice), alice_log);
    ASSERT_NO_FATAL_FAILURE(mailBothWays(alice, bob, "after"));
  }
}

// rotate-key killed at each of its steps, and then the stack loses its state: init in each
// directory and the rerun of rotate-key leave a log whose every head the HOME saw before still
// holds (the rotation's entry is given back as it was signed), and mail flows both ways.
TEST_F(RestartLogsE2ETest, ARotationKilledAtAnyStepThenALostStackResumesToALogPeersAccept) {
  int round = 0;
  for (const char* step : {"registry", "rotated", "archive", "promote", "identity", "keys", "state",
                           "renew-registered", "renew-revoked", "e2ee-made"}) {
    SCOPED_TRACE(step);
    ++round;
    ASSERT_NO_FATAL_FAILURE(restartInPlace());
    std::string a = "alice" + std::to_string(round);
    std::string b = "bob" + std::to_string(round);
    std::string alice = bindGlobal("example.com", a);
    std::string bob = bindGlobal("example.com", b);
    ok(alice, {"id", "rotate-key"});
    std::string did = didVrel(alice);
    auto killed = run(alice, {"id", "rotate-key"}, {{"VREL_TEST_ROTATE_KILL_AT", step}});
    ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.err;
    // The HOME sees the log as the registry holds it after the kill.
    ok(bob, {"id", "resolve", did});
    std::vector<std::string> seen = logHashes(alice);

    ASSERT_NO_FATAL_FAILURE(restartInPlace());
    ok(bob, {"init"});
    // The registry gets the identity back; where the rotation had moved the active key past the
    // certificate, the connect then says that the rotation's renewal is what is left.
    auto first = run(alice, {"init"});
    if (first.code != 0) {
      EXPECT_NE(first.err.find("rotate-key"), std::string::npos) << first.err;
    }
    auto rerun = run(alice, {"id", "rotate-key"});
    ASSERT_EQ(rerun.code, 0) << rerun.err;
    auto again = run(alice, {"init"});
    ASSERT_EQ(again.code, 0) << again.err;
    std::vector<std::string> now = logHashes(alice);
    ASSERT_GE(now.size(), seen.size());
    EXPECT_EQ(std::vector<std::string>(now.begin(), now.begin() + seen.size()), seen);
    auto resolved = run(bob, {"id", "resolve", did});
    EXPECT_EQ(resolved.code, 0) << resolved.err;
    ASSERT_NO_FATAL_FAILURE(mailBothWays(alice, bob, step, a, b));
  }
}

}  // namespace
}  // namespace vrel_restart_logs_e2e
