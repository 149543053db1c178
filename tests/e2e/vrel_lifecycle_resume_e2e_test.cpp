// Setups and renewals over their whole life, end to end on vrel-stack: a global own-domain init
// and a hosted sign-up killed after the other side took their key are finished by their rerun;
// a rerun of a finished connect or invite acceptance says it is done; renewing a member that
// never rotated keeps its certificate working; a rotation waits for the worktree's run; a removed
// member's event stream names the revocation; the encrypted send after an interrupted rotation
// publishes the key the rotation made.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "tests/e2e/holding_proxy.h"
#include "tests/e2e/session.h"
#include "vrelconfig/encryption_state.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"
#include "vrelid/registry/registry_client.h"

namespace vrel_lifecycle_resume_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using e2e::HoldingProxy;
using namespace std::chrono_literals;

// The registry calls take the domain and the team name apart, while certificate lookups take the
// joined "name:domain" form, so kTeam must stay "default:" followed by kDomain.
constexpr char kDomain[] = "example.com";
constexpr char kTeam[] = "default:example.com";

// The clock starts at each call, so a test with several waits gives every one its own 60 seconds
// instead of sharing one budget.
base::Context deadline(std::chrono::seconds s = 60s) {
  return base::Context::Background().WithTimeout(s);
}

// The loaded key is the 32-byte secret half followed by the public half, so substr(32) picks the
// public key that the DID is computed from. An unreadable file gives "", and two missing keys
// would therefore compare equal. Check that the key exists before relying on equality.
std::string didOfKeyFile(const std::string& dir) {
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(dir));
  return key ? vrelid::ComputeDIDKey(key->substr(32)) : "";
}

// The names in `dir`/.vrel, and those in its certificates folder as "team-certs/<name>".
std::vector<std::string> stateEntries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code form turns a missing state directory into an empty list instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(vrelconfig::WorktreeStateDir(dir), ec)) {
    out.push_back(e.path().filename().string());
    if (e.is_directory()) {
      for (const auto& inner : fs::directory_iterator(e.path(), ec)) {
        out.push_back(e.path().filename().string() + "/" + inner.path().filename().string());
      }
    }
  }
  // Directory iteration has no fixed order, so sorting is what lets a test compare the result with
  // a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture that gives each test its own SetUp and stack, plus the tools for stopping a command
// partway: start() keeps a child running with its output readable, killWhenHeld() ends one at a
// chosen request, and activeCertificates() reads the outcome from the registry instead of from the
// command's own words.
class LifecycleE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    // A fatal assertion inside StartStack returns only from StartStack. The wrapper makes SetUp
    // fail as well, and gtest then skips the test body.
    ASSERT_NO_FATAL_FAILURE(StartStack());
  }

  // Starts `vrel` without waiting for it. A failed start records a failure and returns nullptr, so
  // callers assert on the pointer before using it.
  std::unique_ptr<base::Process> start(const std::string& cwd, const std::vector<std::string>& args,
                                       e2e::Env env = {}) {
    base::ProcessOptions o = ProcessOptions(cwd, args, std::move(env));
    // Both streams are captured because the caller reads them while the child runs, and again
    // after it has ended.
    o.capture_stdout = true;
    o.capture_stderr = true;
    auto p = base::Process::Start(std::move(o));
    // The text after << is evaluated only when the check fails, so error() is not touched on a
    // successful start.
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  // Runs `vrel <args>` in `d` until `proxy` holds its request, then kills it; `*pid` is the
  // killed process's id.
  void killWhenHeld(HoldingProxy& proxy, const std::string& d, const std::vector<std::string>& args,
                    const e2e::Env& env, pid_t* pid = nullptr) {
    // The caller arms the proxy with HoldNext before this call and decides with Release afterwards
    // what becomes of the held request. ASSERT macros need a void function, which is why the pid
    // comes back through a pointer and why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    auto child = base::Process::Start(ProcessOptions(d, args, env));
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    if (pid != nullptr) *pid = (*child)->Pid();
    // Waiting for the hold fixes the moment of death: the command has done everything before this
    // request and has seen no reply to it.
    ASSERT_TRUE(proxy.WaitHeld()) << "the command never reached the held request";
    (*child)->Signal(SIGKILL);
    // SIGKILL cannot be caught, so the child runs no cleanup. Reaping it here means that nothing
    // of it still writes files when the caller looks at the directory.
    ASSERT_TRUE((*child)->Wait(deadline()).has_value());
  }

  // The team's active certificates at the stack's registry.
  std::vector<vrelid::RegistryCertificate> activeCertificates(const std::string& domain,
                                                              const std::string& team) {
    vrelid::RegistryClient client;
    // A failed listing records a failure and continues with an empty list through value_or, so the
    // loop below never reads a missing value.
    auto rows = client.ListCertificates(deadline(20s), stack_->RegistryURL(), domain, team, true);
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    std::vector<vrelid::RegistryCertificate> out;
    for (const auto& r : rows.value_or(std::vector<vrelid::RegistryCertificate>{})) {
      // An empty revoked_at is what marks a certificate as active.
      if (r.revoked_at.empty()) out.push_back(r);
    }
    return out;
  }
  int activeFor(const std::string& alias) {
    int n = 0;
    // Adds 1 for each exact alias match. With active aliases "iris", "iris2" and "bob",
    // activeFor("iris") is 1.
    for (const auto& c : activeCertificates(kDomain, "default")) n += c.alias == alias;
    return n;
  }
};

