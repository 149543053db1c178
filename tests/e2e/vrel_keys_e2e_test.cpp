// Keys end to end: a worktree after its signing key rotated, invite redemption against a
// registry that never answers, retries after a refusal that wrote nothing, and controller keys
// created by several runs at once under one HOME.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "tests/support/recording_server.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/team_certs.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"
#include "vrelid/registry/registry_client.h"

namespace vrel_keys_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Drives `vrel` as child processes through key rotation, invite redemption, refused connects and
// simultaneous runs, then checks that the copies of a key still agree: the key file on disk, the
// worktree's identity and certificate, and what the registry holds. didOfKeyFile turns a key file
// into the DID used in those comparisons. StallingRegistry sits between the command and the
// stack's registry to hold writes back at a chosen moment, and runTogether starts several runs at
// once under one HOME. Each test starts the stack itself before it binds or creates anything.
std::string didOfKeyFile(const std::string& path) {
  auto key = vrelid::LoadSigningKey(path);
  // The DID is computed from the bytes after the first 32, so a loaded key shorter than that would
  // make substr throw. A key that cannot be loaded gives an empty string, which turns into a
  // failed comparison against a real DID.
  return key ? vrelid::ComputeDIDKey(key->substr(32)) : "";
}

// Sets only the environment and leaves StartStack to each test, so that a test can still change
// env_ before its first run, for example to put a proxy in front of the registry.
class VrelKeysE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
  }

  // The exit code check is non-fatal, so parsing goes on after a failed run. With exceptions
  // turned off, bad output gives a discarded value instead of a throw; a caller that then indexes
  // it gets a type error, which GoogleTest reports as a failure.
  json parsed(const e2e::VrelRun& r) {
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }

  // Reads the identity from disk on each call, so calls before and after a rotation give the old
  // and the new DID.
  std::string identityDID(const std::string& w) {
    return vrelconfig::LoadWorktreeIdentityFromDir(w).value().identity.did;
  }
};

// ---- a rotated signing key ----

