// Keys that outlive what stops a command: `vrel init` and `vrel id encryption-key rotate`
// killed at each of their network steps and run again, init against an unreachable service, a
// hosted invite refused for an alias in another letter case or interrupted while the service
// stalls, a local invite refused for a taken alias, and the recovery after the stack restarts.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "base/json.h"
#include "tests/e2e/holding_proxy.h"
#include "tests/e2e/session.h"
#include "tests/support/recording_server.h"
#include "vrelconfig/encryption_state.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"
#include "vrelid/registry/registry_client.h"

namespace vrel_keysafe_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using e2e::HoldingProxy;

std::string didOfKeyFile(const std::string& dir) {
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(dir));
  return key ? vrelid::ComputeDIDKey(key->substr(32)) : "";
}

// The encryption key id a publication carried, wherever its body holds it.
std::string keyIDIn(const std::string& body) {
  json doc = json::parse(body, nullptr, false);
  std::function<std::string(const json&)> find = [&](const json& j) -> std::string {
    if (!j.is_object()) return "";
    if (auto it = j.find("encryption_key_id"); it != j.end() && it->is_string()) return *it;
    for (const auto& [k, v] : j.items()) {
      if (auto found = find(v); !found.empty()) return found;
    }
    return "";
  };
  return find(doc);
}

class VrelKeysafeE2ETest : public e2e::Session {
 protected:
  void SetUp() override { env_.emplace("USER", "tester"); }

  vrelconfig::EncryptionKeyState encryptionState(const std::string& d) {
    auto s = vrelconfig::LoadEncryptionKeyStateFrom(vrelconfig::WorktreeEncryptionStatePath(d));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s.value_or(vrelconfig::EncryptionKeyState{});
  }

  // Runs `vrel <args>` in `d` until `proxy` holds its request, then kills it.
  void killWhenHeld(HoldingProxy& proxy, const std::string& d, const std::vector<std::string>& args,
                    const e2e::Env& env) {
    auto child = base::Process::Start(ProcessOptions(d, args, env));
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    ASSERT_TRUE(proxy.WaitHeld()) << "the command never reached the held request";
    (*child)->Signal(SIGKILL);
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
    ASSERT_TRUE((*child)->Wait(ctx).has_value());
  }
};

// ---- init killed at each step ----

TEST_F(VrelKeysafeE2ETest, InitKilledAtEachStepFinishesWithItsKeyOnRerun) {
  struct Row {
    std::string step;
    bool registry;  // else the service
    std::string method, path_end;
    bool taken;  // the stack takes the held request after the kill
  };
  const Row rows[] = {
      {"namespace", true, "POST", "/v1/namespaces", true},
      {"team", true, "POST", "/teams", true},
      {"certificate, reply lost", true, "POST", "/certificates", true},
      {"certificate, never arrived", true, "POST", "/certificates", false},
      {"connect", false, "POST", "/v1/connect", true},
      {"encryption key", false, "PUT", "/encryption-key", true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    auto stack = e2e::StackProcess::Start();
    ASSERT_TRUE(stack.has_value()) << stack.error().Message();
    HoldingProxy service((*stack)->ServiceURL());
    HoldingProxy registry((*stack)->RegistryURL());
    std::string home = dir("home-" + std::to_string(n));
    std::string alias = "agent" + std::to_string(n++);
    std::string d = dir(alias);
    e2e::Env env{
        {"HOME", home}, {"TELVO_URL", service.URL()}, {"VRELID_REGISTRY_URL", registry.URL()}};
    (row.registry ? registry : service).HoldNext(row.method, row.path_end);
    ASSERT_NO_FATAL_FAILURE(killWhenHeld(row.registry ? registry : service, d,
                                         {"init", "--alias", alias, "--json"}, env));
    // The key was on disk before the step the kill interrupted.
    std::string did = didOfKeyFile(d);
    ASSERT_FALSE(did.empty()) << "no signing key after the kill";
    ASSERT_TRUE((row.registry ? registry : service).Release(row.taken));

    auto rerun = run(d, {"init", "--alias", alias, "--json"}, env);
    ASSERT_EQ(rerun.code, 0) << rerun.err;
    EXPECT_EQ(json::parse(rerun.out, nullptr, false).value("alias", ""), alias);
    EXPECT_EQ(didOfKeyFile(d), did) << "the rerun went on with the key of the killed run";
    auto cert = vrelconfig::LoadTeamCertificateForTeam(d, "default:local");
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    EXPECT_EQ(cert->member_did_key, did);
    auto whoami = run(d, {"whoami"}, env);
    EXPECT_EQ(whoami.code, 0) << whoami.err;
    // One certificate for the agent at the registry: the rerun used the one the killed run
    // registered instead of adding another.
    vrelid::RegistryClient client;
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
    auto active = client.ListCertificates(ctx, (*stack)->RegistryURL(), "local", "default", true);
    ASSERT_TRUE(active.has_value()) << active.error().Message();
    int mine = 0;
    for (const auto& c : *active) mine += c.alias == alias;
    EXPECT_EQ(mine, 1);
    auto state = encryptionState(d);
    EXPECT_FALSE(state.active_key_id.empty());
  }
}

// The service is not there: the registry certified the agent, so key and certificate stay,
// the message names the service, and the rerun once it answers connects with them.
TEST_F(VrelKeysafeE2ETest, InitWithTheServiceUnreachableBlamesTheServiceAndRerunFinishes) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::string closed;
  {
    testsupport::RecordingServer gone;
    closed = gone.URL();
  }
  std::string d = dir("solo");
  auto failed = run(d, {"init", "--alias", "solo"}, {{"TELVO_URL", closed}});
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("coordination service"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.err.find("registry " + stack_->RegistryURL() + " is not reachable"),
            std::string::npos)
      << failed.err;
  EXPECT_NE(failed.err.find("vrel init --alias solo"), std::string::npos) << failed.err;
  std::string did = didOfKeyFile(d);
  ASSERT_FALSE(did.empty());

  auto rerun = run(d, {"init", "--alias", "solo", "--json"});
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  EXPECT_EQ(didOfKeyFile(d), did);
  EXPECT_EQ(run(d, {"whoami"}).code, 0);
}

