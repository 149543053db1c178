// The global add's pending state across failures, with the registry claim and the certificate
// step replaced: an ambiguous claim failure keeps the key and the state, a definite refusal
// leaves nothing, and a rerun after the claim finishes even when the first run stopped before
// team.yaml was written.
#include "workspace/agent_add_global.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/cli_error.h"
#include "base/context.h"
#include "base/process.h"
#include "tests/support/recording_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/registry/registry_types.h"
#include "workspace/agent_add.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

// The tests compare snapshots taken with this before and after a run, so it returns the bytes
// unchanged. An unopenable file gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the add against a real git repository and a home directory, both temporary, with a local
// server in place of the network services. The tests swap single functions in the shared
// AgentsAddSteps, so the fixture saves the whole set before a test and puts it back after.
class AgentsAddGlobalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unless a test says otherwise, the server knows nothing: lookups get a 404.
    server_.RespondJSON(404, R"({"detail":"not found"})");
    base::ProcessOptions o;
    o.args = {"git", "-C", repo_.path(), "init", "-q"};
    o.capture_stderr = true;
    ASSERT_TRUE(base::RunProcess(base::Context::Background(), o).has_value());
    // The team starts with one role and one agent, so the names "ops" and "qa" that the tests add
    // are new to it.
    repo_.Write("agents/team.yaml",
                "name: Demo\nroles:\n  dev:\n    file: roles/dev.md\n"
                "agents:\n  coder:\n    role_name: dev\n");
    repo_.Write("agents/roles/dev.md", "# Dev\n");
    repo_.Write("agents/home/coder/AGENTS.md", "# coder\n");
    // The controller key is stored under the name of the namespace set in f_.ns below,
    // agents.example.
    auto kp = vrelid::GenerateKeypair();
    ASSERT_TRUE(kp.has_value());
    ASSERT_TRUE(vrelid::writePrivateKey(home_.Join(".vrelid/controllers/agents.example.key"),
                                        kp->private_key)
                    .has_value());
    // getcwd returns its buffer on success, so this equality checks that the call worked. The old
    // directory is needed in TearDown.
    ASSERT_EQ(::getcwd(cwd_, sizeof(cwd_)), cwd_);
    ASSERT_EQ(::chdir(repo_.path().c_str()), 0);
    // Taken before any test replaces a step, so that the copy holds the defaults.
    saved_ = AgentsAddStepsFor();
    f_.global = true;
    f_.ns = "agents.example";
    f_.team = "core";
    f_.telvo_url = server_.URL();
    f_.identity_prefix = "pat";
  }
  void TearDown() override {
    // The steps are shared by the whole process; a stub left in place would reach later tests and
    // refer to locals that are gone. The working directory is also restored here, before the
    // fixture's members and their temporary directories are destroyed.
    AgentsAddStepsFor() = saved_;
    (void)::chdir(cwd_);
  }

  // Drops the value of a successful add, as the tests look only at errors and at files.
  base::Result<void> add(const std::string& resp) {
    TRY(AddAgentToLayout(base::Context::Background(), f_, report_, resp));
    return {};
  }
  std::string home(const std::string& resp) { return repo_.Join("agents/home/" + resp); }

  testsupport::RecordingServer server_;
  testsupport::TempDir home_{"vrel-home"};
  testsupport::TempDir repo_{"vrel-repo"};
  // Members are initialised in the order of declaration, so the server and the directories must
  // stay above the variables that take their URL and path.
  testsupport::ScopedEnv env_home_{"HOME", home_.path()};
  testsupport::ScopedEnv env_xdg_{"XDG_CONFIG_HOME", std::nullopt};
  testsupport::ScopedEnv env_reg_{"VRELID_REGISTRY_URL", server_.URL()};
  testsupport::ScopedEnv env_key_{"TELVO_API_KEY", std::nullopt};
  CollectedReport report_;
  AgentsOptions f_;
  AgentsAddSteps saved_;
  char cwd_[4096] = {};
};