// With the team key in this HOME, the rotation renews the worktree's certificate, and the
// worktree goes on sending and receiving mail.
TEST_F(VrelKeysE2ETest, RotateKeyRenewsTheCertificateAndTheWorktreeKeepsWorking) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::string alice = bindGlobal("example.com", "alice");
  std::string bob = bindGlobal("example.com", "bob");
  // Has to be read before the rotation, which replaces the identity this comes from.
  std::string old_did = identityDID(alice);

  auto rotated = run(alice, {"id", "rotate-key"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_NE(
      rotated.err.find("Renewed the certificate of team default:example.com for the new key."),
      std::string::npos)
      << rotated.err;
  std::string new_did = identityDID(alice);
  ASSERT_NE(new_did, old_did);
  auto cert = vrelconfig::LoadTeamCertificateForTeam(alice, "default:example.com");
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  // Only the key may change: the renewed certificate carries the new DID but keeps the address and
  // alias, so others still reach this worktree under the same name.
  EXPECT_EQ(cert->member_did_key, new_did);
  EXPECT_EQ(cert->member_address, "example.com/alice");
  EXPECT_EQ(cert->alias, "alice");

  auto whoami = run(alice, {"whoami"});
  EXPECT_EQ(whoami.code, 0) << whoami.err;
  auto sent =
      run(alice, {"mail", "send", "--to", "bob", "--subject", "after", "--body", "rotated"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  // The reply covers the other direction: bob addresses alice by alias, and that has to lead to
  // the member with the new key.
  auto reply = run(bob, {"mail", "send", "--to", "alice", "--subject", "back", "--body", "got it"});
  EXPECT_EQ(reply.code, 0) << reply.err;
  auto alice_inbox = run(alice, {"mail", "inbox"});
  EXPECT_EQ(alice_inbox.code, 0) << alice_inbox.err;
  EXPECT_NE(alice_inbox.out.find("got it"), std::string::npos) << alice_inbox.out;
  auto bob_inbox = run(bob, {"mail", "inbox"});
  EXPECT_EQ(bob_inbox.code, 0) << bob_inbox.err;
  EXPECT_NE(bob_inbox.out.find("rotated"), std::string::npos) << bob_inbox.out;

  // The previous certificate names a retired key: the registry no longer lists it as active.
  vrelid::RegistryClient registry;
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  auto active =
      registry.ListCertificates(ctx, stack_->RegistryURL(), "example.com", "default", true);
  ASSERT_TRUE(active.has_value()) << active.error().Message();
  for (const auto& c : *active) EXPECT_NE(c.member_did_key, old_did) << c.certificate_id;
}

// Without the team key the rotation says beforehand what renewing takes; afterwards the commands
// that need the certificate name those steps, and following them makes the worktree work again.
TEST_F(VrelKeysE2ETest, RotateKeyWithoutTheTeamKeyNamesTheRenewalSteps) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::string alice = bindGlobal("example.com", "alice");
  std::string team_key = home_.path() + "/.vrelid/team-keys/example.com/default.key";
  std::string aside = home_.path() + "/default.key.elsewhere";
  ASSERT_TRUE(fs::exists(team_key));
  // The key is moved within HOME, so the rename stays on one file system and the same file can be
  // put back later. The assertion above makes sure the path is right; otherwise the test would run
  // with the key still in place.
  fs::rename(team_key, aside);

  // One string is used for the warning and for the later refusals, so both must give the same
  // command, word for word.
  const std::string add_member =
      "vrel id team add-member --team default --namespace example.com --member "
      "example.com/alice";
  // The rotation itself succeeds with code 0; the missing team key only costs the certificate,
  // which is why the next commands fail and not this one.
  auto rotated = run(alice, {"id", "rotate-key"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_NE(rotated.err.find("Warning: the team key of default:example.com is not on this "
                             "machine, so its certificate cannot be renewed here"),
            std::string::npos)
      << rotated.err;
  EXPECT_NE(rotated.err.find(add_member), std::string::npos) << rotated.err;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"whoami"}, std::vector<std::string>{"mail", "inbox"}}) {
    auto r = run(alice, args);
    EXPECT_EQ(r.code, 1) << args[0];
    // The identity has already switched, so identityDID gives the replacement key. The message has
    // to name the rotation as the cause, and the check for "does not match" below rules out a bare
    // mismatch error.
    EXPECT_NE(r.err.find("which `vrel id rotate-key` replaced with " + identityDID(alice)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(add_member), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("does not match"), std::string::npos) << r.err;
  }

  // The steps, as the holder of the team key and then this worktree run them.
  fs::rename(aside, team_key);
  // The issued certificate's id is taken from the JSON output and handed to fetch-cert. The
  // worktree still holds the certificate for its old key, so the fetch is run with --force.
  json added = parsed(run(alice, {"--json", "id", "team", "add-member", "--team", "default",
                                  "--namespace", "example.com", "--member", "example.com/alice"}));
  auto fetched =
      run(alice, {"id", "team", "fetch-cert", "--namespace", "example.com", "--team", "default",
                  "--cert-id", std::string(added["certificate_id"]), "--force"});
  ASSERT_EQ(fetched.code, 0) << fetched.err;
  auto whoami = run(alice, {"whoami"});
  EXPECT_EQ(whoami.code, 0) << whoami.err;
  auto inbox = run(alice, {"mail", "inbox"});
  EXPECT_EQ(inbox.code, 0) << inbox.err;
}

// ---- invite redemption against a registry that never answers ----

// A registry in front of the stack's that can be told to accept writes and never answer them.
// Reads pass, so that the checks a redemption makes before it writes anything still answer.
class StallingRegistry {
 public:
  explicit StallingRegistry(std::string upstream) : upstream_(std::move(upstream)) {
    server_.Respond([this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock lives only in this inner block, so it is released before forward runs and a
        // slow upstream answer does not block Stall, StalledRequests or other requests.
        std::unique_lock lock(mu_);
        if (stalled_ && req.method != "GET") {
          // Counted before the wait, so a test can see that a request has arrived while it is
          // still being held.
          ++stalled_requests_;
          // The wait gives up the mutex while it sleeps, which lets Stall take it to end the
          // stall; the predicate sends a handler back to sleep if it wakes while the stall is
          // still on.
          cv_.wait(lock, [this] { return !stalled_; });
          // A held write is answered with 503 and never forwarded, even after the stall ends, so
          // the upstream registry never learns of it.
          res.status = 503;
          return;
        }
      }
      forward(req, res);
    });
  }
  // Runs before the members are destroyed, so handlers still waiting are let go before server_
  // shuts down; otherwise they would wait on a stall that nothing ends.
  ~StallingRegistry() { Stall(false); }

  std::string URL() const { return server_.URL(); }
  void Stall(bool on) {
    std::lock_guard lock(mu_);
    stalled_ = on;
    cv_.notify_all();
  }
  // The count only grows and is not reset when a stall ends, so a caller waiting for a new request
  // has to compare it with an earlier reading.
  int StalledRequests() {
    std::lock_guard lock(mu_);
    return stalled_requests_;
  }

 private:
  // Passes on status, body and content type, and no other response header. No answer from upstream
  // becomes 502, which keeps it apart from the 503 of a held write.
  void forward(const httplib::Request& req, httplib::Response& res) {
    auto got = testsupport::ForwardTo(upstream_, req);
    if (!got) {
      res.status = 502;
      return;
    }
    res.status = got->status;
    std::string type = got->headers.Get("Content-Type");
    res.set_content(got->body, type.empty() ? "application/json" : type);
  }

  std::string upstream_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  int stalled_requests_ = 0;
  // Declared last so that it is built after the mutex, the condition variable and the upstream
  // address its handler uses, and destroyed before them.
  testsupport::RecordingServer server_;
};

TEST_F(VrelKeysE2ETest, InviteStaysUsableAfterARegistryThatNeverAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  StallingRegistry registry(stack_->RegistryURL());
  // Set before alice is bound, so that her runs and the redemptions all reach the registry through
  // the proxy. Assignment replaces a value that is already there, which emplace would not.
  env_["VRELID_REGISTRY_URL"] = registry.URL();
  std::string alice = bind("alice");
  json invite = parsed(run(alice, {"--json", "team", "invite"}));
  std::string token = invite["token"];
  std::string invites = home_.path() + "/.config/vrel/team-invites";
  // Inviter and redeemer share one HOME here, so the test can follow the invite's record through
  // the redemption.
  std::string record = invites + "/" + std::string(invite["invite_id"]) + ".json";
  ASSERT_TRUE(fs::exists(record));

  // Each request may wait 2 s: the redemption's registration times out, and so does its undo,
  // which runs on a deadline of its own.
  registry.Stall(true);
  std::string ivan = dir("ivan");
  auto failed = run(ivan, {"id", "team", "accept-invite", token, "--alias", "ivan"},
                    {{"TELVO_HTTP_TIMEOUT", "2s"}});
  // Called only after the run has ended. The held requests now get their 503, but nobody is
  // waiting for them and nothing reaches the stack's registry.
  registry.Stall(false);
  EXPECT_EQ(failed.code, 1);
  // One held write for the registration and one for its undo make two; the check is a lower bound,
  // so further attempts do no harm.
  EXPECT_GE(registry.StalledRequests(), 2) << "the registration and its undo";
  EXPECT_NE(failed.err.find("may be registered and revoking it failed"), std::string::npos)
      << failed.err;
  EXPECT_NE(failed.err.find("the invite was kept: redeeming it again revokes that certificate "
                            "first"),
            std::string::npos)
      << failed.err;
  // Since the invite can be redeemed again, the message must neither send the user to remove the
  // member by hand nor call the invite spent.
  EXPECT_EQ(failed.err.find("remove-member"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.err.find("spent"), std::string::npos) << failed.err;
  EXPECT_TRUE(fs::exists(record));
  // ".redeeming" marks a record claimed by a run in progress. The failed run has to give the
  // record back its own name, or the token would find nothing next time.
  EXPECT_FALSE(fs::exists(record + ".redeeming"));

  // The registry answers again: the same invite joins.
  json joined =
      parsed(run(ivan, {"--json", "id", "team", "accept-invite", token, "--alias", "ivan"}));
  EXPECT_EQ(joined["alias"], "ivan");
  EXPECT_FALSE(fs::exists(record)) << "a redeemed invite is consumed";
  auto again = run(dir("jane"), {"id", "team", "accept-invite", token, "--alias", "jane"});
  EXPECT_EQ(again.code, 1);

  // Every redemption removed its lock file.
  for (const auto& e : fs::directory_iterator(invites)) {
    // extension() returns the part from the last dot, so a name such as "x.json.lock" is caught
    // while "x.json" passes.
    EXPECT_NE(e.path().extension(), ".lock") << e.path();
  }
}

// Ctrl-C while a redemption waits on the registry: its undo still runs, on its own deadline,
// and the invite is kept. A redemption killed outright leaves the claimed record; the next one
// puts it back. Either way the next redemption joins.
TEST_F(VrelKeysE2ETest, InterruptedRedemptionsLeaveTheInviteForTheNextOne) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  StallingRegistry registry(stack_->RegistryURL());
  env_["VRELID_REGISTRY_URL"] = registry.URL();
  std::string alice = bind("alice");
  struct Invite {
    std::string token, record;
  };
  auto newInvite = [&]() {
    json invite = parsed(run(alice, {"--json", "team", "invite"}));
    return Invite{invite["token"], home_.path() + "/.config/vrel/team-invites/" +
                                       std::string(invite["invite_id"]) + ".json"};
  };
  // Only builds the arguments, so the same list serves the runs that are interrupted and, with
  // --json put in front, the ones that must succeed.
  auto accept = [](const Invite& i, const std::string& alias) {
    return std::vector<std::string>{"id", "team", "accept-invite", i.token, "--alias", alias};
  };
  // Starts a redemption and waits until its registration is stuck at the registry.
  auto startStuck = [&](const Invite& i, const std::string& alias) {
    // Read before the child starts, so requests held for an earlier redemption are not taken for
    // this one's.
    int before = registry.StalledRequests();
    // The 2 s limit leaves a short window: the caller has to send its signal soon after this
    // returns, while the registration is still waiting and has not timed out by itself.
    base::ProcessOptions o =
        ProcessOptions(dir(alias), accept(i, alias), {{"TELVO_HTTP_TIMEOUT", "2s"}});
    o.capture_stderr = true;
    auto child = base::Process::Start(std::move(o));
    EXPECT_TRUE(child.has_value()) << child.error().Message();
    // A fatal assertion cannot be used in a lambda that returns a value, so a failed start gives a
    // null pointer and the caller asserts on that.
    if (!child) return std::unique_ptr<base::Process>();
    EXPECT_TRUE(e2e::WaitUntil([&] { return registry.StalledRequests() > before; }));
    EXPECT_TRUE(fs::exists(i.record + ".redeeming"));
    return std::move(*child);
  };
  // Builds a new context on each call, so each wait gets its own 60 s and does not share what an
  // earlier one left over.
  auto ctx = [] { return base::Context::Background().WithTimeout(std::chrono::seconds(60)); };
  // Both invites are made before the stall begins, so making them cannot be held up by it.
  Invite first = newInvite();
  Invite second = newInvite();

  registry.Stall(true);
  auto interrupted = startStuck(first, "ivan");
  ASSERT_TRUE(interrupted);
  interrupted->Signal(SIGINT);
  // Reads until the child has ended, so the undo has finished or timed out before its messages and
  // the record are checked.
  auto output = interrupted->ReadAll(ctx());
  ASSERT_TRUE(output.has_value()) << output.error().Message();
  EXPECT_NE(output->status, 0);
  EXPECT_NE(output->err.find("context canceled"), std::string::npos) << output->err;
  EXPECT_NE(output->err.find("the invite was kept: redeeming it again revokes that certificate "
                             "first"),
            std::string::npos)
      << output->err;
  EXPECT_EQ(output->err.find("spent"), std::string::npos) << output->err;
  EXPECT_TRUE(fs::exists(first.record));

  // The first child is gone by now, so the next rise in the count can only come from this
  // redemption.
  auto killed = startStuck(second, "jane");
  ASSERT_TRUE(killed);
  // SIGKILL cannot be caught, so no undo runs and the claimed record stays under its ".redeeming"
  // name for the next redemption to find.
  killed->Signal(SIGKILL);
  ASSERT_TRUE(killed->Wait(ctx()).has_value());
  EXPECT_TRUE(fs::exists(second.record + ".redeeming"));
  registry.Stall(false);

  for (const auto& [invite, alias] : {std::pair{first, "ivan"}, std::pair{second, "jane"}}) {
    std::vector<std::string> args = accept(invite, alias);
    args.insert(args.begin(), "--json");
    json joined = parsed(run(dir(alias), args));
    EXPECT_EQ(joined["alias"], alias);
    EXPECT_FALSE(fs::exists(invite.record));
    EXPECT_FALSE(fs::exists(invite.record + ".redeeming"));
  }
}

// ---- refusals that wrote nothing ----

TEST_F(VrelKeysE2ETest, ConnectRefusedLocallyLeavesNothingForTheRerun) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  // The dashboard's user, then a one-time token it mints.
  vrelid::HTTPRequest user;
  user.method = "POST";
  user.url = stack_->ServiceURL() + "/v1/admin/api-keys";
  user.headers.Add("Authorization", stack_->AdminAuthorization());
  user.body = R"({"username":"acme"})";
  user.headers.Add("Content-Type", "application/json");
  auto made = vrelid::HTTPClient::API().Do(base::Context::Background(), user, 1 << 20);
  // The token minted next is for this user, so the test stops here if the user could not be
  // created.
  ASSERT_TRUE(made.has_value() && made->status == 200);
  vrelid::HTTPRequest req;
  req.method = "POST";
  req.url = stack_->ServiceURL() + "/v1/admin/bootstrap-tokens";
  req.headers.Add("Authorization", stack_->AdminAuthorization());
  req.body = json{{"username", "acme"}, {"alias", "pub"}, {"lifetime", "persistent"}}.dump();
  auto resp = vrelid::HTTPClient::API().Do(base::Context::Background(), req, 1 << 20);
  ASSERT_TRUE(resp.has_value() && resp->status == 200) << (resp ? resp->body : "");
  json minted = json::parse(resp->body);
  std::string token = minted["token"];
  std::string address = minted["address"];
  std::string d = dir("conn");
  std::string key = d + "/.vrel/signing.key";
  e2e::Env no_key{{"TELVO_API_KEY", std::nullopt}};
  // All three connects use the same one-time token. The last one succeeds only if neither refusal
  // before it spent the token, so the order of bad runs first is what gives the test its meaning.
  std::vector<std::string> base{"connect", "--bootstrap-token", token, "--mock-url",
                                stack_->ServiceURL()};

  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  auto bad = run(d, with({"--address", "bad"}), no_key);
  EXPECT_EQ(bad.code, 2) << bad.err;
  EXPECT_FALSE(fs::exists(key));
  // A copy, so the unsupported registry applies to this run alone and the final connect uses the
  // unchanged environment.
  e2e::Env local = no_key;
  local["VRELID_REGISTRY_URL"] = "local";
  auto unsupported = run(d, with({"--address", address}), local);
  EXPECT_EQ(unsupported.code, 1);
  EXPECT_NE(unsupported.err.find("registry URL 'local' is not supported"), std::string::npos)
      << unsupported.err;
  EXPECT_FALSE(fs::exists(key));

  // Runs in the same directory as the two refusals, so anything they left behind would get in its
  // way.
  auto good = run(d, with({"--address", address, "--json"}), no_key);
  ASSERT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(json::parse(good.out)["address"], address);
  EXPECT_TRUE(fs::exists(key));
}

