// Reruns of `vrel agents add` after a kill, on vrel-stack with real git: each leftover a kill can
// leave at one of add's steps (before the key, between the key and the binding, inside an atomic
// write, before a global add's pending state was renamed into place) is set up as that kill
// leaves it, and the plain rerun completes and prints the alias the service assigned.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/json.h"
#include "base/process.h"
#include "tests/e2e/session.h"
#include "vrelid/crypto/keys.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_agents_resume_e2e {
namespace {

using json = nlohmann::json;
using e2e::VrelRun;

// The process id in the temporaries a killed writer left: above any id a process can have, so
// no running process owns them.
const std::string kGone = "999999999";
namespace fs = std::filesystem;

class VrelAgentsResumeE2ETest : public e2e::TwoAgentSession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(e2e::TwoAgentSession::SetUp());
    repo_ = dir("repo");
    ASSERT_NE(git(repo_, {"init", "-q"}), "failed");
    ASSERT_NE(git(repo_, {"commit", "-q", "--allow-empty", "-m", "init"}), "failed");
    tpl_ = dir("tpl");
    work_.Write("tpl/team.yaml",
                "name: Demo\nroles:\n  dev:\n    file: roles/dev.md\n"
                "agents:\n  coder:\n    role_name: dev\n");
    work_.Write("tpl/roles/dev.md", "# Dev\n");
    work_.Write("tpl/home/coder/AGENTS.md", "# coder\n");
  }

  void bootstrap(std::vector<std::string> extra) {
    std::vector<std::string> args{"agents", "bootstrap", tpl_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(repo_, args);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // A signing key as add writes it (0600), at `path`.
  static void writeKey(const std::string& path) {
    auto kp = vrelid::GenerateKeypair();
    ASSERT_TRUE(kp.has_value());
    ASSERT_TRUE(vrelid::writePrivateKey(path, kp->private_key).has_value());
  }

  void expectFinished(const std::string& resp, const std::string& role, const e2e::VrelRun& r);

  std::string repo_, tpl_;
};

TEST_F(VrelAgentsResumeE2ETest, ALocalAddRerunAfterAKillAtEveryStepCompletes) {
  bootstrap({"--invite-token", okJSON(alice_, {"team", "invite"})["token"]});
  const std::string homes = repo_ + "/agents/home";
  struct Case {
    const char* name;
    // What the kill left in the agent's home.
    std::function<void(const std::string& home)> leave;
    bool key_set_aside;
  } cases[] = {
      {"home made, nothing in it", [](const std::string& home) { fs::create_directories(home); },
       false},
      {"inside the write of AGENTS.md",
       [](const std::string& home) {
         fs::create_directories(home);
         std::ofstream(home + "/.vrel-tmp." + kGone + ".Ab12Cd34Ef56") << "# half";
       },
       false},
      {"AGENTS.md written, before the key",
       [](const std::string& home) {
         fs::create_directories(home);
         std::ofstream(home + "/AGENTS.md") << "# Ops\n";
       },
       false},
      {"key written, before the certificate",
       [](const std::string& home) {
         fs::create_directories(home + "/.vrel/team-certs");
         writeKey(home + "/.vrel/signing.key");
       },
       true},
      {"key written, inside the certificate's write",
       [](const std::string& home) {
         fs::create_directories(home + "/.vrel/team-certs");
         std::ofstream(home + "/AGENTS.md") << "# Ops\n";
         writeKey(home + "/.vrel/signing.key");
         std::ofstream(home + "/.vrel/team-certs/.vrel-tmp." + kGone + ".Cd34Ef56Gh78")
             << "-----BEGIN";
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string resp = "ops" + std::to_string(++n);
    const std::string home = homes + "/" + resp;
    c.leave(home);
    auto r = run(repo_, {"agents", "add", resp, "--role", "dev"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto who = run(home, {"whoami", "--json"});
    ASSERT_EQ(who.code, 0) << who.err;
    const std::string alias = json::parse(who.out)["alias"];
    // The alias shown is the one the service gave.
    EXPECT_NE(r.out.find("- " + resp + ": scope=local alias=" + alias + " "), std::string::npos)
        << r.out;
    EXPECT_NE(e2e::FileText(repo_ + "/agents/team.yaml").find("  " + resp + ":\n"),
              std::string::npos);
    if (!c.key_set_aside) {
      EXPECT_EQ(r.err.find("moved it to "), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("Warning: an interrupted `vrel agents add " + resp +
                           "` left identity state that binds nothing in " + home +
                           "; moved it to " + home_.Join(".vrelid/agents-remove-backups/")),
                std::string::npos)
          << r.err;
    }
    for (const auto& e : fs::directory_iterator(home)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".vrel-tmp.")) << e.path();
    }
  }

  // Killed after the invite was redeemed (key and certificate written) and before the
  // membership was connected and bound: made from a finished add by taking back what came after.
  const std::string yaml = e2e::FileText(repo_ + "/agents/team.yaml");
  const std::string home = homes + "/opsc";
  auto full = run(repo_, {"agents", "add", "opsc", "--role", "dev"});
  ASSERT_EQ(full.code, 0) << full.err;
  const std::string alias = json::parse(run(home, {"whoami", "--json"}).out)["alias"];
  work_.Write("repo/agents/team.yaml", yaml);
  for (const char* name : {"workspace.yaml", "teams.yaml", "context", "identity.yaml"}) {
    fs::remove(home + "/.vrel/" + name);
  }
  auto r = run(repo_, {"agents", "add", "opsc", "--role", "dev"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto who = run(home, {"whoami", "--json"});
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(json::parse(who.out)["alias"], alias) << "the redeemed membership is the one kept";
  EXPECT_NE(r.out.find("- opsc: scope=local alias=" + alias + " "), std::string::npos) << r.out;
  EXPECT_NE(e2e::FileText(repo_ + "/agents/team.yaml").find("  opsc:\n"), std::string::npos);
}

// What a finished add must leave, whatever runs came before it: the agent's identity with the
// alias the service gave, its home, role file and team.yaml entry, no temporaries in its home
// and no invite left to redeem.
void VrelAgentsResumeE2ETest::expectFinished(const std::string& resp, const std::string& role,
                                             const VrelRun& r) {
  const std::string home = repo_ + "/agents/home/" + resp;
  auto who = run(home, {"whoami", "--json"});
  ASSERT_EQ(who.code, 0) << who.err;
  const std::string alias = json::parse(who.out)["alias"];
  EXPECT_NE(r.out.find("- " + resp + ": scope="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" alias=" + alias + " "), std::string::npos) << r.out;
  EXPECT_NE(e2e::FileText(repo_ + "/agents/team.yaml").find("  " + resp + ":\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(repo_ + "/agents/roles/" + role + ".md"));
  EXPECT_TRUE(fs::exists(home + "/AGENTS.md"));
  for (const std::string& d :
       {home, home + "/.vrel", home + "/.vrel/team-certs", home + "/.vrel/encryption-keys"}) {
    if (!fs::exists(d)) continue;
    for (const auto& e : fs::directory_iterator(d)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".vrel-tmp.")) << e.path();
    }
  }
  const std::string invites = home_.Join(".config/vrel/team-invites");
  if (fs::exists(invites)) {
    for (const auto& e : fs::directory_iterator(invites)) {
      EXPECT_FALSE(e.path().extension() == ".json" || e.path().extension() == ".redeeming")
          << "an invite was left to redeem: " << e.path();
    }
  }
}

// The real command stopped right before each step (each file it replaces, each claim), as a
// kill would stop it; the plain rerun finishes that agent, and the next add works. The loop ends
// at the first step the add no longer reaches.
TEST_F(VrelAgentsResumeE2ETest, ALocalAddKilledAtEachStepIsFinishedByItsRerun) {
  bootstrap({"--invite-token", okJSON(alice_, {"team", "invite"})["token"]});
  std::string steps;
  int step = 1;
  for (;; ++step) {
    const std::string resp = "ops" + std::to_string(step);
    auto killed =
        run(repo_, {"agents", "add", resp}, {{"VREL_TEST_KILL_AT_STEP", std::to_string(step)}});
    if (killed.code == 0) break;
    ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.err;
    const std::string at = killed.err.substr(killed.err.rfind("killed at step "));
    steps += at;
    SCOPED_TRACE(at);
    // The layout stays readable for every agents command.
    auto plan = run(repo_, {"agents", "plan", "--json"});
    EXPECT_EQ(plan.code, 0) << plan.err;
    auto rerun = run(repo_, {"agents", "add", resp});
    ASSERT_EQ(rerun.code, 0) << rerun.err;
    ASSERT_NO_FATAL_FAILURE(expectFinished(resp, resp, rerun));
    // A run after the add finished names what is there.
    auto again = run(repo_, {"agents", "add", resp});
    EXPECT_EQ(again.code, 2);
    EXPECT_NE(again.err.find("already contains responsibility \"" + resp + "\" (alias "),
              std::string::npos)
        << again.err;
    // And the team takes the next agent.
    auto next = run(repo_, {"agents", "add", resp + "b", "--role", "dev"});
    ASSERT_EQ(next.code, 0) << next.err;
    ASSERT_NO_FATAL_FAILURE(expectFinished(resp + "b", "dev", next));
  }
  // Among them the steps that matter most: the invite's claim, the certificate of the member
  // the registry already holds, the membership, the role file and team.yaml.
  for (const std::string& file :
       {std::string("claim invite "), std::string("/.vrel/team-certs/"),
        std::string("/.vrel/teams.yaml"), std::string("/agents/roles/ops"),
        std::string("/agents/team.yaml")}) {
    EXPECT_NE(steps.find(file), std::string::npos) << file << " in:\n" << steps;
  }
}

// The same for a global agent: its address claimed at the registry, its certificate, its
// membership and the layout files, each step stopped once; the plain rerun finishes it.
TEST_F(VrelAgentsResumeE2ETest, AGlobalAddKilledAtEachStepIsFinishedByItsRerun) {
  auto kp = vrelid::GenerateKeypair();
  ASSERT_TRUE(kp.has_value());
  ASSERT_TRUE(
      vrelid::writePrivateKey(home_.Join(".vrelid/controllers/agents.example.key"), kp->private_key)
          .has_value());
  bootstrap(
      {"--namespace", "agents.example", "--team", "core", "--telvo-url", stack_->ServiceURL()});
  auto add = [&](const std::string& resp, e2e::Env env) {
    return run(repo_,
               {"agents", "add", resp, "--global", "--namespace", "agents.example", "--team",
                "core", "--telvo-url", stack_->ServiceURL()},
               std::move(env));
  };
  std::string steps;
  int step = 1;
  for (;; ++step) {
    // Formatted, not `"x" + std::to_string(...)`: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
    const std::string resp = fmt::format("g{}", step);
    auto killed = add(resp, {{"VREL_TEST_KILL_AT_STEP", std::to_string(step)}});
    if (killed.code == 0) break;
    ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.err;
    const std::string at = killed.err.substr(killed.err.rfind("killed at step "));
    steps += at;
    SCOPED_TRACE(at);
    auto plan = run(repo_, {"agents", "plan", "--json"});
    EXPECT_EQ(plan.code, 0) << plan.err;
    auto rerun = add(resp, {});
    ASSERT_EQ(rerun.code, 0) << rerun.err;
    ASSERT_NO_FATAL_FAILURE(expectFinished(resp, resp, rerun));
    auto who = run(repo_ + "/agents/home/" + resp, {"whoami", "--json"});
    EXPECT_EQ(json::parse(who.out)["address"], "agents.example/tester-" + resp);
    EXPECT_FALSE(
        fs::exists(repo_ + "/agents/home/" + resp + "/.vrel/agents-add-global-pending.yaml"));
    auto next = add(resp + "b", {});
    ASSERT_EQ(next.code, 0) << next.err;
    ASSERT_NO_FATAL_FAILURE(expectFinished(resp + "b", resp + "b", next));
  }
  for (const std::string& file :
       {std::string("/.vrel/agents-add-global-pending.yaml"), std::string("/.vrel/team-certs/"),
        std::string("/agents/roles/g"), std::string("/agents/team.yaml")}) {
    EXPECT_NE(steps.find(file), std::string::npos) << file << " in:\n" << steps;
  }
}

// A folder of the user's where the new agent's home would go is refused, and nothing in it is
// touched, not even files named like the temporaries of a killed write.
TEST_F(VrelAgentsResumeE2ETest, AFolderOfTheUsersIsRefusedAndLeftAsItWas) {
  bootstrap({"--invite-token", okJSON(alice_, {"team", "invite"})["token"]});
  const std::string home = repo_ + "/agents/home/ops";
  fs::create_directories(home + "/.vrel");
  const std::vector<std::string> files{home + "/notes.md", home + "/.tmp." + kGone + ".draft",
                                       home + "/.vrel/.tmp." + kGone + ".key"};
  for (const auto& f : files) std::ofstream(f) << "mine";
  auto r = run(repo_, {"agents", "add", "ops", "--role", "dev"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("agent home " + home + " already exists"), std::string::npos) << r.err;
  for (const auto& f : files) EXPECT_EQ(e2e::FileText(f), "mine") << f;
}

TEST_F(VrelAgentsResumeE2ETest, AGlobalAddRerunAfterAKillBeforeItsPendingStateCompletes) {
  auto kp = vrelid::GenerateKeypair();
  ASSERT_TRUE(kp.has_value());
  ASSERT_TRUE(
      vrelid::writePrivateKey(home_.Join(".vrelid/controllers/agents.example.key"), kp->private_key)
          .has_value());
  bootstrap(
      {"--namespace", "agents.example", "--team", "core", "--telvo-url", stack_->ServiceURL()});
  // Killed after the key and inside the pending state's write: nothing reached the registry.
  const std::string home = repo_ + "/agents/home/ops";
  fs::create_directories(home + "/.vrel");
  writeKey(home + "/.vrel/signing.key");
  std::ofstream(home + "/.vrel/.vrel-tmp." + kGone + ".Ef56Gh78Ij90")
      << "responsibility: ops\nrole_name: ops\n";
  auto r = run(repo_, {"agents", "add", "ops", "--global", "--namespace", "agents.example",
                       "--team", "core", "--telvo-url", stack_->ServiceURL()});
  ASSERT_EQ(r.code, 0) << r.err;
  auto who = run(home, {"whoami", "--json"});
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(json::parse(who.out)["address"], "agents.example/tester-ops");
  EXPECT_FALSE(fs::exists(home + "/.vrel/agents-add-global-pending.yaml"));
}

}  // namespace
}  // namespace vrel_agents_resume_e2e
