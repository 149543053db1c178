// One alias, one identity in a team, end to end on vrel-stack: joins, member additions and
// agent layouts that would hand out an alias another member holds are refused before an invite
// is spent; removal takes out the identity the alias names. Also the agent layouts' lifecycle:
// a running agent is not removed, a killed `agents add` is finished by its rerun.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"
#include "base/process.h"
#include "tests/e2e/session.h"
#include "tests/e2e/vrel_runner.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/registry/registry_client.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_alias_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AliasE2ETest : public e2e::TwoAgentSession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(e2e::TwoAgentSession::SetUp());
    repo_ = dir("repo");
    ASSERT_EQ(git(repo_, {"init", "-q"}), "");
    ASSERT_EQ(git(repo_, {"commit", "-q", "--allow-empty", "-m", "init"}), "");
    tpl_ = dir("tpl");
    work_.Write("tpl/team.yaml",
                "name: Demo\nroles:\n  lead:\n    file: roles/lead.md\n"
                "agents:\n  coordinator:\n    role_name: lead\n"
                "  reviewer:\n    role_name: lead\n    work: git_worktree\n");
    work_.Write("tpl/roles/lead.md", "# Lead\n");
    work_.Write("tpl/home/coordinator/AGENTS.md", "# coordinator\n");
    work_.Write("tpl/home/reviewer/AGENTS.md", "# reviewer\n");
  }

  json invite() { return okJSON(alice_, {"team", "invite"}); }
  std::string teamID() { return vrelconfig::LoadTeamState(alice_).value().active_team; }
  std::string inviteRecord(const std::string& id) {
    return home_.Join(".config/vrel/team-invites/" + id + ".json");
  }
  std::string workspaceID(const std::string& d) {
    auto ws = vrelconfig::LoadWorktreeWorkspaceFromDir(d);
    if (!ws || ws->workspace.memberships.empty()) return "";
    return ws->workspace.memberships[0].workspace_id;
  }
  std::string aliasOf(const std::string& d) {
    auto who = run(d, {"whoami", "--json"});
    EXPECT_EQ(who.code, 0) << who.err;
    return who.code == 0 ? json::parse(who.out).value("alias", "") : "";
  }
  // The member did:keys of the valid certificates the registry lists for `alias`.
  std::vector<std::string> holdersOf(const std::string& alias) {
    std::string team = teamID();
    size_t colon = team.find(':');
    vrelid::RegistryClient registry;
    auto ctx = base::Context::Background().WithTimeout(10s);
    auto list = registry.ListCertificates(ctx, stack_->RegistryURL(), team.substr(colon + 1),
                                          team.substr(0, colon), true);
    EXPECT_TRUE(list.has_value()) << list.error().Message();
    std::vector<std::string> out;
    for (const auto& c : list.value_or(std::vector<vrelid::RegistryCertificate>{})) {
      if (c.alias == alias) out.push_back(c.member_did_key);
    }
    return out;
  }

  std::string repo_, tpl_;
};

