// What vrel-stack checks for itself, end to end with `vrel`: the time a message is stored under
// is the service's, a request speaks for a did:vrel only when that identity's current key signed
// it, an encryption key no agreement can use is refused where it is published (and a sender
// that meets one anyway names whose it is), an alias names one member in any letter case, and a
// removed member's locks and claims end with it; locks cannot be taken for years.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "telvo/client.h"
#include "tests/e2e/session.h"
#include "tests/support/recording_server.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/service/service_client.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_stack_checks_e2e {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A point of order 8 on the curve: every agreement with it gives the all-zero secret.
constexpr char kOrder8Point[] = "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800";

std::string hexBytes(const std::string& hex) {
  std::string out;
  EXPECT_TRUE(base::HexDecode(hex, &out)) << hex;
  return out;
}

class StackChecksE2ETest : public e2e::TwoAgentSession {
 protected:
  void SetUp() override {
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");  // no DNS here: global agents use example.com
    TwoAgentSession::SetUp();
  }
  std::string teamID(const std::string& dir) {
    return vrelconfig::LoadTeamState(dir).value().active_team;
  }
  std::string signingKey(const std::string& dir) {
    auto key = vrelid::LoadSigningKey(dir + "/.vrel/signing.key");
    EXPECT_TRUE(key.has_value()) << key.error().Message();
    return key.value_or("");
  }
  // The coordination client of a worktree, with its own key and certificate.
  telvo::Client clientOf(const std::string& dir) {
    auto cert = vrelconfig::LoadTeamCertificateForTeam(dir, teamID(dir));
    EXPECT_TRUE(cert.has_value()) << cert.error().Message();
    auto c = telvo::Client::NewWithCertificate(stack_->ServiceURL(), signingKey(dir), &*cert);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return std::move(*c);
  }
  // The did:vrel of a global worktree, as its certificate names it.
  std::string stableID(const std::string& dir) {
    auto cert = vrelconfig::LoadTeamCertificateForTeam(dir, teamID(dir));
    EXPECT_TRUE(cert.has_value()) << cert.error().Message();
    return cert ? cert->member_did_vrel : "";
  }

  base::Context ctx_ = base::Context::Background().WithTimeout(60s);
};

// A backdated timestamp in the request does not date the record: mail and chat are stored
// under the service's clock, whatever the sender wrote.
TEST_F(StackChecksE2ETest, MailAndChatAreStoredUnderTheServicesClock) {
  auto alice = clientOf(alice_);
  base::SysTime before = base::SystemNow() - 5s;

  ojson mail{{"to_alias", "bob"},
             {"subject", "dated"},
             {"body", "written long ago"},
             {"timestamp", "2021-01-01T00:00:00Z"}};
  json sent;
  auto posted = alice->Post(ctx_, "/v1/messages", &mail, &sent);
  ASSERT_TRUE(posted.has_value()) << posted.error().Message();

  ojson chat{
      {"to_aliases", {"bob"}}, {"message", "an old hello"}, {"timestamp", "2021-01-01T00:00:00Z"}};
  json session;
  auto opened = alice->Post(ctx_, "/v1/chat/sessions", &chat, &session);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();

  // bob reads both through `vrel`: neither carries the sender's date.
  json inbox = okJSON(bob_, {"mail", "inbox"});
  std::string dump = inbox.dump();
  EXPECT_EQ(dump.find("2021-01-01"), std::string::npos) << dump;
  bool found = false;
  for (const auto& m : inbox["messages"]) {
    if (m.value("body", "") != "written long ago") continue;
    found = true;
    auto at = base::ParseRFC3339(m.value("created_at", ""));
    ASSERT_TRUE(at.has_value()) << m.dump();
    EXPECT_GE(*at, before) << m.dump();
  }
  EXPECT_TRUE(found) << dump;

  auto bob = clientOf(bob_);
  json history;
  std::string session_id = session.value("session_id", "");
  ASSERT_FALSE(session_id.empty()) << session.dump();
  auto read = bob->Get(ctx_, "/v1/chat/sessions/" + session_id + "/messages", &history);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  ASSERT_FALSE(history["messages"].empty()) << history.dump();
  for (const auto& m : history["messages"]) {
    auto at = base::ParseRFC3339(m.value("timestamp", ""));
    ASSERT_TRUE(at.has_value()) << m.dump();
    EXPECT_GE(*at, before) << m.dump();
  }
}