// A directory holding only the key of an interrupted init is taken up again; a refused init
// (the alias is someone else's) leaves nothing.
TEST_F(VrelKeysafeE2ETest, InitResumesABareKeyAndARefusalLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  bind("alice");
  std::string d = dir("bare");
  auto key = vrelid::GenerateKeypair().value();
  ASSERT_TRUE(vrelid::writePrivateKey(vrelconfig::WorktreeSigningKeyPath(d), key.private_key));
  auto resumed = run(d, {"init", "--alias", "bare", "--json"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_EQ(didOfKeyFile(d), vrelid::ComputeDIDKey(key.public_key));

  std::string taken = dir("taken");
  auto refused = run(taken, {"init", "--alias", "ALICE"});
  EXPECT_EQ(refused.code, 2) << refused.err;
  EXPECT_NE(refused.err.find("already in use"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(vrelconfig::WorktreeSigningKeyPath(taken)));
}

// ---- encryption-key rotate killed or refused ----

TEST_F(VrelKeysafeE2ETest, EncryptionKeyRotateBecomesActiveOnlyOncePublished) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  HoldingProxy service(stack_->ServiceURL());
  e2e::Env env{{"TELVO_URL", service.URL()}};
  std::string d = dir("enc");
  ASSERT_EQ(run(d, {"init", "--alias", "enc", "--json"}, env).code, 0);
  std::string first = encryptionState(d).active_key_id;
  ASSERT_FALSE(first.empty());

  // Refused by the service: the rotation fails and leaves no extra key.
  service.Refuse("PUT", "/encryption-key", 400);
  auto refused = run(d, {"id", "encryption-key", "rotate"}, env);
  EXPECT_EQ(refused.code, 1) << refused.err;
  auto after_refusal = encryptionState(d);
  EXPECT_EQ(after_refusal.active_key_id, first);
  EXPECT_EQ(after_refusal.keys.size(), 1u);
  service.Refuse("PUT", "/encryption-key", 0);

  // Killed while the publication is under way, whether the service took it or not: the
  // rerun publishes one key and makes that one active.
  size_t keys = 1;
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "publication taken" : "publication lost");
    std::string before = encryptionState(d).active_key_id;
    service.HoldNext("PUT", "/encryption-key");
    ASSERT_NO_FATAL_FAILURE(killWhenHeld(service, d, {"id", "encryption-key", "rotate"}, env));
    ASSERT_TRUE(service.Release(taken));
    EXPECT_EQ(encryptionState(d).active_key_id, before) << "active before it was published";

    auto rerun = run(d, {"id", "encryption-key", "rotate"}, env);
    ASSERT_EQ(rerun.code, 0) << rerun.err;
    auto state = encryptionState(d);
    auto accepted = service.Accepted();
    ASSERT_FALSE(accepted.empty());
    EXPECT_EQ(state.active_key_id, keyIDIn(accepted.back())) << "active is what was published";
    EXPECT_NE(state.active_key_id, before);
    EXPECT_EQ(state.keys.size(), ++keys) << "the rerun finished the pending key, made no other";
  }
}