TEST_F(VrelKeysE2ETest, UnreachableRegistryKeepsNoPendingKey) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  env_.emplace("TELVO_URL", std::nullopt);
  std::string w = dir("k");
  auto refused = run(w, {"id", "create", "--name", "k", "--domain", "k.example.net", "--registry",
                         "http://127.0.0.1:1", "--skip-dns-verify"});
  EXPECT_EQ(refused.code, 2) << refused.err;
  EXPECT_NE(refused.err.find("no local .vrel identity was written"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(w + "/.vrel")) << "nothing was sent, so nothing is kept";

  // Same directory, name and domain as the refused run, but without the unreachable registry. The
  // status "created" shows that it started afresh and had no pending key to resume.
  json created = parsed(run(w, {"--json", "id", "create", "--name", "k", "--domain",
                                "k.example.net", "--skip-dns-verify"}));
  EXPECT_EQ(created["status"], "created");
  EXPECT_FALSE(fs::exists(w + "/.vrel/create-pending"));

  // The registry goes away: a rotation refused at the first request changes nothing.
  std::string did = identityDID(w);
  // Destroys the stack and leaves stack_ null, so nothing below may use it; the DID to compare
  // with was read beforehand.
  stack_.reset();
  auto rotate = run(w, {"id", "rotate-key"});
  EXPECT_EQ(rotate.code, 1);
  EXPECT_NE(rotate.err.find("(nothing was changed)"), std::string::npos) << rotate.err;
  EXPECT_EQ(rotate.err.find("may still switch"), std::string::npos) << rotate.err;
  std::error_code ec;
  // Either outcome is accepted, a pending folder that was never made or one that is empty;
  // is_empty is only reached when the folder exists.
  EXPECT_TRUE(!fs::exists(w + "/.vrel/rotation/pending") ||
              fs::is_empty(w + "/.vrel/rotation/pending", ec));
  EXPECT_EQ(identityDID(w), did);
  // The identity file and the key file are checked separately, because a rotation that stopped
  // halfway could change one and leave the other.
  EXPECT_EQ(didOfKeyFile(w + "/.vrel/signing.key"), did);
}