// ---- first setups killed after the other side took the key ----

TEST_F(LifecycleE2ETest, AGlobalInitKilledAfterItsRegistryStepsIsFinishedByItsRerun) {
  struct Row {
    std::string step, path_end;
    bool taken;  // the registry takes the held request after the kill
  };
  // The rows stop init at different depths. A taken request leaves the registry ahead of the
  // directory, because it acted and nobody heard the reply. With `taken` false the certificate
  // request is dropped, so the rerun has to make it for the first time.
  const Row rows[] = {
      {"address claim, reply lost", "/addresses/claims", true},
      {"certificate, reply lost", "/certificates", true},
      {"certificate, never arrived", "/certificates", false},
  };
  // All rows share one registry, so each gets a name of its own: agent0, agent1, agent2. Otherwise
  // a later row would meet the address and certificate of an earlier one.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    HoldingProxy registry(stack_->RegistryURL());
    e2e::Env env{{"VRELID_REGISTRY_URL", registry.URL()}};
    std::string name = "agent" + std::to_string(n++);
    std::string d = dir(name);
    // The same argument list serves the killed run and the rerun, since the promise under test is
    // that repeating the identical command is enough.
    std::vector<std::string> init{"init",     "--byod", "--global",
                                  "--domain", kDomain,  "--name",
                                  name,       "--json", "--do-not-touch-agents-md"};
    // Armed before the child starts, or the request could pass through unheld. The rerun uses the
    // same proxy with nothing armed and gets through.
    registry.HoldNext("POST", row.path_end);
    pid_t killed = 0;
    ASSERT_NO_FATAL_FAILURE(killWhenHeld(registry, d, init, env, &killed));
    // Released only after the kill, so that even a successful reply has no reader left.
    ASSERT_TRUE(registry.Release(row.taken));
    // What the kill left: the key alone, and a certificate write cut short.
    ASSERT_EQ(stateEntries(d), std::vector<std::string>{"signing.key"});
    // Taken before the rerun, as the reference that shows whether the rerun kept the key or made a
    // new one.
    std::string did = didOfKeyFile(d);
    std::string temp = vrelconfig::TeamCertificatesDir(d) + "/.vrel-tmp." + std::to_string(killed) +
                       ".Ab12Cd34Ef56";
    // The folder is created only after the check above, which demands that signing.key be the sole
    // entry. The planted file carries the id of the process just reaped: pid 4242 gives
    // ".vrel-tmp.4242.Ab12Cd34Ef56". It holds only the start of a PEM header, like a write that
    // was cut off.
    fs::create_directories(vrelconfig::TeamCertificatesDir(d));
    std::ofstream(temp) << "-----BEGIN";

    auto rerun = run(d, init, env);
    ASSERT_EQ(rerun.code, 0) << rerun.err;
    EXPECT_NE(rerun.err.find("Resuming with the signing key already in"), std::string::npos)
        << rerun.err;
    EXPECT_EQ(json::parse(rerun.out, nullptr, false).value("address", ""),
              std::string(kDomain) + "/" + name)
        << rerun.out;
    EXPECT_EQ(didOfKeyFile(d), did) << "the rerun went on with the key the registry holds";
    auto id = vrelconfig::LoadWorktreeIdentityFromDir(d);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(id->identity.did, did);
    EXPECT_EQ(id->identity.address, std::string(kDomain) + "/" + name);
    EXPECT_FALSE(fs::exists(temp)) << "the killed writer's temporary file was left";
    // One is right for every row, for different reasons. If the registry took the certificate
    // request, 2 would mean the rerun registered a second one beside it. If the request never
    // arrived, 0 would mean the rerun assumed that it had.
    EXPECT_EQ(activeFor(name), 1) << "the rerun used the certificate the killed run registered";
    EXPECT_EQ(run(d, {"whoami"}, env).code, 0);
  }
}