// Any key can sign a request that names someone's did:vrel in X-TELVO-DID-VREL; only the
// identity's current key is taken as that identity, on every route that takes identity
// requests. The retired key of a rotated identity speaks for it no more.
TEST_F(StackChecksE2ETest, IdentityRequestsSpeakOnlyForTheirOwnDidVrel) {
  std::string dan = bindGlobal("example.com", "dan");
  std::string dan_id = stableID(dan);
  ASSERT_TRUE(dan_id.starts_with("did:vrel:")) << dan_id;
  std::string dan_key = signingKey(dan);
  std::string stray_id = "did:vrel:1111111111111111111111111111";

  auto identity = [&](const std::string& key, const std::string& stable) {
    auto c = vrelid::Client::NewWithIdentity(
        stack_->ServiceURL() + "/api", key, vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(key)));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    (*c)->SetStableID(stable);
    return *c;
  };
  struct Route {
    const char* method;
    const char* path;
  } routes[] = {
      {"GET", "/v1/messages/inbox"}, {"POST", "/v1/messages"},    {"GET", "/v1/conversations"},
      {"GET", "/v1/chat/sessions"},  {"GET", "/v1/chat/pending"}, {"GET", "/v1/contacts"},
  };
  auto call = [&](vrelid::Client& c, const Route& r) -> base::Result<void> {
    json out;
    if (std::string(r.method) == "GET") return c.Get(ctx_, r.path, &out);
    ojson body{{"to_address", "example.com/dan"}, {"subject", "s"}, {"body", "b"}};
    return c.Post(ctx_, r.path, &body, &out);
  };

  std::string stranger = vrelid::GenerateKeypair().value().private_key;
  struct Claim {
    const char* name;
    std::string key;
    std::string stable;
    const char* want;
  } claims[] = {
      {"another key claiming dan", stranger, dan_id, "not signed by the current key"},
      {"a did:vrel nobody registered", stranger, stray_id, "the registry does not know"},
  };
  for (const auto& claim : claims) {
    auto c = identity(claim.key, claim.stable);
    for (const auto& r : routes) {
      SCOPED_TRACE(std::string(claim.name) + ": " + r.method + " " + r.path);
      auto got = call(*c, r);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(vrelid::HTTPStatusCode(got.error()), 401);
      EXPECT_NE(got.error().Message().find(claim.want), std::string::npos) << got.error().Message();
    }
  }
  // dan's own key speaks for dan, until it is retired.
  auto own = identity(dan_key, dan_id);
  json inbox;
  ASSERT_TRUE(own->Get(ctx_, "/v1/messages/inbox", &inbox).has_value());
  ok(dan, {"id", "rotate-key"});
  auto retired = own->Get(ctx_, "/v1/messages/inbox", &inbox);
  ASSERT_FALSE(retired.has_value());
  EXPECT_EQ(vrelid::HTTPStatusCode(retired.error()), 401);
  auto current = identity(signingKey(dan), dan_id);
  EXPECT_TRUE(current->Get(ctx_, "/v1/messages/inbox", &inbox).has_value());
}