// Two directories ask for one alias with two invites: the second is refused before its invite
// is claimed, whatever the command and letter case, and an alias the team already has is refused
// the same way. Removing the alias revokes only its holder; afterwards it is free again.
TEST_F(AliasE2ETest, ASecondJoinWithATakenAliasIsRefusedAndItsInviteKept) {
  std::string first = dir("dave1");
  std::string second = dir("dave2");
  ok(first, {"id", "team", "accept-invite", invite()["token"], "--alias", "dave"});
  ok(first, {"init"});
  json kept = invite();
  std::string token = kept["token"];
  struct Case {
    std::vector<std::string> args;
    std::string alias;
  };
  for (const Case& c : std::vector<Case>{
           {{"team", "join", token, "--alias", "dave"}, "dave"},
           {{"id", "team", "accept-invite", token, "--alias", "DAVE"}, "DAVE"},
           {{"team", "join", token, "--alias", "alice"}, "alice"},
       }) {
    auto r = run(second, c.args);
    EXPECT_EQ(r.code, 2) << c.alias << ": " << r.err;
    EXPECT_EQ(r.err, "alias \"" + c.alias + "\" is already in use by this team\n");
    EXPECT_TRUE(fs::exists(inviteRecord(kept["invite_id"]))) << "the invite is not spent";
  }
  EXPECT_EQ(holdersOf("dave").size(), 1u);
  EXPECT_EQ(holdersOf("alice").size(), 1u);

  // The same invite then joins under a free alias.
  ok(second, {"team", "join", token, "--alias", "erin"});
  EXPECT_FALSE(fs::exists(inviteRecord(kept["invite_id"])));

  // Removal names dave: dave goes, erin and alice stay.
  std::string team = teamID();
  std::string domain = team.substr(team.find(':') + 1);
  json removed = okJSON(alice_, {"team", "remove-agent", domain + "/dave"});
  EXPECT_EQ(removed["status"], "removed");
  EXPECT_TRUE(holdersOf("dave").empty());
  EXPECT_EQ(holdersOf("erin").size(), 1u);
  EXPECT_EQ(holdersOf("alice").size(), 1u);

  // A revoked alias is free: a new identity takes it, as a new member of the service.
  std::string third = dir("dave3");
  ok(third, {"team", "join", invite()["token"], "--alias", "dave"});
  ok(third, {"init"});
  EXPECT_EQ(aliasOf(third), "dave");
  EXPECT_NE(workspaceID(third), workspaceID(first));
}

// A template bootstrapped into a team that has alice and bob: its agents get other aliases and
// workspaces of their own, and mail to alice still reaches the original alice.
TEST_F(AliasE2ETest, BootstrapIntoATeamKeepsItsMembersApart) {
  auto r = run(repo_, {"agents", "bootstrap", tpl_, "--invite-token", invite()["token"]});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string coordinator = repo_ + "/agents/home/coordinator";
  std::string reviewer = repo_ + "/agents/worktrees/reviewer";
  EXPECT_EQ(aliasOf(coordinator), "charlie");
  EXPECT_EQ(aliasOf(reviewer), "dave");
  std::set<std::string> ids{workspaceID(alice_), workspaceID(bob_), workspaceID(coordinator),
                            workspaceID(reviewer)};
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_FALSE(ids.contains(""));

  ok(reviewer, {"mail", "send", "--to", "alice", "--subject", "Review", "--body", "ready"});
  json inbox = okJSON(alice_, {"mail", "inbox"});
  ASSERT_EQ(inbox["messages"].size(), 1u) << inbox.dump();
  EXPECT_EQ(inbox["messages"][0]["subject"], "Review");
  json none = okJSON(coordinator, {"mail", "inbox"});
  EXPECT_TRUE(none["messages"].empty()) << none.dump();
}