// ---- hosted invites ----

class HostedKeysafeE2ETest : public VrelKeysafeE2ETest {
 protected:
  void SetUp() override {
    VrelKeysafeE2ETest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartStack());
    vrelid::HTTPRequest req;
    req.method = "POST";
    req.url = stack_->ServiceURL() + "/v1/admin/api-keys";
    req.headers.Add("Authorization", stack_->AdminAuthorization());
    req.body = R"({"username":"acme"})";
    req.headers.Add("Content-Type", "application/json");
    auto resp = vrelid::HTTPClient::API().Do(base::Context::Background(), req, 1 << 20);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    ASSERT_EQ(resp->status, 200) << resp->body;
    api_key_ = json::parse(resp->body)["api_key"];
    lead_ = dir("lead");
    auto r = run(lead_, {"init", "--alias", "hanna", "--json"}, {{"TELVO_API_KEY", api_key_}});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::string invite() { return okJSON(lead_, {"team", "invite"})["token"]; }

  std::string api_key_;
  std::string lead_;
};

TEST_F(HostedKeysafeE2ETest, AnAliasTakenInAnyLetterCaseSpendsNothing) {
  std::string token = invite();
  for (std::string alias : {"hanna", "Hanna", "HANNA"}) {
    SCOPED_TRACE(alias);
    std::string d = dir("try-" + alias);
    auto r = run(d, {"id", "team", "accept-invite", token, "--alias", alias});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err, "alias \"" + alias + "\" is already in use by this team\n");
    EXPECT_FALSE(fs::exists(vrelconfig::WorktreeSigningKeyPath(d))) << "a refusal leaves nothing";
  }
  // The invite was never spent.
  json joined = okJSON(dir("helper"), {"id", "team", "accept-invite", token, "--alias", "helper"});
  EXPECT_EQ(joined["alias"], "helper");
}

// Ctrl-C while the service holds the redemption, which it then takes: the rerun with the key
// the first run kept receives its certificate instead of "invite already used".
TEST_F(HostedKeysafeE2ETest, AnInterruptedRedemptionRerunReceivesItsCertificate) {
  std::string token = invite();
  HoldingProxy service(stack_->ServiceURL());
  e2e::Env env{{"TELVO_URL", service.URL()}};
  std::string d = dir("late");
  service.HoldNext("POST", "/spawn/accept-invite");
  auto child = base::Process::Start(
      ProcessOptions(d, {"id", "team", "accept-invite", token, "--alias", "late"}, env));
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  ASSERT_TRUE(service.WaitHeld());
  (*child)->Signal(SIGINT);
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  auto ended = (*child)->Wait(ctx);
  ASSERT_TRUE(ended.has_value());
  EXPECT_NE(*ended, 0);
  ASSERT_TRUE(service.Release(true));
  std::string did = didOfKeyFile(d);
  ASSERT_FALSE(did.empty()) << "the interrupted run keeps its key";

  json joined = okJSON(d, {"id", "team", "accept-invite", token, "--alias", "late"}, env);
  EXPECT_EQ(joined["alias"], "late");
  EXPECT_EQ(didOfKeyFile(d), did);
  auto r = run(dir("other"), {"id", "team", "accept-invite", token, "--alias", "other"}, env);
  EXPECT_EQ(r.code, 1) << "another key still finds the invite used";
}

// ---- connect with a bootstrap token ----