// A key of small order, signed by its identity, is refused at publication by the service and
// by the registry; one that reaches a sender anyway (a relay swaps it into the roster) stops
// the send with a text naming the recipient.
TEST_F(StackChecksE2ETest, SmallOrderEncryptionKeysAreRefusedAndNamed) {
  std::string dan = bindGlobal("example.com", "dan");
  for (const std::string& point : {std::string(64, '0'), std::string(kOrder8Point)}) {
    SCOPED_TRACE(point);
    // The service, for a local member.
    std::string bob_key = signingKey(bob_);
    std::string bob_did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(bob_key));
    auto local = vrelid::BuildEncryptionKeyAssertion(bob_key, bob_did, "", hexBytes(point), "", {});
    ASSERT_TRUE(local.has_value()) << local.error().Message();
    auto bob = clientOf(bob_);
    auto published = bob->PublishMyEncryptionKey(ctx_, *local);
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(vrelid::HTTPStatusCode(published.error()), 422);
    EXPECT_NE(published.error().Message().find("encryption_public_key cannot be used"),
              std::string::npos)
        << published.error().Message();
    EXPECT_NE(published.error().Message().find("low order point"), std::string::npos)
        << published.error().Message();

    // The registry, for a global identity.
    std::string dan_key = signingKey(dan);
    std::string dan_did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(dan_key));
    auto global = vrelid::BuildEncryptionKeyAssertion(dan_key, dan_did, stableID(dan),
                                                      hexBytes(point), "", {});
    ASSERT_TRUE(global.has_value()) << global.error().Message();
    vrelid::RegistryClient registry;
    auto registered =
        registry.PublishEncryptionKey(ctx_, stack_->RegistryURL(), stableID(dan), &*global);
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(vrelid::HTTPStatusCode(registered.error()), 400);
    EXPECT_NE(registered.error().Message().find("low order point"), std::string::npos)
        << registered.error().Message();
  }

  // bob's real key is published; a relay hands alice a roster whose entry for bob carries a
  // small-order key, signed by bob's key so that nothing but the key itself is wrong.
  ok(alice_, {"id", "encryption-key", "setup"});
  ok(bob_, {"id", "encryption-key", "setup"});
  std::string bob_key = signingKey(bob_);
  std::string bob_did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(bob_key));
  json swapped = vrelid::EncryptionKeyAssertionToJSON(
      vrelid::BuildEncryptionKeyAssertion(bob_key, bob_did, "", hexBytes(kOrder8Point), "", {})
          .value());
  testsupport::RecordingServer relay;
  std::string upstream = stack_->ServiceURL();
  relay.Respond([&](const httplib::Request& req, httplib::Response& res) {
    auto got = testsupport::ForwardTo(upstream, req);
    if (!got) {
      res.status = 502;
      return;
    }
    res.status = got->status;
    std::string body = got->body;
    std::string path = req.target.substr(0, req.target.find('?'));
    if (req.method == "GET" && got->status == 200 && path.ends_with("/v1/agents")) {
      json doc = json::parse(body, nullptr, false);
      if (doc.is_object() && doc["agents"].is_array()) {
        for (auto& a : doc["agents"]) {
          if (a.value("alias", "") == "bob") a["encryption_key"] = swapped;
        }
        body = doc.dump();
      }
    }
    res.set_content(body, "application/json");
  });
  const std::vector<std::string> sends[] = {
      {"mail", "send", "--e2ee", "--to", "bob", "--subject", "s", "--body", "secret"},
      {"chat", "send-and-leave", "bob", "secret", "--e2ee", "--start-conversation"},
  };
  for (const auto& args : sends) {
    SCOPED_TRACE(args[0]);
    auto sent = run(alice_, args, {{"TELVO_URL", relay.URL()}});
    EXPECT_NE(sent.code, 0) << sent.out;
    EXPECT_NE(sent.err.find("recipient bob has an unusable E2E encryption key"), std::string::npos)
        << sent.err;
    EXPECT_NE(sent.err.find("low order point"), std::string::npos) << sent.err;
    EXPECT_EQ(sent.err.find("bad input point"), std::string::npos) << sent.err;
  }
  EXPECT_EQ(ok(bob_, {"mail", "inbox"}).find("secret"), std::string::npos);
}