// Stopped later, with its certificate stored but no identity file: the rerun writes the file
// again. And a key left over whose name another identity took meanwhile is told to take
// another name, which then finishes with that key.
TEST_F(LifecycleE2ETest, AGlobalInitRerunRestoresItsIdentityOrNamesTheWayToAnotherName) {
  auto init = [](const std::string& name) {
    return std::vector<std::string>{"init",     "--byod", "--global",
                                    "--domain", kDomain,  "--name",
                                    name,       "--json", "--do-not-touch-agents-md"};
  };
  // A finished setup is cut back to its key and certificates, which is cheaper than stopping a run
  // at exactly that point.
  std::string d = bindGlobal(kDomain, "iris");
  std::string did = didOfKeyFile(d);
  for (const auto& e : fs::directory_iterator(vrelconfig::WorktreeStateDir(d))) {
    std::string n = e.path().filename().string();
    if (n != "signing.key" && n != "team-certs") fs::remove_all(e.path());
  }
  auto rerun = run(d, init("iris"));
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  auto id = vrelconfig::LoadWorktreeIdentityFromDir(d);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->identity.did, did);
  EXPECT_EQ(id->identity.address, "example.com/iris");
  // The stable id is derived from the public key, so the restored file can be checked against the
  // key alone, without a copy of the deleted one.
  EXPECT_EQ(id->identity.stable_id,
            vrelid::ComputeStableID(vrelid::LoadSigningKey(d + "/.vrel/signing.key")->substr(32)));
  // Still one: the rerun went on with the stored certificate instead of adding another.
  EXPECT_EQ(activeFor("iris"), 1);

  std::string late = dir("late");
  // A key written by hand stands for a run that died right after creating it. Its DID differs from
  // that of the first directory, which already owns "iris", so the claim must be refused.
  auto kp = vrelid::GenerateKeypair();
  ASSERT_TRUE(kp.has_value());
  fs::create_directories(vrelconfig::WorktreeStateDir(late));
  ASSERT_TRUE(vrelid::writePrivateKey(vrelconfig::WorktreeSigningKeyPath(late), kp->private_key));
  std::string late_did = didOfKeyFile(late);
  auto taken = run(late, init("iris"));
  EXPECT_EQ(taken.code, 2) << taken.err;
  EXPECT_NE(taken.err.find("example.com/iris is claimed by another identity (the signing key "
                           "stays in " +
                           vrelconfig::WorktreeSigningKeyPath(late) +
                           "; run `vrel init --byod --global --domain example.com --name "
                           "<another name>` to finish with it under another name)"),
            std::string::npos)
      << taken.err;
  // Same directory, new name. The unchanged DID below shows that the advice in the message works
  // with the leftover key and does not replace it.
  auto renamed = run(late, init("iris2"));
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  EXPECT_EQ(didOfKeyFile(late), late_did);
}

