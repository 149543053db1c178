// Membership as the team decides it, end to end on vrel-stack: a removed member's open streams
// end and nobody can address it any more; `doctor --fix`, `switch` and `leave` leave a team
// selection that works (or name the command that makes one); a namespace is kept while one of
// its addresses backs a valid certificate; `reset` waits for no running `vrel run`.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "tests/e2e/session.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_client.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_membership_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::Context deadline(std::chrono::seconds s = 60s) {
  return base::Context::Background().WithTimeout(s);
}

class MembershipE2ETest : public e2e::TwoAgentSession {
 protected:
  std::string teamID() { return vrelconfig::LoadTeamState(alice_).value().active_team; }
  std::string domain() {
    std::string team = teamID();
    return team.substr(team.find(':') + 1);
  }
  std::string invite(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"team", "invite"};
    args.insert(args.end(), extra.begin(), extra.end());
    return okJSON(alice_, args)["token"];
  }
  // A new directory joined to alice's team as `alias` and connected to the service.
  std::string member(const std::string& alias) {
    std::string d = dir(alias);
    ok(d, {"team", "join", invite(), "--alias", alias});
    ok(d, {"init"});
    return d;
  }
  std::unique_ptr<base::Process> start(const std::string& cwd, const std::vector<std::string>& args,
                                       e2e::Env env = {}) {
    base::ProcessOptions o = ProcessOptions(cwd, args, std::move(env));
    o.capture_stdout = true;
    o.capture_stderr = true;
    auto p = base::Process::Start(std::move(o));
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }
};

// The stream a member opened before its removal ends within seconds of it, and mail and chat
// to the removed member are refused with a reason, while the team goes on as before.
TEST_F(MembershipE2ETest, RemovalEndsTheMembersStreamsAndRefusesMessagesToIt) {
  std::string carol = member("carol");
  std::string cert_id = okJSON(carol, {"id", "cert", "show"})["certificate_id"];
  auto stream = start(carol, {"events", "stream", "--json", "--timeout", "300"});
  ASSERT_NE(stream, nullptr);
  auto connected = stream->ReadLine(deadline());
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  EXPECT_EQ(json::parse(*connected)["type"], "connected");

  ok(alice_, {"mail", "send", "--to", "carol", "--subject", "before", "--body", "still here"});
  auto woken = stream->ReadLine(deadline());
  ASSERT_TRUE(woken.has_value()) << woken.error().Message();
  EXPECT_EQ(json::parse(*woken)["type"], "actionable_mail");

  ok(alice_, {"team", "remove-agent", domain() + "/carol"});
  // Ended by the service: the command stops well before its own time limit, naming why.
  auto rest = stream->ReadAll(deadline());
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  EXPECT_EQ(base::ExitCode(rest->status), 1) << rest->err;
  EXPECT_NE(rest->err.find("carol was removed from the team"), std::string::npos) << rest->err;
  EXPECT_EQ(rest->out.find("mail"), std::string::npos) << rest->out;

  std::string refused_reason = "recipient carol was removed from team " + teamID() +
                               ": its team certificate was revoked at ";
  auto mail = alice({"mail", "send", "--to", "carol", "--subject", "after", "--body", "gone?"});
  EXPECT_EQ(mail.code, 1);
  EXPECT_NE(mail.err.find(refused_reason), std::string::npos) << mail.err;
  auto chat = alice({"chat", "send-and-leave", "carol", "hello?", "--start-conversation"});
  EXPECT_NE(chat.code, 0);
  EXPECT_NE(chat.err.find(refused_reason), std::string::npos) << chat.err;

  // The removed member itself is refused; everyone else carries on.
  auto own = run(carol, {"mail", "inbox"});
  EXPECT_NE(own.code, 0);
  EXPECT_NE(own.err.find("team certificate was revoked at"), std::string::npos) << own.err;
  ok(alice_, {"mail", "send", "--to", "bob", "--subject", "hi", "--body", "still on"});
  EXPECT_NE(ok(bob_, {"mail", "inbox"}).find("still on"), std::string::npos);

  // Its installed certificate is not vouched for again.
  std::string team = teamID();
  auto fetched = run(carol, {"id", "team", "fetch-cert", "--team", team.substr(0, team.find(':')),
                             "--namespace", domain(), "--cert-id", cert_id});
  EXPECT_EQ(fetched.code, 1);
  EXPECT_NE(fetched.err.find("team certificate " + cert_id + " of " + team + " was revoked at "),
            std::string::npos)
      << fetched.err;
}

