// Reruns of `vrel agents add` after a kill, on vrel-stack with real git: each leftover a kill can
// leave at one of add's steps (before the key, between the key and the binding, inside an atomic
// write, before a global add's pending state was renamed into place) is set up as that kill
// leaves it, and the plain rerun completes and prints the alias the service assigned.
#include <gtest/gtest.h>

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
         std::ofstream(home + "/.tmp.4242.AGENTS.md") << "# half";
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
         std::ofstream(home + "/.vrel/team-certs/.tmp.4242.cert.pem") << "-----BEGIN";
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
      EXPECT_FALSE(e.path().filename().string().starts_with(".tmp.")) << e.path();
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
  std::ofstream(home + "/.vrel/.tmp.4242.agents-add-global-pending.yaml")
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