// The service finishes the sign-up for a client that is already dead, so the name "quinn" belongs
// to a key whose owner never got an answer. The rerun must be recognised by that key, while any
// other key asking for the name is refused.
TEST_F(LifecycleE2ETest, AHostedSignUpKilledAfterTheServiceTookItIsFinishedByItsRerun) {
  HoldingProxy service(stack_->ServiceURL());
  e2e::Env env{{"TELVO_URL", service.URL()}};
  std::string d = dir("hosted");
  std::vector<std::string> init{"init", "--username", "quinn", "--alias", "dev", "--json"};
  service.HoldNext("POST", "/onboarding/cli-signup");
  ASSERT_NO_FATAL_FAILURE(killWhenHeld(service, d, init, env));
  // true lets the service act on the request, so the account exists from here on.
  ASSERT_TRUE(service.Release(true));
  std::string did = didOfKeyFile(d);
  ASSERT_FALSE(did.empty()) << "the key was on disk before the sign-up";

  auto rerun = run(d, init, env);
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  EXPECT_EQ(json::parse(rerun.out, nullptr, false).value("alias", ""), "dev") << rerun.out;
  EXPECT_EQ(didOfKeyFile(d), did);
  auto certs = vrelconfig::ListTeamCertificates(d);
  // && stops at a failed listing, so size() is read only when there is a list.
  ASSERT_TRUE(certs.has_value() && certs->size() == 1u);
  EXPECT_EQ((*certs)[0].certificate.member_did_key, did);
  auto ws = vrelconfig::LoadWorktreeWorkspaceFromDir(d);
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  // The reply that first carried the API key was lost with the killed process, so the rerun has to
  // be given one again.
  EXPECT_FALSE(ws->workspace.api_key.empty()) << "the account's API key came back";
  EXPECT_EQ(run(d, {"whoami"}, env).code, 0);

  // The name is the first key's: another one is still told it is taken, and a key another run
  // left is told how to finish under another name.
  auto other = run(dir("other"), {"init", "--username", "quinn", "--alias", "dev"}, env);
  EXPECT_EQ(other.code, 2) << other.err;
  // The whole text is compared, because a directory without an earlier key must not get the hint
  // about a leftover one that the next case expects.
  EXPECT_EQ(other.err, "username \"quinn\" is not available (taken)\n");
  std::string left = dir("left");
  auto kp = vrelid::GenerateKeypair();
  ASSERT_TRUE(kp.has_value());
  fs::create_directories(vrelconfig::WorktreeStateDir(left));
  ASSERT_TRUE(vrelid::writePrivateKey(vrelconfig::WorktreeSigningKeyPath(left), kp->private_key));
  auto taken = run(left, {"init", "--username", "quinn", "--alias", "dev"}, env);
  EXPECT_NE(taken.code, 0);
  EXPECT_NE(taken.err.find("username \"quinn\" is not available (taken) (the signing key of the "
                           "earlier run stays in " +
                           vrelconfig::WorktreeSigningKeyPath(left) +
                           "; run `vrel init --username <another name> --alias dev` to finish "
                           "with it)"),
            std::string::npos)
      << taken.err;
  auto renamed = run(left, {"init", "--username", "quinn2", "--alias", "dev", "--json"}, env);
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  // Compared with the DID of the generated pair instead of one read back from disk, which proves
  // that the planted key itself was used.
  EXPECT_EQ(didOfKeyFile(left), vrelid::ComputeDIDKey(kp->public_key));
}

// ---- reruns of finished setups ----