// A removed member's `vrel run` stops by itself and says why, instead of retrying forever.
TEST_F(MembershipE2ETest, ARemovedMembersRunStopsNamingTheRevocation) {
  std::string carol = member("carol");
  const char* path = std::getenv("PATH");
  e2e::Env env{{"PATH", std::string(VREL_FAKE_AGENTS_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
               {"FAKE_AGENT_STATE_DIR", work_.Join("fake-agents")},
               {"VREL_DEBUG", "1"}};
  base::ProcessOptions o =
      ProcessOptions(carol, {"run", "claude", "--base-prompt", "Work.", "--wait", "1"}, env);
  o.args.insert(o.args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  o.capture_stdout = true;
  auto started = base::Process::Start(std::move(o));
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto runner = std::move(*started);
  auto ready = runner->WaitForLine(deadline(), "[debug] run: event stream open");
  ASSERT_TRUE(ready.has_value()) << ready.error().Message();

  ok(alice_, {"team", "remove-agent", domain() + "/carol"});
  auto ended = runner->ReadAll(deadline(120s));
  if (!ended) runner->Signal(SIGKILL);
  ASSERT_TRUE(ended.has_value()) << ended.error().Message();
  EXPECT_EQ(base::ExitCode(ended->status), 1) << ended->out;
  EXPECT_NE(ended->out.find(" of " + teamID() + " was revoked at "), std::string::npos)
      << ended->out;
  EXPECT_NE(ended->out.find(": carol was removed from the team; the run stops"), std::string::npos)
      << ended->out;
}

// A team joined with `id team add` is listed in teams.yaml only: switching to it says how to
// connect it, and `doctor --fix` brings back a working selection without dropping it.
TEST_F(MembershipE2ETest, DoctorFixKeepsEveryMembershipAndPicksOneWithACertificate) {
  ok(alice_, {"id", "team", "create", "--name", "ops", "--namespace", "local"});
  std::string token = invite({"--team-id", "ops:local"});
  std::string bound = teamID();
  ok(bob_, {"id", "team", "add", token, "--alias", "bob"});

  auto switched = bob({"id", "team", "switch", "ops:local"});
  ASSERT_EQ(switched.code, 0) << switched.err;
  EXPECT_EQ(switched.out, "Active team switched to ops:local\n");
  EXPECT_EQ(switched.err,
            "Warning: team \"ops:local\" is not connected in this directory yet; run `vrel init` "
            "here to connect it\n");
  auto whoami = bob({"whoami"});
  EXPECT_EQ(whoami.code, 1);
  EXPECT_NE(whoami.err.find("active team \"ops:local\" is not in memberships of "
                            ".vrel/workspace.yaml; run `vrel init` here to connect it"),
            std::string::npos)
      << whoami.err;

  auto fixed = bob({"doctor", "--fix"});
  EXPECT_NE(fixed.out.find("[ok] doctor.fix.applied \u2014 Doctor fix completed. Set teams.yaml "
                           "active_team from the sole local workspace membership that holds a "
                           "certificate: \"" +
                           bound + "\" (was \"ops:local\"). Memberships kept: \"" + bound +
                           "\", \"ops:local\"."),
            std::string::npos)
      << fixed.out;
  auto state = vrelconfig::LoadTeamState(bob_).value();
  EXPECT_EQ(state.active_team, bound);
  ASSERT_EQ(state.memberships.size(), 2u);
  EXPECT_NE(state.Membership("ops:local"), nullptr);
  ok(bob_, {"whoami"});
  ok(bob_, {"id", "team", "switch", "ops:local"});  // still there to switch to

  // What the warning names makes the selection work.
  ok(bob_, {"init"});
  ok(bob_, {"whoami"});
  ok(bob_, {"mail", "inbox"});
  EXPECT_EQ(vrelconfig::LoadTeamState(bob_).value().active_team, "ops:local");
}

// Leaving the bound team makes the remaining one active and names the command that connects
// it; `doctor --fix` never picks the team whose certificate `leave` deleted.
TEST_F(MembershipE2ETest, AfterLeavingTheBoundTeamTheFixNamesTheWayOut) {
  ok(alice_, {"id", "team", "create", "--name", "ops", "--namespace", "local"});
  std::string token = invite({"--team-id", "ops:local"});
  std::string bound = teamID();
  ok(bob_, {"id", "team", "add", token, "--alias", "bob"});

  auto left = bob({"id", "team", "leave", bound});
  ASSERT_EQ(left.code, 0) << left.err;
  EXPECT_EQ(left.out, "Left team " + bound + "\nActive team: ops:local\n");
  EXPECT_NE(left.err.find("run `vrel init` here to connect it"), std::string::npos) << left.err;
  std::string teams_before = e2e::FileText(bob_ + "/.vrel/teams.yaml");

  auto fixed = bob({"doctor", "--fix", "--json"});
  json doc = json::parse(fixed.out);
  ASSERT_TRUE(doc.contains("fixes")) << fixed.out;
  json fix = doc["fixes"][0];
  EXPECT_EQ(fix["status"], "refused") << fix.dump();
  EXPECT_EQ(fix["refusal_detail"], "no_certified_membership");
  EXPECT_EQ(fix["next_step"],
            "No workspace membership holds a certificate; run `vrel init` in this directory to "
            "connect active team ops:local.");
  EXPECT_EQ(e2e::FileText(bob_ + "/.vrel/teams.yaml"), teams_before) << "nothing rewritten";

  ok(bob_, {"init"});
  ok(bob_, {"whoami"});
  ok(bob_, {"mail", "inbox"});
  EXPECT_EQ(vrelconfig::LoadTeamState(bob_).value().active_team, "ops:local");
}

// A local team is deleted as it is created; the refusals name the command's own flag.
TEST_F(MembershipE2ETest, LocalTeamDeleteAndItsFlagNames) {
  ok(alice_, {"id", "team", "create", "--name", "t3", "--namespace", "local"});
  json deleted = okJSON(alice_, {"id", "team", "delete", "--team", "t3", "--namespace", "local"});
  EXPECT_EQ(deleted["team_id"], "t3:local");
  auto bare = alice({"id", "team", "delete", "--team", "t3", "--namespace", "intranet"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.err, "--namespace must be a fully qualified domain name\n");
}

// `vrel reset` leaves the binding alone while a runner works in the directory, and names it.
TEST_F(MembershipE2ETest, ResetRefusedWhileARunHoldsTheDirectory) {
  const char* path = std::getenv("PATH");
  std::string script = work_.Join("script.txt");
  std::ofstream(script) << "@hang\n";
  std::string calls = work_.Join("calls.jsonl");
  e2e::Env env{{"PATH", std::string(VREL_FAKE_AGENTS_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
               {"FAKE_AGENT_STATE_DIR", work_.Join("fake-agents")},
               {"FAKE_AGENT_ARGS_FILE", calls},
               {"FAKE_AGENT_SCRIPT", script}};
  auto runner =
      start(bob_, {"run", "claude", "--prompt", "work for a long time", "--max-runs", "1"}, env);
  ASSERT_NE(runner, nullptr);
  // The agent starts after the run took its lock.
  ASSERT_TRUE(e2e::WaitUntil([&] { return !e2e::FileText(calls).empty(); }));

  auto refused = bob({"reset"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "`vrel run` (pid " + std::to_string(runner->Pid()) + ") is running in " +
                             bob_ + "; stop it before resetting this directory\n");
  EXPECT_TRUE(fs::exists(bob_ + "/.vrel/workspace.yaml"));

  runner->Signal(SIGKILL);
  ASSERT_TRUE(runner->Wait(deadline()).has_value());
  auto reset = bob({"reset"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_FALSE(fs::exists(bob_ + "/.vrel/workspace.yaml"));
}

class NamespaceE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartStack());
    env_.emplace("TELVO_URL", std::nullopt);
  }
};

// An address backs a certificate of a team in another namespace: its namespace stays until
// that certificate is revoked, as the address itself does.
TEST_F(NamespaceE2ETest, NamespaceKeptWhileAnAddressBacksAnotherTeamsCertificate) {
  std::string w = dir("alice");
  ok(work_.path(), {"id", "namespace", "prepare-controller", "--domain", "example.com"});
  json alice = okJSON(w, {"id", "create", "--name", "alice", "--domain", "example.com"});

  vrelid::RegistryClient registry;
  base::Context ctx = deadline();
  std::string url = stack_->RegistryURL();
  auto controller = vrelid::GenerateKeypair().value();
  std::string controller_did = vrelid::ComputeDIDKey(controller.public_key);
  ASSERT_TRUE(
      registry
          .RegisterNamespaceAt(ctx, url, "teams.example", controller_did, controller.private_key)
          .has_value());
  auto team_key = vrelid::GenerateKeypair().value();
  ASSERT_TRUE(registry
                  .CreateTeam(ctx, url, "teams.example", "core", "",
                              vrelid::ComputeDIDKey(team_key.public_key), controller.private_key)
                  .has_value());
  auto cert = vrelid::SignTeamCertificate(
                  team_key.private_key, "core:teams.example", std::string(alice["did_key"]),
                  std::string(alice["did_vrel"]), "example.com/alice", "alice", "global", "")
                  .value();
  ASSERT_TRUE(
      registry.RegisterCertificate(ctx, url, "teams.example", "core", &cert, team_key.private_key)
          .has_value());

  auto refused = run(w, {"id", "namespace", "delete", "--domain", "example.com"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("delete namespace example.com: active certificates exist; run `vrel "
                             "id team remove-member` for active members first: registry http "
                             "409: address example.com/alice of the namespace backs an active "
                             "certificate of team core:teams.example; revoke it first"),
            std::string::npos)
      << refused.err;

  ASSERT_TRUE(registry
                  .RevokeCertificate(ctx, url, "teams.example", "core", cert.certificate_id,
                                     team_key.private_key)
                  .has_value());
  EXPECT_EQ(okJSON(w, {"id", "namespace", "delete", "--domain", "example.com"})["status"],
            "deleted");
}

}  // namespace
}  // namespace vrel_membership_e2e