// Killed while the service redeems the token, and refused at the connect that follows: each
// time the key stays, and the same command run again finishes with it.
TEST_F(HostedKeysafeE2ETest, AnInterruptedOrRefusedConnectIsFinishedByItsRerun) {
  auto mint = [&](const std::string& alias) {
    vrelid::HTTPRequest req;
    req.method = "POST";
    req.url = stack_->ServiceURL() + "/v1/admin/bootstrap-tokens";
    req.headers.Add("Authorization", stack_->AdminAuthorization());
    req.body = json{{"username", "acme"}, {"alias", alias}}.dump();
    req.headers.Add("Content-Type", "application/json");
    auto resp = vrelid::HTTPClient::API().Do(base::Context::Background(), req, 1 << 20);
    EXPECT_TRUE(resp.has_value() && resp->status == 200);
    return resp ? json::parse(resp->body, nullptr, false).value("token", "") : "";
  };
  HoldingProxy service(stack_->ServiceURL());
  e2e::Env env{{"TELVO_API_KEY", std::nullopt}};
  auto connect = [&](const std::string& token) {
    return std::vector<std::string>{"connect", "--bootstrap-token", token, "--mock-url",
                                    service.URL()};
  };

  std::string killed = dir("killed");
  std::string token = mint("killed");
  service.HoldNext("POST", "/bootstrap-redeem");
  ASSERT_NO_FATAL_FAILURE(killWhenHeld(service, killed, connect(token), env));
  ASSERT_TRUE(service.Release(true));
  std::string did = didOfKeyFile(killed);
  ASSERT_FALSE(did.empty());
  auto rerun = run(killed, connect(token), env);
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  EXPECT_EQ(didOfKeyFile(killed), did);

  std::string refused = dir("refused");
  token = mint("refused");
  service.Refuse("POST", "/v1/connect", 400);
  auto failed = run(refused, connect(token), env);
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("coordination service"), std::string::npos) << failed.err;
  did = didOfKeyFile(refused);
  ASSERT_FALSE(did.empty());
  service.Refuse("POST", "/v1/connect", 0);
  auto again = run(refused, connect(token), env);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(didOfKeyFile(refused), did);
  EXPECT_EQ(run(refused, {"whoami"}, env).code, 0);
}

// ---- a local invite refused for a taken alias ----