TEST_F(LifecycleE2ETest, ARerunOfAFinishedConnectOrInviteAcceptanceSaysItIsDone) {
  // A local invite, accepted, then the same command again.
  std::string alice = bind("alice");
  std::string token = okJSON(alice, {"team", "invite"})["token"];
  std::string carol = dir("carol");
  json joined = okJSON(carol, {"id", "team", "accept-invite", token, "--alias", "carol"});
  EXPECT_EQ(joined["status"], "accepted");
  // Uses run with an explicit --json, because the notice on stderr is checked along with the JSON
  // on stdout.
  auto again = run(carol, {"--json", "id", "team", "accept-invite", token, "--alias", "carol"});
  ASSERT_EQ(again.code, 0) << again.err;
  json done = json::parse(again.out, nullptr, false);
  EXPECT_EQ(done["status"], "already accepted") << again.out;
  EXPECT_EQ(done["team_id"], joined["team_id"]);
  EXPECT_NE(again.err.find("already joined team"), std::string::npos) << again.err;
  // Spent for anyone else.
  auto other = run(dir("dave"), {"id", "team", "accept-invite", token, "--alias", "dave"});
  // The invite is spent, so carol's second success rests on her existing membership and not on a
  // reusable token: the same token from a fresh directory fails.
  EXPECT_NE(other.code, 0);
  EXPECT_NE(other.err.find("invite not found"), std::string::npos) << other.err;

  // A hosted team: its invite accepted twice, and a bootstrap token connected twice.
  vrelid::HTTPRequest req;
  req.method = "POST";
  req.url = stack_->ServiceURL() + "/v1/admin/api-keys";
  req.headers.Add("Authorization", stack_->AdminAuthorization());
  req.body = R"({"username":"acme"})";
  req.headers.Add("Content-Type", "application/json");
  auto resp = vrelid::HTTPClient::API().Do(base::Context::Background(), req, 1 << 20);
  ASSERT_TRUE(resp.has_value() && resp->status == 200);
  std::string lead = dir("lead");
  // The admin call above created the account, and its API key reaches init through the
  // environment, which makes this a hosted team and not a local one.
  ok(lead, {"init", "--alias", "hanna", "--json"},
     {{"TELVO_API_KEY", json::parse(resp->body)["api_key"].get<std::string>()}});
  std::string hosted = okJSON(lead, {"team", "invite"})["token"];
  std::string late = dir("late");
  ok(late, {"id", "team", "accept-invite", hosted, "--alias", "late"});
  auto hosted_again =
      run(late, {"--json", "id", "team", "accept-invite", hosted, "--alias", "late"});
  ASSERT_EQ(hosted_again.code, 0) << hosted_again.err;
  EXPECT_EQ(json::parse(hosted_again.out, nullptr, false)["status"], "already accepted");

  req.url = stack_->ServiceURL() + "/v1/admin/bootstrap-tokens";

  req.headers.Add("Authorization", stack_->AdminAuthorization());
  // The token is tied to the same account and to the alias "boot", so connect needs no alias
  // argument.
  req.body = json{{"username", "acme"}, {"alias", "boot"}}.dump();
  resp = vrelid::HTTPClient::API().Do(base::Context::Background(), req, 1 << 20);
  ASSERT_TRUE(resp.has_value() && resp->status == 200);
  std::string boot_token = json::parse(resp->body)["token"];
  std::string boot = dir("boot");
  std::vector<std::string> connect{"--json",   "connect",    "--bootstrap-token",
                                   boot_token, "--mock-url", stack_->ServiceURL()};
  // okJSON is given its arguments without --json, so begin() + 1 drops the leading flag. The rerun
  // below passes the full list through run.
  json first = okJSON(boot, {connect.begin() + 1, connect.end()});
  EXPECT_EQ(first["status"], "connected");
  std::string did = didOfKeyFile(boot);
  auto reconnect = run(boot, connect);
  ASSERT_EQ(reconnect.code, 0) << reconnect.err;
  json second = json::parse(reconnect.out, nullptr, false);
  EXPECT_EQ(second["status"], "already connected") << reconnect.out;
  EXPECT_EQ(second["team_id"], first["team_id"]);
  EXPECT_EQ(second["alias"], first["alias"]);
  EXPECT_NE(reconnect.err.find("the bootstrap token was not used again"), std::string::npos)
      << reconnect.err;
  // A reconnect that made a new key would leave the directory unable to match its certificate, so
  // the key must be the same one.
  EXPECT_EQ(didOfKeyFile(boot), did);
}

// ---- renewals ----