// `agents remove` does not take apart an agent whose `vrel run` is running: it names the runner
// and changes nothing; once the runner is gone the removal goes through.
TEST_F(AliasE2ETest, RemoveRefusesARunningAgent) {
  auto boot = run(repo_, {"agents", "bootstrap", tpl_, "--invite-token", invite()["token"]});
  ASSERT_EQ(boot.code, 0) << boot.err;
  std::string reviewer = repo_ + "/agents/worktrees/reviewer";
  const char* path = std::getenv("PATH");
  e2e::Env env{{"PATH", std::string(VREL_FAKE_AGENTS_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
               {"FAKE_AGENT_STATE_DIR", work_.Join("fake-agents")},
               {"VREL_DEBUG", "1"}};
  base::ProcessOptions o =
      ProcessOptions(reviewer, {"run", "claude", "--base-prompt", "Work.", "--wait", "1"}, env);
  o.args.insert(o.args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  auto runner = base::Process::Start(std::move(o));
  ASSERT_TRUE(runner.has_value()) << runner.error().Message();
  auto ready = (*runner)->WaitForLine(base::Context::Background().WithTimeout(60s),
                                      "[debug] run: event stream open");
  ASSERT_TRUE(ready.has_value()) << ready.error().Message();

  auto refused = run(repo_, {"agents", "remove", "reviewer", "--deprovision-local"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err,
            "agent \"reviewer\" is running: `vrel run` (pid " + std::to_string((*runner)->Pid()) +
                ") holds " + reviewer +
                "/.vrel/run.lock; stop it, then rerun `vrel agents remove reviewer`\n");
  EXPECT_TRUE(fs::exists(reviewer + "/.vrel/signing.key"));
  EXPECT_EQ(holdersOf("dave").size(), 1u) << "membership is not revoked";

  (*runner)->Signal(SIGINT);
  auto ended = (*runner)->ReadAll(base::Context::Background().WithTimeout(60s));
  ASSERT_TRUE(ended.has_value());
  json removed = okJSON(repo_, {"agents", "remove", "reviewer", "--deprovision-local"});
  EXPECT_EQ(removed["dry_run"], false);
  EXPECT_FALSE(fs::exists(reviewer + "/.vrel"));
  EXPECT_TRUE(holdersOf("dave").empty());
}

// An `agents add` stopped before its agent had an identity leaves team.yaml as it was; the rerun
// finishes it. One stopped after the identity existed is finished without a second identity.
TEST_F(AliasE2ETest, AKilledAddIsFinishedByItsRerun) {
  auto boot = run(repo_, {"agents", "bootstrap", tpl_, "--invite-token", invite()["token"]});
  ASSERT_EQ(boot.code, 0) << boot.err;
  std::string yaml = repo_ + "/agents/team.yaml";
  std::string before = e2e::FileText(yaml);
  std::string ops = repo_ + "/agents/home/ops";

  // The join fails before the agent has an identity (no team key to invite it with): nothing
  // is declared, the home is left for the rerun.
  std::string keys = home_.Join(".vrelid/team-keys");
  fs::rename(keys, keys + ".aside");
  auto failed = run(repo_, {"agents", "add", "ops"});
  fs::rename(keys + ".aside", keys);
  ASSERT_NE(failed.code, 0);
  EXPECT_EQ(e2e::FileText(yaml), before);
  EXPECT_FALSE(fs::exists(repo_ + "/agents/roles/ops.md"));
  EXPECT_TRUE(fs::exists(ops + "/AGENTS.md"));
  EXPECT_FALSE(fs::exists(ops + "/.vrel"));

  json added = okJSON(repo_, {"agents", "add", "ops"});
  EXPECT_EQ(added["agent"]["alias"], "eve");
  EXPECT_EQ(aliasOf(ops), "eve");
  EXPECT_NE(e2e::FileText(yaml).find("  ops:\n    role_name: ops\n"), std::string::npos);

  // Stopped after the identity existed: the rerun declares it and keeps the identity.
  std::string key = e2e::FileText(ops + "/.vrel/signing.key");
  std::ofstream(yaml, std::ios::trunc) << before;
  fs::remove(repo_ + "/agents/roles/ops.md");
  json finished = okJSON(repo_, {"agents", "add", "ops"});
  EXPECT_EQ(finished["agent"]["alias"], "eve");
  EXPECT_EQ(e2e::FileText(ops + "/.vrel/signing.key"), key);
  EXPECT_NE(e2e::FileText(yaml).find("  ops:\n    role_name: ops\n"), std::string::npos);
  EXPECT_EQ(holdersOf("eve").size(), 1u);

  // A home with files this program does not write is not taken over.
  fs::create_directories(repo_ + "/agents/home/qa");
  std::ofstream(repo_ + "/agents/home/qa/notes.md") << "mine\n";
  auto taken = run(repo_, {"agents", "add", "qa"});
  EXPECT_EQ(taken.code, 2);
  EXPECT_EQ(taken.err, "agent home " + repo_ +
                           "/agents/home/qa already exists; choose another responsibility or "
                           "remove the existing directory after backing up any .vrel state\n");
}

// A nested agents directory works as a layout; a dry-run worktree plan reads as a plan; the
// remove command's missing-layout error names no flag it lacks.
TEST_F(AliasE2ETest, LayoutsInANestedAgentsDirectory) {
  auto layout = run(repo_, {"agents", "bootstrap", tpl_, "--agents-dir", ".agents/team",
                            "--invite-token", invite()["token"]});
  ASSERT_EQ(layout.code, 0) << layout.err;
  EXPECT_EQ(aliasOf(repo_ + "/.agents/team/home/coordinator"), "charlie");
  EXPECT_EQ(e2e::FileText(repo_ + "/.gitignore"),
            "# Auto-written by vrel agents (do not remove)\n/.agents/team/home/*/.vrel/\n"
            "/.agents/team/home/*/work\n/.agents/team/worktrees/\n");
  auto plan = run(repo_, {"agents", "plan", "--agents-dir", ".agents/team"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_NE(plan.out.find("- coordinator: scope=local name=charlie role=lead alias=charlie"),
            std::string::npos)
      << plan.out;

  auto dry = run(repo_, {"agents", "add-worktree", "--agents-dir", ".agents/team", "--dry-run",
                         "--alias", "scout", "--role", "lead"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "Agent worktree plan (dry run; nothing was created)\nPath:       " + repo_ +
                         "/.agents/team/worktrees/scout\nAlias:      scout\nRole:       lead\n"
                         "Branch:     scout\n");
  EXPECT_FALSE(fs::exists(repo_ + "/.agents/team/worktrees/scout"));

  for (std::string bad : {"../outside", "/tmp/agents"}) {
    auto r = run(repo_, {"agents", "plan", "--agents-dir", bad});
    EXPECT_EQ(r.code, 2) << bad;
  }
  auto missing = run(repo_, {"agents", "remove", "coordinator", "--dry-run"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "agents layout not found at " + repo_ +
                             "/agents; run vrel agents bootstrap first (this command reads the "
                             "default agents directory \"agents\" of the repository)\n");
}

// A customer-controlled bootstrap without --telvo-url reaches the service TELVO_URL names, as
// every other command does.
TEST_F(AliasE2ETest, CustomerControlledBootstrapUsesTheServiceOfTheEnvironment) {
  auto kp = vrelid::GenerateKeypair();
  ASSERT_TRUE(kp.has_value());
  ASSERT_TRUE(
      vrelid::writePrivateKey(home_.Join(".vrelid/controllers/agents.example.key"), kp->private_key)
          .has_value());
  auto r = run(repo_, {"agents", "bootstrap", tpl_, "--namespace", "agents.example", "--team",
                       "core", "--skip-roles", "--skip-instructions"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string coordinator = repo_ + "/agents/home/coordinator";
  auto ws = vrelconfig::LoadWorktreeWorkspaceFromDir(coordinator);
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  EXPECT_EQ(ws->workspace.telvo_url, stack_->ServiceURL());
  EXPECT_EQ(aliasOf(repo_ + "/agents/worktrees/reviewer"), "bob");
}

// A template's names with control characters are refused where the template is read, and the
// refusal shows them escaped.
TEST_F(AliasE2ETest, TemplateNamesWithControlCharactersAreRefused) {
  work_.Write("tpl/team.yaml",
              "name: \"Demo\\e[2J\"\nroles:\n  lead:\n    file: roles/lead.md\n"
              "agents:\n  coordinator:\n    role_name: lead\n    default_name: \"Co\\e]0;x\\a\"\n");
  auto r = run(repo_, {"agents", "bootstrap", tpl_, "--dry-run"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("team.yaml: name must not contain control characters: \"Demo\\x1b[2J\""),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace vrel_alias_e2e