// ---- controller keys made by runs at once ----

// Runs `args` in each of `dirs` at the same time; returns the runs in order.
std::vector<e2e::VrelRun> runTogether(e2e::Session& s,
                                      const std::function<e2e::VrelRun(const std::string&)>& one,
                                      const std::vector<std::string>& dirs) {
  // Sized before the threads start, so each one writes to its own element and no lock is needed;
  // growing the vector meanwhile could move elements being written.
  std::vector<e2e::VrelRun> runs(dirs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < dirs.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the references stay
    // valid because all threads are joined before the function returns.
    threads.emplace_back([&, i] { runs[i] = one(dirs[i]); });
  }
  for (auto& t : threads) t.join();
  (void)s;
  return runs;
}

TEST_F(VrelKeysE2ETest, TeamsCreatedAtOnceKeepTheKeyTheRegistryHolds) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::string alice = bind("alice");
  vrelid::RegistryClient registry;
  for (const std::string team : {"team3", "team4", "team5", "team6"}) {
    auto runs = runTogether(
        *this,
        [&](const std::string& d) {
          // Four runs create the same team in the same directory, and all of them must exit with
          // 0, including those that find the team already made by another.
          return run(d, {"id", "team", "create", "--name", team, "--namespace", "local"});
        },
        {alice, alice, alice, alice});
    for (const auto& r : runs) EXPECT_EQ(r.code, 0) << r.err;
    std::string key = home_.path() + "/.vrelid/team-keys/local/" + team + ".key";
    ASSERT_TRUE(fs::exists(key)) << team;
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
    auto held = registry.GetTeam(ctx, stack_->RegistryURL(), "local", team);
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    // If two runs each made a key, the registry could keep one while the file held the other;
    // equal DIDs show that a single key won in both places.
    EXPECT_EQ(held->team_did_key, didOfKeyFile(key)) << team;
    // The key on disk signs for the team: an invite of it is redeemed.
    json invite = parsed(
        run(alice, {"--json", "id", "team", "invite", "--team", team, "--namespace", "local"}));
    auto joined = run(dir("m-" + team), {"id", "team", "accept-invite",
                                         std::string(invite["token"]), "--alias", "m"});
    EXPECT_EQ(joined.code, 0) << joined.err;
  }
}