// The owner renews a global member that never rotated: nothing is revoked, the member's
// certificate keeps working, and so it does when the owner runs the same command again. Once the
// member rotated with the team key elsewhere, the renewal revokes the certificates of the old
// key and says what the member must run.
TEST_F(LifecycleE2ETest, RenewingAMemberRevokesOnlyCertificatesOfKeysItNoLongerHolds) {
  std::string owner = bindGlobal(kDomain, "owner");
  std::string bob = bindGlobal(kDomain, "bob");
  // Kept from before any renewal, because the later checks look for this certificate by its id.
  auto first_cert = vrelconfig::LoadTeamCertificateForTeam(bob, kTeam);
  ASSERT_TRUE(first_cert.has_value());
  std::vector<std::string> add{"id",          "team",  "add-member", "--team",         "default",
                               "--namespace", kDomain, "--member",   "example.com/bob"};
  // The second round runs after the member is already known to be valid, so it shows that
  // repetition changes nothing either.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto added = run(owner, add);
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(added.err.find("Revoked"), std::string::npos) << added.err;
    EXPECT_NE(added.err.find("No certificate was issued or revoked: the member's valid "
                             "certificate " +
                             first_cert->certificate_id + " already names this key and alias"),
              std::string::npos)
        << added.err;
    // Sending mail proves from bob's side that his certificate is still accepted, beyond what the
    // owner's output claims.
    auto mail = run(bob, {"mail", "send", "--to", "owner", "--body", "still in"});
    EXPECT_EQ(mail.code, 0) << mail.err;
  }
  bool first_active = false;
  for (const auto& c : activeCertificates(kDomain, "default")) {
    // Matched by id and not by alias, since a replacement issued to bob would carry the same alias
    // and hide a revocation.
    first_active |= c.certificate_id == first_cert->certificate_id;
  }
  EXPECT_TRUE(first_active) << "the member's own certificate was revoked";

  // Bob rotates; the team key lives in the owner's HOME only.
  std::string old_did = didOfKeyFile(bob);
  testsupport::TempDir owner_home{"vrel-owner-home"};
  // rename does not create parent folders, so the target's .vrelid has to exist first.
  fs::create_directories(owner_home.path() + "/.vrelid");
  // Both members shared one HOME until now. With the team keys moved away, bob's rotation cannot
  // sign himself a new certificate, and only commands run with as_owner can.
  fs::rename(home_.path() + "/.vrelid/team-keys", owner_home.path() + "/.vrelid/team-keys");
  e2e::Env as_owner{{"HOME", owner_home.path()}};
  ASSERT_EQ(run(bob, {"id", "rotate-key"}).code, 0);
  // The same command that changed nothing before must act now, because bob's certificate names a
  // key he has given up.
  auto renewed = run(owner, add, as_owner);
  ASSERT_EQ(renewed.code, 0) << renewed.err;
  EXPECT_NE(renewed.err.find("Revoked the earlier certificate " + first_cert->certificate_id +
                             " of example.com/bob: it names the key " + old_did +
                             ", which the member no longer holds"),
            std::string::npos)
      << renewed.err;
  EXPECT_NE(renewed.err.find("The member must fetch the new certificate before its next call to "
                             "the team: in its directory, run `vrel id team fetch-cert"),
            std::string::npos)
      << renewed.err;
  // Every certificate still active under bob's alias must name the new key. One left from the old
  // key would fail here with its id.
  for (const auto& c : activeCertificates(kDomain, "default")) {
    if (c.alias == "bob") {
      EXPECT_EQ(c.member_did_key, didOfKeyFile(bob)) << c.certificate_id;
    }
  }
}

// ---- rotation and the worktree's run ----