TEST_F(VrelKeysafeE2ETest, LocalInviteRefusedForATakenAliasLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::string alice = bind("alice");
  std::string token = okJSON(alice, {"team", "invite"})["token"];
  std::string d = dir("copycat");
  auto r = run(d, {"id", "team", "accept-invite", token, "--alias", "Alice"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("already in use"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(vrelconfig::WorktreeStateDir(d))) << "nothing stays behind";
  json joined = okJSON(d, {"id", "team", "accept-invite", token, "--alias", "carol"});
  EXPECT_EQ(joined["alias"], "carol");
}

// ---- after the stack restarts ----

// Stops the stack and starts it again on the same addresses, knowing nothing.
void restartInPlace(std::unique_ptr<e2e::StackProcess>& stack) {
  std::string service = stack->ServiceURL();
  std::string registry = stack->RegistryURL();
  auto port = [](const std::string& url) { return url.substr(url.rfind(':') + 1); };
  stack->Stop();
  stack.reset();
  auto restarted = e2e::StackProcess::Start({"--service-addr", "127.0.0.1:" + port(service),
                                             "--registry-addr", "127.0.0.1:" + port(registry)});
  ASSERT_TRUE(restarted.has_value()) << restarted.error().Message();
  stack = std::move(*restarted);
  ASSERT_EQ(stack->ServiceURL(), service);
}

// The README's recovery: the stack restarts on the same addresses and knows nothing; a signed
// request (here `mail inbox`) comes first, as it would in practice; then `vrel init --alias`
// in each directory, in place, binds it again with the key it had, and mail flows.
TEST_F(VrelKeysafeE2ETest, RerunningInitInPlaceRecoversAfterTheStackRestarts) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::string alice = bind("alice");
  std::string bob = bind("bob");
  std::string alice_did = didOfKeyFile(alice);
  ASSERT_NO_FATAL_FAILURE(restartInPlace(stack_));

  (void)run(alice, {"mail", "inbox"});
  for (const auto& [d, alias] : {std::pair{alice, "alice"}, std::pair{bob, "bob"}}) {
    auto r = run(d, {"init", "--alias", alias, "--json"});
    ASSERT_EQ(r.code, 0) << alias << ": " << r.err;
  }
  EXPECT_EQ(didOfKeyFile(alice), alice_did) << "the recovery keeps the key";
  auto sent = run(alice, {"mail", "send", "--to", "bob", "--subject", "back", "--body", "again"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  auto inbox = run(bob, {"mail", "inbox"});
  EXPECT_EQ(inbox.code, 0) << inbox.err;
  EXPECT_NE(inbox.out.find("again"), std::string::npos) << inbox.out;

  // The registry knows the team again: a new agent joins it, and the alias of a recovered
  // agent stays its own.
  bind("carol");
  auto copy = run(dir("alice-copy"), {"init", "--alias", "alice"});
  EXPECT_NE(copy.code, 0);
  EXPECT_NE(copy.err.find("already in use"), std::string::npos) << copy.err;
}

// The README's recovery after a restart on new ports, for what init does not rebuild: a member
// removed before the restart who never runs init again holds a certificate the new registry
// does not know, and the stack admits no certificate of a registered team that the registry
// does not hold: the removal holds. Team invites name the new registry, from the shell's
// VRELID_REGISTRY_URL or else from what init recorded.
TEST_F(VrelKeysafeE2ETest, AfterARestartOnNewPortsRemovalHoldsAndInvitesNameTheNewRegistry) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::string alice = bind("alice");
  std::string eve = bind("eve");
  ok(alice, {"team", "remove-agent", "local/eve"});
  ASSERT_NE(run(eve, {"mail", "inbox"}).code, 0);

  std::string old_registry = stack_->RegistryURL();
  stack_->Stop();
  stack_.reset();
  ASSERT_NO_FATAL_FAILURE(StartStack());  // new ports
  ASSERT_NE(stack_->RegistryURL(), old_registry);
  auto rebound = run(alice, {"init", "--alias", "alice", "--json"});
  ASSERT_EQ(rebound.code, 0) << rebound.err;

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"mail", "send", "--to", "alice", "--subject", "s", "--body", "back"},
           {"mail", "inbox"},
           {"lock", "acquire", "--resource-key", "src/main.cpp"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto refused = run(eve, args);
    EXPECT_NE(refused.code, 0) << refused.out;
    EXPECT_NE(refused.err.find("not registered at the registry"), std::string::npos) << refused.err;
  }

  // Invites minted now send a joiner to the new registry, also when this shell does not name
  // it (init recorded it for the namespace); the joiner's shell names no registry either.
  e2e::Env no_registry{{"VRELID_REGISTRY_URL", std::nullopt}};
  int joined = 0;
  for (const e2e::Env& minted : {e2e::Env{}, no_registry}) {
    std::string token = okJSON(alice, {"team", "invite"}, minted)["token"];
    std::string name = "carol" + std::to_string(++joined);
    json accepted =
        okJSON(dir(name), {"id", "team", "accept-invite", token, "--alias", name}, no_registry);
    EXPECT_EQ(accepted["alias"], name);
  }
}

// Locks by prefix across a restart: the locks held before it are gone with the stack, so a
// revoke finds none; what each member takes afterwards is its own to revoke, also after the
// owner rebinds with init, and a revoke by prefix leaves the other members' locks alone.
TEST_F(VrelKeysafeE2ETest, LockRevokeByPrefixAfterARestartRevokesTheCallersLocksTakenSince) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::string alice = bind("alice");
  std::string bob = bind("bob");
  for (const std::string key : {"src/a.cpp", "src/b.cpp", "docs/x.md"}) {
    ok(alice, {"lock", "acquire", "--resource-key", key});
  }
  ok(bob, {"lock", "acquire", "--resource-key", "src/c.cpp"});

  ASSERT_NO_FATAL_FAILURE(restartInPlace(stack_));
  json none = okJSON(alice, {"lock", "revoke", "--prefix", "src/"});
  EXPECT_EQ(none["revoked_count"], 0) << none.dump();

  ok(alice, {"lock", "acquire", "--resource-key", "src/a.cpp"});
  ok(bob, {"lock", "acquire", "--resource-key", "src/c.cpp"});
  ASSERT_EQ(run(alice, {"init", "--alias", "alice", "--json"}).code, 0);
  ok(alice, {"lock", "acquire", "--resource-key", "src/b.cpp"});
  ok(alice, {"lock", "acquire", "--resource-key", "docs/x.md"});

  json revoked = okJSON(alice, {"lock", "revoke", "--prefix", "src/"});
  EXPECT_EQ(revoked["revoked_count"], 2) << revoked.dump();
  EXPECT_EQ(revoked["revoked_keys"], json::array({"src/a.cpp", "src/b.cpp"}));
  // The registry knows the team again, so bob's certificate must be registered again too.
  ASSERT_EQ(run(bob, {"init", "--alias", "bob", "--json"}).code, 0);
  json left = okJSON(bob, {"lock", "list"});
  std::map<std::string, std::string> holders;
  for (const auto& r : left["reservations"]) holders[r["resource_key"]] = r["holder_alias"];
  EXPECT_EQ(holders,
            (std::map<std::string, std::string>{{"docs/x.md", "alice"}, {"src/c.cpp", "bob"}}));
}

}  // namespace
}  // namespace vrel_keysafe_e2e