TEST_F(VrelKeysE2ETest, FirstInitsAtOnceUnderOneHomeKeepTheKeysTheRegistryHolds) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::vector<std::string> dirs;
  for (int i = 0; i < 5; ++i) dirs.push_back(dir("a" + std::to_string(i)));
  auto runs = runTogether(
      *this,
      [&](const std::string& d) {
        // The alias is the last part of the path, so the directories made above join as a0 to a4
        // and no two runs ask for the same name.
        return run(d, {"init", "--alias", fs::path(d).filename().string(), "--json"});
      },
      dirs);
  for (const auto& r : runs) EXPECT_EQ(r.code, 0) << r.err;

  vrelid::RegistryClient registry;
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  auto ns = registry.GetNamespaceAt(ctx, stack_->RegistryURL(), "local");
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  // The five runs race to create the namespace's controller key as well as the team key, so each
  // file is compared with what the registry holds.
  EXPECT_EQ(ns->controller_did, didOfKeyFile(home_.path() + "/.vrelid/controllers/local.key"));
  auto team = registry.GetTeam(ctx, stack_->RegistryURL(), "local", "default");
  ASSERT_TRUE(team.has_value()) << team.error().Message();
  EXPECT_EQ(team->team_did_key,
            didOfKeyFile(home_.path() + "/.vrelid/team-keys/local/default.key"));
  // One more directory joins after the race, which needs the saved keys to work and not merely to
  // match.
  bind("late");
}

}  // namespace
}  // namespace vrel_keys_e2e