// An alias names one member whatever its letter case: once bob is removed and BOB joins, mail
// and chat to "bob" reach BOB, and an active member is found by its alias in capitals.
TEST_F(StackChecksE2ETest, AnAliasInAnyCaseNamesTheSameMember) {
  std::string team = teamID(alice_);
  std::string domain = team.substr(team.find(':') + 1);
  ok(alice_, {"team", "remove-agent", domain + "/bob"});
  std::string big_bob = bind("BOB");

  struct Send {
    const char* name;
    std::vector<std::string> args;
    const char* text;
  } sends[] = {
      {"mail to bob",
       {"mail", "send", "--to", "bob", "--subject", "a", "--body", "lower case"},
       "lower case"},
      {"mail to the address",
       {"mail", "send", "--to", "", "--subject", "b", "--body", "address"},
       "address"},
  };
  sends[1].args[3] = domain + "/bob";
  for (const auto& s : sends) {
    SCOPED_TRACE(s.name);
    auto r = run(alice_, s.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(ok(big_bob, {"mail", "inbox"}).find(s.text), std::string::npos);
  }
  auto chat =
      run(alice_, {"chat", "send-and-leave", "bob", "chat in lower case", "--start-conversation"});
  EXPECT_EQ(chat.code, 0) << chat.err;
  EXPECT_NE(ok(big_bob, {"chat", "pending"}).find("alice"), std::string::npos);

  // The other way round: BOB writes to ALICE, who is "alice".
  auto up = run(big_bob, {"mail", "send", "--to", "ALICE", "--subject", "c", "--body", "shouted"});
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_NE(ok(alice_, {"mail", "inbox"}).find("shouted"), std::string::npos);
}

// Removing a member ends what it holds: its lock is free at once and its claimed task is open
// again, without waiting for the lock's time to run out. Nothing is handed to it afterwards (the
// task stays the team's to close), and removing it again is fine and changes nothing.
TEST_F(StackChecksE2ETest, RemovingAMemberReleasesItsLocksAndClaims) {
  ok(bob_, {"lock", "acquire", "--resource-key", "build/out", "--ttl-seconds", "86400"});
  json task = okJSON(alice_, {"task", "create", "--title", "fix the build"});
  std::string ref = task.value("task_ref", "");
  ASSERT_FALSE(ref.empty()) << task.dump();
  ok(bob_, {"task", "update", ref, "--status", "in_progress"});
  EXPECT_NE(ok(alice_, {"work", "active"}).find("bob"), std::string::npos);
  auto held = run(alice_, {"lock", "acquire", "--resource-key", "build/out"});
  EXPECT_NE(held.code, 0);
  EXPECT_NE(held.err.find("bob"), std::string::npos) << held.err;

  std::string team = teamID(alice_);
  ok(alice_, {"team", "remove-agent", team.substr(team.find(':') + 1) + "/bob"});

  EXPECT_EQ(ok(alice_, {"lock", "list"}).find("build/out"), std::string::npos);
  ok(alice_, {"lock", "acquire", "--resource-key", "build/out"});
  json shown = okJSON(alice_, {"task", "show", ref});
  EXPECT_EQ(shown["status"], "open") << shown.dump();
  EXPECT_TRUE(shown["assignee_alias"].is_null()) << shown.dump();
  EXPECT_NE(ok(alice_, {"work", "active"}).find("No active work"), std::string::npos);

  // A claim, or a new task, for the removed member is refused with the reason.
  const std::vector<std::vector<std::string>> handovers = {
      {"task", "update", ref, "--assignee", "bob", "--status", "in_progress"},
      {"task", "update", ref, "--assignee", "bob"},
      {"task", "create", "--title", "more", "--assignee", "bob"},
  };
  for (const auto& args : handovers) {
    SCOPED_TRACE(args[1]);
    auto r = run(alice_, args);
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE(r.err.find("assignee bob was removed from team " + team), std::string::npos) << r.err;
  }
  shown = okJSON(alice_, {"task", "show", ref});
  EXPECT_EQ(shown["status"], "open") << shown.dump();
  EXPECT_TRUE(shown["assignee_alias"].is_null()) << shown.dump();

  auto again = run(alice_, {"team", "remove-agent", team.substr(team.find(':') + 1) + "/bob"});
  EXPECT_EQ(again.code, 0) << again.err;
  ok(alice_, {"task", "update", ref, "--status", "in_progress"});
  ok(alice_, {"task", "update", ref, "--status", "closed"});
  EXPECT_EQ(okJSON(alice_, {"task", "show", ref})["status"], "closed");
  EXPECT_NE(ok(alice_, {"lock", "list"}).find("build/out"), std::string::npos)
      << "a second removal released another member's lock";
}

// A lock cannot be taken or renewed for longer than a day; the refusal says so.
TEST_F(StackChecksE2ETest, LockTimesToLiveAreBounded) {
  const char* ten_years = "315360000";
  for (const char* verb : {"acquire", "renew"}) {
    SCOPED_TRACE(verb);
    if (std::string(verb) == "renew") {
      ok(alice_, {"lock", "acquire", "--resource-key", "k", "--ttl-seconds", "60"});
    }
    auto r = run(alice_, {"lock", verb, "--resource-key", "k", "--ttl-seconds", ten_years});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.err.find("ttl_seconds must be at most 86400 (24 hours)"), std::string::npos)
        << r.err;
  }
  ok(alice_, {"lock", "renew", "--resource-key", "k", "--ttl-seconds", "86400"});
}

}  // namespace
}  // namespace vrel_stack_checks_e2e