TEST_F(LifecycleE2ETest, RotateKeyIsRefusedWhileARunHoldsTheWorktree) {
  std::string alice = bindGlobal(kDomain, "alice");
  std::string before = didOfKeyFile(alice);
  const char* path = std::getenv("PATH");
  std::string calls = work_.Join("calls.jsonl");
  std::string script = work_.Join("script.txt");
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the agent starts.
  std::ofstream(script) << "@hang\n";
  e2e::Env agent{
      {"PATH", std::string(VREL_FAKE_AGENTS_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
      {"FAKE_AGENT_STATE_DIR", work_.Join("fake-agents")},
      {"FAKE_AGENT_ARGS_FILE", calls},
      {"FAKE_AGENT_SCRIPT", script}};
  auto runner = start(alice, {"run", "claude", "--prompt", "work", "--max-runs", "1"}, agent);
  ASSERT_NE(runner, nullptr);
  // The run holds its lock before it starts the agent.
  ASSERT_TRUE(e2e::WaitUntil([&] { return !e2e::FileText(calls).empty(); }))
      << "the agent never started";

  // The agent's call file is no longer empty, so the run's lock is already held when the rotation
  // is tried.
  auto refused = run(alice, {"id", "rotate-key"});
  EXPECT_EQ(refused.code, 1) << refused.err;
  EXPECT_NE(
      refused.err.find("`vrel run` (pid " + std::to_string(runner->Pid()) + ") is running in " +
                       alice + "; stop it before rotating its signing key"),
      std::string::npos)
      << refused.err;
  EXPECT_EQ(didOfKeyFile(alice), before) << "nothing was rotated";

  // A hard kill gives the runner no chance to release anything itself, so the rotation below also
  // shows that a dead run does not block the worktree for good.
  runner->Signal(SIGKILL);
  ASSERT_TRUE(runner->Wait(deadline()).has_value());
  // The refusal may outlast the runner briefly, so the command is retried. The first exit code 0
  // ends the loop, and the key is therefore rotated once.
  ASSERT_TRUE(e2e::WaitUntil([&] {
    return run(alice, {"id", "rotate-key"}).code == 0;
  })) << "the rotation still refused after the run ended";
  EXPECT_NE(didOfKeyFile(alice), before);
}

// ---- removal ----

TEST_F(LifecycleE2ETest, ARemovedMembersEventStreamExitsNamingTheRevocation) {
  std::string alice = bind("alice");
  std::string team = vrelconfig::LoadTeamState(alice).value().active_team;
  std::string carol = dir("carol");
  ok(carol, {"team", "join", okJSON(alice, {"team", "invite"})["token"], "--alias", "carol"});
  ok(carol, {"init"});
  // The 300-second timeout is far longer than the 60-second waits below, so the stream ends
  // because of the removal and not because its own time ran out.
  auto stream = start(carol, {"events", "stream", "--json", "--timeout", "300"});
  ASSERT_NE(stream, nullptr);
  // The first line proves that the stream is open. Removing carol earlier could make the opening
  // itself fail, which is the separate case at the end of this test.
  auto connected = stream->ReadLine(deadline());
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();

  // The text after the colon is the team's domain: "default:example.com" would give
  // "example.com/carol".
  ok(alice, {"team", "remove-agent", team.substr(team.find(':') + 1) + "/carol"});
  // Returns once the child has closed its output and exited, so both the exit code and the full
  // stderr are available.
  auto ended = stream->ReadAll(deadline());
  ASSERT_TRUE(ended.has_value()) << ended.error().Message();
  EXPECT_EQ(base::ExitCode(ended->status), 1) << ended->err;
  EXPECT_NE(ended->err.find("the event stream ended: team certificate "), std::string::npos)
      << ended->err;
  EXPECT_NE(ended->err.find(" of " + team + " was revoked at "), std::string::npos) << ended->err;
  EXPECT_NE(ended->err.find("(carol was removed from the team)"), std::string::npos) << ended->err;

  // Opening it again is refused with the same reason.
  auto reopened = run(carol, {"events", "stream", "--timeout", "30"});
  EXPECT_EQ(reopened.code, 1);
  EXPECT_NE(reopened.err.find("(carol was removed from the team)"), std::string::npos)
      << reopened.err;
}

// ---- the encryption key of an interrupted rotation ----

TEST_F(LifecycleE2ETest, TheEncryptedSendAfterAnInterruptedRotationPublishesItsPendingKey) {
  std::string alice = bindGlobal(kDomain, "alice");
  std::string bob = bindGlobal(kDomain, "bob");
  std::string state_path = vrelconfig::WorktreeEncryptionStatePath(alice);
  // The variable makes the command kill itself at the named step, after the new encryption key is
  // stored and before it is published. A death by SIGKILL is reported as 128 + 9 = 137.
  auto killed = run(alice, {"id", "rotate-key"}, {{"VREL_TEST_ROTATE_KILL_AT", "e2ee-made"}});
  ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.err;
  auto pending = vrelconfig::LoadEncryptionKeyStateFrom(state_path);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  ASSERT_FALSE(pending->keys.empty());
  // The newest key is the last in the list. In this half-done state it is present while
  // active_key_id still names another key.
  std::string made = pending->keys.back().key_id;
  ASSERT_NE(pending->active_key_id, made) << "the rotation was to be killed before publishing";

  auto sent =
      run(alice, {"mail", "send", "--to", "bob", "--body", "sealed after rotation", "--e2ee"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  auto after = vrelconfig::LoadEncryptionKeyStateFrom(state_path);
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(after->active_key_id, made) << "the send made a key of its own";
  // An equal count rules out an extra key: if two were stored after the kill, a send that made its
  // own would leave three.
  EXPECT_EQ(after->keys.size(), pending->keys.size());

  // Bob encrypts to the published key, and alice opens it.
  ASSERT_EQ(run(bob, {"mail", "send", "--to", "alice", "--body", "sealed reply", "--e2ee"}).code,
            0);
  // The reply is readable only if the key bob found for alice is one whose private half she holds,
  // so this checks the publication end to end.
  EXPECT_NE(ok(alice, {"mail", "inbox"}).find("sealed reply"), std::string::npos);
  EXPECT_NE(ok(bob, {"mail", "inbox"}).find("sealed after rotation"), std::string::npos);
}

}  // namespace
}  // namespace vrel_lifecycle_resume_e2e