// Three runs of one command: the claim times out, then the claim works but the certificate fails,
// then only the certificate is tried again. The counter shows how often the registry was asked.
TEST_F(AgentsAddGlobalTest, AmbiguousClaimKeepsTheStateAndTheRerunFinishesTheLayout) {
  int claims = 0;
  AgentsAddStepsFor().claim_global_address = [&](const base::Context&, vrelid::RegistryClient&,
                                                 std::string_view,
                                                 const vrelid::AtomicAddressClaimParams& p)
      -> base::Result<vrelid::AtomicAddressClaimResult> {
    ++claims;
    EXPECT_EQ(p.domain, "agents.example");
    EXPECT_EQ(p.address_name, "pat-ops");
    // A timeout leaves the outcome open, since the registry may have handled the claim before the
    // reply was lost. Later calls succeed.
    if (claims == 1) return base::Fail(base::ErrDeadlineExceeded());
    return vrelid::AtomicAddressClaimResult{};
  };
  std::string team_yaml = readFile(repo_.Join("agents/team.yaml"));
  auto first = add("ops");
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().Message().find("claim global address agents.example/pat-ops at VRELID: "
                                         "context deadline exceeded\n\nThe claim may have reached "
                                         "VRELID. Retry with:\n  vrel agents add --global ops"),
            std::string::npos)
      << first.error().Message();
  std::string pending = AgentsAddGlobalPendingPath(home("ops"));
  EXPECT_TRUE(fs::exists(pending)) << "the state of a claim that may have landed is kept";
  EXPECT_TRUE(fs::exists(home("ops") + "/.vrel/signing.key"));
  // The layout is not changed while the claim is unsettled; team.yaml still has its first text.
  EXPECT_EQ(readFile(repo_.Join("agents/team.yaml")), team_yaml);
  std::string key = readFile(home("ops") + "/.vrel/signing.key");

  // The rerun claims with the same key; a later failure leaves the layout written.
  AgentsAddStepsFor().ensure_global_certificate =
      [](const base::Context&, vrelid::RegistryClient&, std::string_view, std::string_view,
         std::string_view, AgentsAddGlobalPendingState&,
         std::string_view) -> base::Result<LocalTeamBootstrapResult> {
    return base::Fail("registry unavailable");
  };
  // With the prefix cleared, the options alone no longer lead to pat-ops. The stub still expects
  // that name, so the rerun has to take it from the pending state.
  f_.identity_prefix = "";
  auto second = add("ops");
  ASSERT_FALSE(second.has_value());
  // The claim is sent a second time because the first run could not record it as applied.
  EXPECT_EQ(claims, 2);
  EXPECT_TRUE(second.error().Message().starts_with(
      "registry unavailable\n\nVRELID accepted the global address claim for "
      "agents.example/pat-ops. Retry with:\n"))
      << second.error().Message();
  // A fresh key would make the rerun a different identity from the one that may already hold the
  // address.
  EXPECT_EQ(readFile(home("ops") + "/.vrel/signing.key"), key);
  // Finding the key name is enough, as the flag is written only when it is true.
  EXPECT_NE(readFile(pending).find("atomic_claim_applied:"), std::string::npos);
  std::string yaml = readFile(repo_.Join("agents/team.yaml"));
  // The agent is already in team.yaml although the certificate step failed after the claim.
  EXPECT_NE(yaml.find("  ops:\n    role_name: ops\n    identity_scope: global\n"),
            std::string::npos)
      << yaml;

  // A third run skips the claim.
  auto third = add("ops");
  ASSERT_FALSE(third.has_value());
  // The count stays at 2 because the saved flag marks the claim as done. The run still fails, as
  // the certificate stub is still in place.
  EXPECT_EQ(claims, 2);
}

// A conflict is a clear answer that the address belongs to someone else, so there is nothing to
// resume and the new home is removed.
TEST_F(AgentsAddGlobalTest, DefiniteRefusalLeavesNothing) {
  AgentsAddStepsFor().claim_global_address = [](const base::Context&, vrelid::RegistryClient&,
                                                std::string_view,
                                                const vrelid::AtomicAddressClaimParams&)
      -> base::Result<vrelid::AtomicAddressClaimResult> {
    vrelid::AtomicAddressClaimConflictError e;
    e.status_code = 409;
    e.code = "address_taken_different_owner";
    // The error keeps its type when wrapped this way, so the add can tell a conflict from a
    // timeout.
    return base::Fail(base::Error::From(e));
  };
  auto r = add("qa");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "global address agents.example/pat-qa is already claimed by another identity; rerun "
            "vrel agents add --global with a different --identity-prefix or naming pattern");
  // The refusal must carry a typed error with exit code 2, not just the message text.
  const auto* cli = r.error().As<base::CLIError>();
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->ExitCode(), 2);
  // The whole home must be gone, including the signing key, not only the pending file.
  EXPECT_FALSE(fs::exists(home("qa")));
  EXPECT_EQ(SaveAgentsAddGlobalPending(home("qa"), nullptr).error().Message(),
            "pending global add state is required");
}

}  // namespace
}  // namespace workspace
