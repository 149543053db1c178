// `vrel init` against vrel-stack as a user runs it: the local-stack flow binding fresh
// directories in one command, certificate connect, `service init` and the refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_init_e2e {
namespace {

using json = nlohmann::json;

// Runs `vrel init` and its sibling commands as child processes against a local stack, then judges
// each run by its exit code, its output and the files it left behind. SetUp starts the stack
// before each test body, because the tests read the service URL from it. Files written by the
// command are read back through the vrelconfig loaders and compared with what the command printed.
// Worktree files are looked for under the directory passed to the run, controller and team keys
// under the test's HOME, which runs in different directories share.
class VrelInitE2ETest : public e2e::Session {
 protected:
  // A fatal assertion inside StartStack only leaves StartStack itself; the wrapper makes SetUp
  // fail as well, and GoogleTest then skips the test body, so no test dereferences a stack that
  // did not start. USER is set here because the first test expects it back as the workspace's
  // human_name.
  void SetUp() override {
    env_.emplace("USER", "tester");
    ASSERT_NO_FATAL_FAILURE(StartStack());
  }
};

TEST_F(VrelInitE2ETest, LocalStackBindsTwoDirectoriesIntoOneTeam) {
  std::string a = dir("a");
  auto first = run(a, {"init", "--alias", "alice"});
  ASSERT_EQ(first.code, 0) << first.err;
  // rfind with position 0 can only match at the very start, so a result of 0 means the output
  // begins with this block, and text in front of it gives npos. What follows the block is left to
  // the checks below.
  EXPECT_EQ(first.out.rfind("Status:      connected\n"
                            "Team:        default:local\n"
                            "Alias:       alice\n"
                            "Telvo URL:    " +
                                stack_->ServiceURL() + "\n",
                            0),
            0u)
      << first.out;
  EXPECT_NE(first.out.find("Created AGENTS.md with vrel team instructions\n"), std::string::npos);
  EXPECT_NE(first.out.find("\nNext steps:\n"), std::string::npos);
  // is_symlink looks at the entry itself and does not follow it, so a regular file with the same
  // content would fail here.
  EXPECT_TRUE(std::filesystem::is_symlink(a + "/CLAUDE.md"));

  std::string b = dir("b");
  auto second = run(b, {"init", "--alias", "bob", "--json"});
  ASSERT_EQ(second.code, 0) << second.err;
  json doc = json::parse(second.out);
  EXPECT_EQ(doc["status"], "connected");
  EXPECT_EQ(doc["team_id"], "default:local");
  EXPECT_EQ(doc["alias"], "bob");
  EXPECT_EQ(doc["identity_scope"], "local");
  EXPECT_FALSE(std::filesystem::exists(b + "/AGENTS.md")) << "--json injects no block";

  // One controller key and one team key in the user's store, shared by both directories.
  EXPECT_TRUE(std::filesystem::exists(home_.Join(".vrelid/controllers/local.key")));
  EXPECT_TRUE(std::filesystem::exists(home_.Join(".vrelid/team-keys/local/default.key")));
  auto ca = vrelconfig::LoadTeamCertificateForTeam(a, "default:local").value();
  auto cb = vrelconfig::LoadTeamCertificateForTeam(b, "default:local").value();
  // Equal team keys show that the second init joined the team the first one made instead of making
  // its own; different member keys show that each directory got a signing key for itself.
  EXPECT_EQ(ca.team_did_key, cb.team_did_key);
  EXPECT_NE(ca.member_did_key, cb.member_did_key);
  EXPECT_EQ(ca.alias, "alice");

  for (const auto& [d, alias] : {std::pair{a, "alice"}, std::pair{b, "bob"}}) {
    // TELVO_URL is given without a value for this run, so the command has to find the service
    // through what init stored in the directory.
    auto who = run(d, {"whoami", "--json"}, {{"TELVO_URL", std::nullopt}});
    ASSERT_EQ(who.code, 0) << who.err;
    EXPECT_EQ(json::parse(who.out)["alias"], alias);
  }
  auto ws = vrelconfig::LoadWorktreeWorkspaceFrom(b + "/.vrel/workspace.yaml").value();
  EXPECT_EQ(ws.telvo_url, stack_->ServiceURL());
  EXPECT_EQ(ws.human_name, "tester");
  EXPECT_EQ(ws.agent_type, "agent");
  EXPECT_TRUE(std::filesystem::exists(b + "/.vrel/context"));
}

// Each case runs in a directory named after it, so files from one refusal cannot hide or cause a
// failure in another. The checks in the loop are non-fatal, so one failing case does not stop the
// rest.
TEST_F(VrelInitE2ETest, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int code;
    // Compared with the start of stderr only, so a long message may be cut off in the table;
    // entries ending in a newline pin the whole first line.
    std::string err_prefix;
  };
  // The control cases pass real control bytes and expect them back escaped: the alias "ev\nil"
  // holds one newline byte, while the message must show a backslash followed by n. "Local" is
  // written with a capital to show that the value is recognised whatever its case, since the
  // message names it in lower case.
  std::vector<Case> cases = {
      {"no-alias",
       {"init"},
       {},
       2,
       "--alias is required when vrel init targets a localhost vrelid registry\n"},
      {"slash-alias", {"init", "--alias", "a/b"}, {}, 2, "--name must not contain '/'\n"},
      {"control-alias",
       {"init", "--alias", "ev\nil"},
       {},
       2,
       "alias must not contain control characters: \"ev\\nil\"\n"},
      {"control-role",
       {"init", "--alias", "x", "--role", "dev\x1b[2J"},
       {},
       2,
       "role name must not contain control characters: \"dev\\x1b[2J\"\n"},
      {"registry-local",
       {"init", "--alias", "x"},
       {{"VRELID_REGISTRY_URL", "Local"}},
       2,
       "VRELID_REGISTRY_URL=local is not supported by `vrel init`"},
      {"hooks-and-channel",
       {"init", "--setup-hooks", "--setup-channel"},
       {},
       1,
       "--setup-channel and --setup-hooks are mutually exclusive"},
      {"inbound-without-global",
       {"init", "--inbound-mode", "open"},
       {},
       1,
       "--inbound-mode is only valid with --global"},
      {"registry-down",
       {"init", "--alias", "x"},
       {{"VRELID_REGISTRY_URL", "http://127.0.0.1:1"}},
       1,
       "local vrelid registry http://127.0.0.1:1 is not reachable; start the local stack (for "
       "example vrel-stack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = dir(c.name);
    auto r = run(d, c.args, c.env);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
    // Checked for the unreachable registry too, so a run that fails at its first contact must not
    // leave a signing key or a workspace that a later init would trip over.
    EXPECT_FALSE(std::filesystem::exists(d + "/.vrel/signing.key"));
    EXPECT_FALSE(std::filesystem::exists(d + "/.vrel/workspace.yaml"));
  }
}

TEST_F(VrelInitE2ETest, ATeamIsNeverPinnedToAKeyThatWasNotSaved) {
  // The team key cannot be stored (its folder is a dangling link: no key is found there, none
  // can be written): the team must not be created at the registry either, or every later init
  // would find it pinned to a key nobody holds.
  std::filesystem::create_directories(home_.Join(".vrelid/team-keys"));
  std::filesystem::create_directory_symlink(home_.Join("nowhere"),
                                            home_.Join(".vrelid/team-keys/local"));
  auto failed = run(dir("no-key"), {"init", "--alias", "alice"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("team-keys/local"), std::string::npos) << failed.err;
  EXPECT_FALSE(std::filesystem::exists(work_.Join("no-key/.vrel/workspace.yaml")));

  // remove deletes the link and not what it names, so the next init is free to create a real
  // folder in its place.
  std::filesystem::remove(home_.Join(".vrelid/team-keys/local"));
  // Same HOME and same registry, but a fresh directory: this succeeds only if the failed run left
  // no team at the registry tied to a key that was lost.
  auto ok = run(dir("after"), {"init", "--alias", "alice"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(std::filesystem::exists(home_.Join(".vrelid/team-keys/local/default.key")));
}

TEST_F(VrelInitE2ETest, BoundDirectoryWithoutCertificateIsRefused) {
  std::string d = dir("bound");
  vrelconfig::WorktreeWorkspace ws;
  ws.telvo_url = stack_->ServiceURL();
  // The membership names a certificate path, but no file is put there, so the directory counts as
  // bound while having nothing to connect with.
  ws.memberships.push_back(
      {"core:example.com", "x", "", "", "team-certs/core__example.com.pem", ""});
  auto saved = vrelconfig::SaveWorktreeWorkspaceTo(d + "/.vrel/workspace.yaml", &ws);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  auto r = run(d, {"init", "--inject-docs", "--alias", "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "this directory already has a workspace; use a fresh directory\n");
}

TEST_F(VrelInitE2ETest, CertificateConnectAndServiceInit) {
  std::string d = dir("c");
  ASSERT_EQ(run(d, {"init", "--alias", "carol", "--do-not-touch-agents-md"}).code, 0);
  EXPECT_FALSE(std::filesystem::exists(d + "/AGENTS.md"));

  // Certificates present: init connects again, keeping the first joined_at.
  auto before = vrelconfig::LoadTeamState(d).value();
  // No --alias is given, which a fresh directory refuses with exit code 2; here the alias has to
  // come from the installed certificate.
  auto again = run(d, {"init", "--json"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(json::parse(again.out)["alias"], "carol");
  EXPECT_EQ(vrelconfig::LoadTeamState(d).value().memberships[0].joined_at,
            before.memberships[0].joined_at);

  // service init and workspace connect run the same connect.
  for (std::string parent : {"service", "workspace"}) {
    std::string sub = parent == "service" ? "init" : "connect";
    // The slash added to the URL must be accepted as well. The role is given only in these two
    // runs, so finding "dev" in the workspace afterwards shows that the connect stored it.
    auto ok = run(d, {parent, sub, "--service", stack_->ServiceURL() + "/", "--role", "dev"});
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_NE(ok.out.find("Alias:       carol\n"), std::string::npos) << ok.out;
  }
  auto ws = vrelconfig::LoadWorktreeWorkspaceFrom(d + "/.vrel/workspace.yaml").value();
  EXPECT_EQ(ws.memberships[0].role_name, "dev");

  auto missing = run(d, {"service", "init"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "--service is required\n");
  // The service URL is valid, so the refusal can only be about the team: this directory holds a
  // certificate for the team it joined, not for x:y.
  auto wrong_team = run(d, {"service", "init", "--service", stack_->ServiceURL(), "--team", "x:y"});
  EXPECT_EQ(wrong_team.code, 2);
  EXPECT_EQ(wrong_team.err,
            "team certificate for x:y is not installed in this workspace; run `vrel id team "
            "fetch-cert` first\n");
}

TEST_F(VrelInitE2ETest, MCPConfig) {
  std::string d = dir("m");
  auto no_channel = run(d, {"mcp-config"});
  EXPECT_EQ(no_channel.code, 2);
  auto channel = run(d, {"mcp-config", "--channel"});
  ASSERT_EQ(channel.code, 0) << channel.err;
  json doc = json::parse(channel.out);
  // On a non-const document, operator[] adds a null for a missing key, so an absent entry shows up
  // as a failed comparison and not as a crash.
  EXPECT_EQ(doc["mcpServers"]["telvo"]["command"], "npx");
  EXPECT_EQ(doc["mcpServers"]["telvo"]["cwd"], d);
}

}  // namespace
}  // namespace vrel_init_e2e
