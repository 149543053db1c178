// `vrel agents add`, `add --global`, `add-worktree` and `remove` end to end on vrel-stack with
// real git, on a layout bootstrapped from a template.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "tests/e2e/session.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/keys.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_agents_add_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class VrelAgentsAddE2ETest : public e2e::TwoAgentSession {
 protected:
  void SetUp() override {
    e2e::TwoAgentSession::SetUp();
    repo_ = dir("repo");
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"},
                                          {"commit", "-q", "--allow-empty", "-m", "init"}}) {
      args.insert(args.begin(),
                  {"git", "-C", repo_, "-c", "user.email=t@example.test", "-c", "user.name=t"});
      base::ProcessOptions o;
      o.args = args;
      o.capture_stderr = true;
      auto r = base::RunProcess(base::Context::Background(), o);
      ASSERT_TRUE(r.has_value() && r->status == 0);
    }
    tpl_ = dir("tpl");
    work_.Write("tpl/team.yaml",
                "name: Demo\nroles:\n  dev:\n    file: roles/dev.md\n    owner: kept\n"
                "agents:\n  coder:\n    role_name: dev\n    default_name: Cody\n"
                "  reviewer:\n    role_name: dev\n    work: git_worktree\n"
                "custom: {a: 1}\n");
    work_.Write("tpl/roles/dev.md", "# Dev\n");
    work_.Write("tpl/home/coder/AGENTS.md", "# coder\n");
    work_.Write("tpl/home/reviewer/AGENTS.md", "# reviewer\n");
  }

  void bootstrap(std::vector<std::string> extra) {
    std::vector<std::string> args{"agents", "bootstrap", tpl_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(repo_, args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::string token() { return okJSON(alice_, {"team", "invite"})["token"]; }
  std::vector<std::string> warnings(const json& out) {
    std::vector<std::string> w;
    if (out.contains("warnings")) {
      for (const auto& x : out["warnings"]) w.push_back(x);
    }
    return w;
  }

  std::string repo_, tpl_;
};

TEST_F(VrelAgentsAddE2ETest, AddAndRemoveAnAgent) {
  bootstrap({"--invite-token", token()});
  std::string agents = repo_ + "/agents";

  fs::remove_all(home_.Join(".config/vrel/locks"));  // the bootstrap's own
  json dry = okJSON(repo_, {"agents", "add", "ops", "--dry-run"});
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["role_created"], true);
  EXPECT_EQ(dry["team_source"], "current-workspace");
  EXPECT_EQ(dry["agent"]["alias"], "eve")
      << "alice and bob are the team's, charlie and dave the layout's";
  EXPECT_FALSE(fs::exists(agents + "/home/ops"));
  EXPECT_FALSE(fs::exists(home_.Join(".config/vrel/locks"))) << "a dry run takes no lock";

  json added = okJSON(repo_, {"agents", "add", "ops"});
  EXPECT_EQ(added["dry_run"], false);
  EXPECT_EQ(added["role_name"], "ops");
  EXPECT_EQ(e2e::FileText(agents + "/roles/ops.md"), "# Ops\n\nRole playbook for ops.\n");
  EXPECT_EQ(e2e::FileText(agents + "/home/ops/AGENTS.md"), "# Ops\n\nRole: ops\n");
  EXPECT_EQ(json::parse(run(agents + "/home/ops", {"whoami", "--json"}).out)["alias"], "eve");
  // The edit keeps the user's text as it was written (what this program does not know, a flow
  // mapping, the default names) and only adds the new agent.
  std::string yaml = e2e::FileText(agents + "/team.yaml");
  EXPECT_NE(yaml.find("    owner: kept\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("custom: {a: 1}\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("    default_name: Cody\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("  ops:\n    role_name: ops\n    identity_scope: local\n    work: repo_root\n"
                      "    home_template: home/ops\n"),
            std::string::npos)
      << yaml;
  EXPECT_EQ(yaml.find("worktrees"), std::string::npos) << "no section the user did not write";
  EXPECT_TRUE(fs::exists(home_.Join(".config/vrel/locks"))) << "locks live per user";

  auto again = run(repo_, {"agents", "add", "ops"});
  EXPECT_EQ(again.code, 2);
  auto who = run(repo_ + "/agents/home/ops", {"whoami", "--json"});
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(again.err, "agents layout already contains responsibility \"ops\" (alias " +
                           json::parse(who.out)["alias"].get<std::string>() + ")\n");

  // Remove: the plan, the refusals, then membership, local state and layout.
  auto plan = run(repo_, {"agents", "remove", "ops", "--dry-run"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_TRUE(plan.out.ends_with(
      "\nActions:\n- none: pending_flags (choose --deprovision-local, --remove-layout, or "
      "--delete-global-address)\n"))
      << plan.out;
  auto none = run(repo_, {"agents", "remove", "ops"});
  EXPECT_EQ(none.code, 2);
  auto unpaired = run(repo_, {"agents", "remove", "ops", "--delete-global-address"});
  EXPECT_EQ(unpaired.code, 2);
  EXPECT_EQ(unpaired.err,
            "--delete-global-address must be paired with --deprovision-local so membership is "
            "revoked before the address is deleted\n");

  json removed =
      okJSON(repo_, {"agents", "remove", "ops", "--deprovision-local", "--remove-layout"});
  EXPECT_EQ(removed["dry_run"], false);
  std::vector<std::string> names, statuses;
  for (const auto& a : removed["actions"]) {
    names.push_back(a["name"]);
    statuses.push_back(a["status"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"revoke_membership", "move_local_vrel",
                                             "remove_layout", "move_home"}));
  EXPECT_EQ(statuses, std::vector<std::string>(4, "done"));
  std::string backup = removed["local_backup_dir"];
  EXPECT_TRUE(backup.starts_with(home_.Join(".vrelid/agents-remove-backups/"))) << backup;
  EXPECT_TRUE(fs::exists(backup + "/ops/AGENTS.md")) << "the home is moved, not deleted";
  EXPECT_FALSE(fs::exists(agents + "/home/ops"));
  EXPECT_EQ(e2e::FileText(agents + "/team.yaml").find("    role_name: ops\n"), std::string::npos);
  auto gone = run(repo_, {"agents", "remove", "ops", "--dry-run"});
  EXPECT_EQ(gone.code, 2);
  EXPECT_EQ(gone.err, "agents layout does not contain responsibility \"ops\"\n");
}

// An alias the team's registry has certified but its service does not list (a member that
// accepted its invite and never connected) is not handed out; an alias the user names with
// --alias that the team has is refused by name, with the flag that chooses another.
TEST_F(VrelAgentsAddE2ETest, AliasesTakenInTheTeamAreNotHandedOut) {
  bootstrap({"--invite-token", token()});
  ok(dir("eve"), {"id", "team", "accept-invite", token(), "--alias", "eve"});

  json dry = okJSON(repo_, {"agents", "add", "ops", "--dry-run"});
  EXPECT_EQ(dry["agent"]["alias"], "frank") << "eve is certified in the team";

  for (const std::string taken : {"eve", "bob", "charlie"}) {
    SCOPED_TRACE(taken);
    auto refused = run(repo_, {"agents", "add", "ops", "--alias", taken});
    EXPECT_EQ(refused.code, 2) << refused.err;
    EXPECT_EQ(refused.err, "team alias \"" + taken +
                               "\" is already in use by this team; choose another with --alias "
                               "<alias>\n");
  }
  EXPECT_FALSE(fs::exists(repo_ + "/agents/home/ops"));

  json added = okJSON(repo_, {"agents", "add", "ops", "--alias", "zed"});
  EXPECT_EQ(added["agent"]["alias"], "zed");
  EXPECT_EQ(json::parse(run(repo_ + "/agents/home/ops", {"whoami", "--json"}).out)["alias"], "zed");

  // A naming pattern with nothing to pick from names the one alias it gives.
  std::ofstream(repo_ + "/agents/team.yaml", std::ios::app)
      << "naming:\n  local_alias:\n    pattern: \"{responsibility}\"\n";
  auto patterned = run(repo_, {"agents", "add", "bob"});
  EXPECT_EQ(patterned.code, 2) << patterned.err;
  EXPECT_EQ(patterned.err,
            "team alias \"bob\" is already in use by this team; choose another with --alias "
            "<alias> (the layout's naming pattern gives only this one)\n");
  EXPECT_EQ(okJSON(repo_, {"agents", "add", "bob", "--alias", "bobby"})["agent"]["alias"], "bobby");
}

TEST_F(VrelAgentsAddE2ETest, AddWorktreeAndRemoveOnlyRegisteredWorktrees) {
  bootstrap({"--invite-token", token()});
  std::string agents = repo_ + "/agents";
  json wt = okJSON(repo_, {"agents", "add-worktree", "dev", "--alias", "scout"});
  EXPECT_EQ(wt, json::parse(R"({"alias":"scout","role":"dev","branch":"scout","worktree_path":")" +
                            agents + R"(/worktrees/scout"})"));
  EXPECT_EQ(json::parse(run(agents + "/worktrees/scout", {"whoami", "--json"}).out)["alias"],
            "scout");
  auto taken = run(repo_, {"agents", "add-worktree", "dev", "--alias", "SCOUT"});
  EXPECT_EQ(taken.code, 2);

  // A work link pointing out of the layout is never removed.
  std::string outside = dir("precious");
  work_.Write("precious/data.txt", "keep\n");
  fs::remove(agents + "/home/reviewer/work");
  fs::create_symlink(outside, agents + "/home/reviewer/work");
  json removed = okJSON(repo_, {"agents", "remove", "reviewer", "--deprovision-local"});
  EXPECT_EQ(e2e::FileText(outside + "/data.txt"), "keep\n");
  bool warned = false;
  for (const auto& w : removed["warnings"]) {
    warned = warned || w.get<std::string>().starts_with("left " + outside + " in place");
  }
  EXPECT_TRUE(warned) << removed.dump();

  // The worktree itself goes once the link names it again.
  fs::remove(agents + "/home/reviewer/work");
  fs::create_symlink(agents + "/worktrees/reviewer", agents + "/home/reviewer/work");
  json again = okJSON(repo_, {"agents", "remove", "reviewer", "--deprovision-local"});
  EXPECT_FALSE(fs::exists(agents + "/worktrees/reviewer"));
  EXPECT_TRUE(fs::exists(agents + "/worktrees/scout"));
}

// `remove --deprovision-local` deletes a worktree only when git reports no change in it, and its
// branch only when vrel made it and every commit on it is on another branch; the dry run and the
// run say what they keep and why.
TEST_F(VrelAgentsAddE2ETest, RemoveKeepsWorkAndBranchesTheUserMade) {
  work_.Write("tpl/team.yaml",
              "name: Demo\nroles:\n  dev:\n    file: roles/dev.md\nagents:\n"
              "  coder:\n    role_name: dev\n  mine:\n    role_name: dev\n    work: git_worktree\n"
              "  reviewer:\n    role_name: dev\n    work: git_worktree\n"
              "  tester:\n    role_name: dev\n    work: git_worktree\n");
  work_.Write("tpl/home/coder/AGENTS.md", "# coder\n");
  work_.Write("tpl/home/mine/AGENTS.md", "# mine\n");
  work_.Write("tpl/home/tester/AGENTS.md", "# tester\n");
  // The user's own branch, which the bootstrap checks out for "mine".
  ASSERT_EQ(git(repo_, {"branch", "mine"}), "");
  bootstrap({"--invite-token", token()});
  std::string wts = repo_ + "/agents/worktrees";

  // reviewer: an agent's commit that is on no other branch. tester: an uncommitted file.
  work_.Write("repo/agents/worktrees/reviewer/work.txt", "agent work\n");
  ASSERT_EQ(git(wts + "/reviewer", {"add", "work.txt"}), "");
  ASSERT_NE(git(wts + "/reviewer", {"commit", "-q", "-m", "agent work"}), "failed");
  work_.Write("repo/agents/worktrees/tester/notes.txt", "draft\n");

  struct Case {
    std::string resp;
    bool worktree_kept;
    std::string want;  // the one warning about the branch or the worktree
  };
  const Case cases[] = {
      {"reviewer", false,
       "kept branch reviewer: it has 1 commit not on any other branch; delete it yourself (git "
       "branch -D reviewer) if it is not needed"},
      {"tester", true,
       "kept worktree " + wts +
           "/tester: it has 1 uncommitted or untracked path (first: notes.txt); commit or discard "
           "the changes, then rerun"},
      {"mine", false,
       "kept branch mine: it was not created by vrel for this agent; delete it yourself (git "
       "branch -D mine) if it is not needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resp);
    json dry = okJSON(repo_, {"agents", "remove", c.resp, "--deprovision-local", "--dry-run"});
    auto w = warnings(dry);
    EXPECT_NE(std::find(w.begin(), w.end(), c.want), w.end()) << dry.dump(2);
    EXPECT_TRUE(fs::exists(wts + "/" + c.resp + "/.vrel")) << "a dry run moves nothing";

    json done = okJSON(repo_, {"agents", "remove", c.resp, "--deprovision-local"});
    w = warnings(done);
    EXPECT_NE(std::find(w.begin(), w.end(), c.want), w.end()) << done.dump(2);
    EXPECT_EQ(fs::exists(wts + "/" + c.resp), c.worktree_kept);
    EXPECT_NE(git(repo_, {"rev-parse", "--verify", "refs/heads/" + c.resp}), "failed")
        << "the branch is kept";
  }
  EXPECT_EQ(e2e::FileText(wts + "/tester/notes.txt"), "draft\n");
  EXPECT_EQ(git(repo_, {"log", "-1", "--format=%s", "reviewer"}), "agent work\n");

  // Once the work is on another branch, a rerun finishes: worktree and branch go.
  ASSERT_NE(git(repo_, {"branch", "keep-review", "reviewer"}), "failed");
  json again = okJSON(repo_, {"agents", "remove", "reviewer", "--deprovision-local"});
  EXPECT_TRUE(warnings(again).size() <= 1) << again.dump(2);
  EXPECT_EQ(git(repo_, {"rev-parse", "--verify", "--quiet", "refs/heads/reviewer"}), "failed");
  fs::remove(wts + "/tester/notes.txt");
  json tester = okJSON(repo_, {"agents", "remove", "tester", "--deprovision-local"});
  EXPECT_FALSE(fs::exists(wts + "/tester"));
  EXPECT_EQ(git(repo_, {"rev-parse", "--verify", "--quiet", "refs/heads/tester"}), "failed")
      << tester.dump(2);

  // The layout keeps at least one agent: the last one is not taken out of team.yaml.
  for (std::string resp : {"mine", "reviewer", "tester"}) {
    okJSON(repo_, {"agents", "remove", resp, "--remove-layout"});
  }
  auto last = run(repo_, {"agents", "remove", "coder", "--remove-layout"});
  EXPECT_EQ(last.code, 2);
  EXPECT_TRUE(
      last.err.starts_with("cannot remove \"coder\" from team.yaml: it is the layout's "
                           "last agent responsibility"))
      << last.err;
  EXPECT_TRUE(fs::exists(repo_ + "/agents/home/coder")) << "refused before anything moved";
  auto plan = run(repo_, {"agents", "plan", "--json"});
  EXPECT_EQ(plan.code, 0) << plan.err;
}

// A layout changed by `add` and `add-worktree` (with an alias `vrel init` accepts but no slug
// rule would make) plans the identities it has, and provisioning it again changes nothing.
TEST_F(VrelAgentsAddE2ETest, ProvisionOfAProvisionedLayoutChangesNothing) {
  bootstrap({"--invite-token", token()});
  std::string agents = repo_ + "/agents";
  okJSON(repo_, {"agents", "add-worktree", "dev", "--alias", "qa_bot"});
  okJSON(repo_, {"agents", "add", "ops"});
  okJSON(repo_, {"agents", "add", "docs"});

  auto whoami = [&](const std::string& dir) {
    auto r = run(dir, {"whoami", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out)["alias"].get<std::string>();
  };
  std::map<std::string, std::string> have = {{"coder", whoami(agents + "/home/coder")},
                                             {"reviewer", whoami(agents + "/worktrees/reviewer")},
                                             {"ops", whoami(agents + "/home/ops")},
                                             {"docs", whoami(agents + "/home/docs")}};
  auto planned = [&](const json& out) {
    std::map<std::string, std::string> m;
    for (const auto& a : out["agents"]) m[a["responsibility"]] = a["alias"];
    return m;
  };
  EXPECT_EQ(planned(okJSON(repo_, {"agents", "plan"})), have);
  std::string yaml = e2e::FileText(agents + "/team.yaml");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    json prov = okJSON(repo_, {"agents", "provision", "--skip-roles"});
    EXPECT_EQ(planned(prov), have);
    EXPECT_EQ(e2e::FileText(agents + "/team.yaml"), yaml);
    EXPECT_EQ(whoami(agents + "/home/ops"), have["ops"]);
    EXPECT_EQ(whoami(agents + "/worktrees/qa_bot"), "qa_bot");
  }
}

// What a killed add-worktree leaves: its own marker beside a checkout git still marks as
// initializing (under the alias of the rerun or another one), or beside a finished checkout
// without identity state. The rerun removes those and finishes. A checkout without the marker
// is the user's, whatever git's lock says, and one with untracked files is kept and reported.
TEST_F(VrelAgentsAddE2ETest, AddWorktreeAfterAKilledRun) {
  bootstrap({"--invite-token", token()});
  std::string wts = repo_ + "/agents/worktrees";
  auto mark = [&](const std::string& name) {
    work_.Write("repo/agents/worktrees/.vrel-add-worktree-" + name, wts + "/" + name + "\n");
  };
  for (const std::string name : {"scout", "ghost", "users", "stale"}) {
    ASSERT_EQ(git(repo_, {"worktree", "add", "-q", wts + "/" + name, "-b", name}), "");
    ASSERT_EQ(git(repo_, {"worktree", "lock", "--reason", "initializing", wts + "/" + name}), "");
  }
  ASSERT_EQ(git(repo_, {"worktree", "add", "-q", wts + "/helper", "-b", "helper"}), "");
  ASSERT_EQ(git(repo_, {"worktree", "add", "-q", wts + "/mine", "-b", "mine"}), "");
  for (const std::string name : {"scout", "ghost", "helper", "stale"}) mark(name);
  work_.Write("repo/agents/worktrees/mine/draft.txt", "mine\n");
  work_.Write("repo/agents/worktrees/users/notes.txt", "users\n");
  work_.Write("repo/agents/worktrees/stale/notes.txt", "stale\n");

  auto scout = run(repo_, {"agents", "add-worktree", "dev", "--alias", "scout", "--json"});
  ASSERT_EQ(scout.code, 0) << scout.err;
  EXPECT_EQ(json::parse(scout.out)["worktree_path"], wts + "/scout");
  EXPECT_EQ(json::parse(run(wts + "/scout", {"whoami", "--json"}).out)["alias"], "scout");
  EXPECT_FALSE(fs::exists(wts + "/ghost")) << "a killed checkout under another name goes too";
  EXPECT_FALSE(fs::exists(wts + "/.vrel-add-worktree-ghost"));
  EXPECT_FALSE(fs::exists(wts + "/.vrel-add-worktree-scout"));
  // The user's own interrupted `git worktree add`, untracked file and lock included, survives.
  EXPECT_EQ(e2e::FileText(wts + "/users/notes.txt"), "users\n");
  EXPECT_NE(git(repo_, {"worktree", "list", "--porcelain"}).find("locked initializing"),
            std::string::npos);
  // A marked checkout with untracked files is kept and reported with what to do.
  EXPECT_EQ(e2e::FileText(wts + "/stale/notes.txt"), "stale\n");
  EXPECT_NE(
      scout.err.find("Kept the worktree an interrupted add-worktree left at " + wts +
                     "/stale: it has untracked files. Keep what you need from it, then "
                     "discard it with `git -C " +
                     repo_ + " worktree remove --force --force " + wts + "/stale` and rerun\n"),
      std::string::npos)
      << scout.err;

  json helper = okJSON(repo_, {"agents", "add-worktree", "dev", "--alias", "helper"});
  EXPECT_EQ(json::parse(run(wts + "/helper", {"whoami", "--json"}).out)["alias"], "helper");

  for (const std::string name : {"mine", "users"}) {
    auto r = run(repo_, {"agents", "add-worktree", "dev", "--alias", name});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("worktree path " + wts + "/" + name +
                         " already exists. If an interrupted add-worktree left it and "
                         "nothing in it is needed, discard it with `git -C " +
                         repo_ + " worktree remove --force " + wts + "/" + name + "` and rerun\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(e2e::FileText(wts + "/mine/draft.txt"), "mine\n");
  EXPECT_EQ(e2e::FileText(wts + "/users/notes.txt"), "users\n");
}

// --agents-dir, and every folder of the layout, are taken after following links: a link that
// leads out of the repository is refused before anything is written there.
// Two add-worktrees killed once their agents' keys were on disk: a plain rerun cannot tell
// which to finish and names both, neither is removed, and each is finished by its rerun (by
// --alias, then the one left by a plain rerun) as the agent with the key it already had.
TEST_F(VrelAgentsAddE2ETest, SeveralKilledAddWorktreesAreFinishedOneByOne) {
  bootstrap({"--invite-token", token()});
  const std::string wts = repo_ + "/agents/worktrees";
  std::map<std::string, std::string> keys;
  for (const std::string name : {"one", "two"}) {
    const std::string key = wts + "/" + name + "/.vrel/signing.key";
    for (int step = 1; step < 60 && !fs::exists(key); ++step) {
      auto killed = run(repo_, {"agents", "add-worktree", "dev", "--alias", name},
                        {{"VREL_TEST_KILL_AT_STEP", std::to_string(step)}});
      ASSERT_EQ(killed.code, 128 + SIGKILL) << name << " finished before its key was written";
    }
    ASSERT_TRUE(fs::exists(key)) << name;
    keys[name] = e2e::FileText(key);
  }
  auto plain = run(repo_, {"agents", "add-worktree", "dev"});
  EXPECT_EQ(plain.code, 2);
  EXPECT_NE(plain.err.find("earlier runs of add-worktree for agents one, two stopped before they "
                           "finished; finish each with `vrel agents add-worktree --alias "
                           "<alias>`"),
            std::string::npos)
      << plain.err;
  auto one = run(repo_, {"agents", "add-worktree", "dev", "--alias", "one"});
  EXPECT_EQ(one.code, 0) << one.err;
  EXPECT_NE(one.err.find("An interrupted add-worktree left agent two at " + wts +
                         "/two with its identity; finish it with `vrel agents add-worktree "
                         "--alias two`"),
            std::string::npos)
      << one.err;
  json two = okJSON(repo_, {"agents", "add-worktree", "--json"});
  EXPECT_EQ(two["worktree_path"], wts + "/two") << two.dump();
  for (const auto& [name, key] : keys) {
    SCOPED_TRACE(name);
    EXPECT_EQ(json::parse(run(wts + "/" + name, {"whoami", "--json"}).out)["alias"], name);
    EXPECT_EQ(e2e::FileText(wts + "/" + name + "/.vrel/signing.key"), key);
    EXPECT_FALSE(fs::exists(wts + "/.vrel-add-worktree-" + name));
  }
  auto done = run(repo_, {"agents", "add-worktree", "dev", "--alias", "one"});
  EXPECT_EQ(done.code, 2) << "a finished agent's alias is taken";
}

TEST_F(VrelAgentsAddE2ETest, LayoutPathsThatLeaveTheRepositoryAreRefused) {
  testsupport::TempDir outside{"vrel-outside"};
  fs::create_directory_symlink(outside.path(), repo_ + "/lnk");
  auto r = run(
      repo_, {"agents", "bootstrap", tpl_, "--agents-dir", "lnk/team", "--invite-token", token()});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("outside the repository"), std::string::npos) << r.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 0);

  bootstrap({"--invite-token", token()});
  fs::remove_all(repo_ + "/agents/worktrees");
  fs::create_directory_symlink(outside.path(), repo_ + "/agents/worktrees");
  auto wt = run(repo_, {"agents", "add-worktree", "dev", "--alias", "scout"});
  EXPECT_EQ(wt.code, 2) << wt.err;
  EXPECT_NE(wt.err.find("agents layout path " + repo_ + "/agents/worktrees resolves to "),
            std::string::npos)
      << wt.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 0);
}

// Keys this program does not know stay as the user wrote them, whatever their length, and the
// next add reads the file the last one left.
TEST_F(VrelAgentsAddE2ETest, TeamYAMLWithLongUnknownKeysReadsBackAfterEachAdd) {
  bootstrap({"--invite-token", token()});
  const std::string yaml = repo_ + "/agents/team.yaml";
  const std::string top(1100, 'k');
  // As written between double quotes: the text holds quotes of its own.
  const std::string inner = std::string(1030, 'r') + R"( \"quoted\")";
  std::string text = e2e::FileText(yaml);
  text += "? \"" + top + "\"\n: kept\n";
  const std::string dev = "  dev:\n";
  ASSERT_NE(text.find(dev), std::string::npos) << text;
  text.insert(text.find(dev) + dev.size(), "    ? \"" + inner + "\"\n    : [1, 2]\n");
  work_.Write("repo/agents/team.yaml", text);
  for (const std::string resp : {"qa", "qb"}) {
    auto r = run(repo_, {"agents", "add", resp, "--role", "dev", "--layout-only"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Read back by the program itself: the unknown keys and their values are all there.
    auto plan = run(repo_, {"agents", "plan", "--json"});
    ASSERT_EQ(plan.code, 0) << plan.err;
    const std::string written = e2e::FileText(yaml);
    EXPECT_NE(written.find("? \"" + top + "\"\n: kept\n"), std::string::npos) << written;
    EXPECT_NE(written.find("    ? \"" + inner + "\"\n    : [1, 2]\n"), std::string::npos)
        << written;
  }
}

// A team.yaml naming an agent whose home or role file is gone (as an older version left it when
// killed) does not stop the commands that finish or change the layout: they say what is missing.
TEST_F(VrelAgentsAddE2ETest, AnAgentWhoseFilesAreMissingIsReportedNotFatal) {
  bootstrap({"--invite-token", token()});
  fs::remove_all(repo_ + "/agents/home/reviewer");
  auto r = run(repo_, {"agents", "add", "qa", "--role", "dev", "--layout-only", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto w = warnings(json::parse(r.out));
  ASSERT_EQ(w.size(), 1u) << r.out;
  EXPECT_EQ(w[0].find("agent \"reviewer\" has no home: " + repo_), 0u) << w[0];
  EXPECT_NE(w[0].find("/AGENTS.md does not exist (team.yaml names it, but it was never finished"),
            std::string::npos)
      << w[0];
  auto plan = run(repo_, {"agents", "plan"});
  EXPECT_EQ(plan.code, 2);
  EXPECT_NE(plan.err.find("agents layout " + repo_ + "/agents is unfinished: agent \"reviewer\""),
            std::string::npos)
      << plan.err;
}

TEST_F(VrelAgentsAddE2ETest, GlobalAddThroughAFailureAndItsRerun) {
  auto kp = vrelid::GenerateKeypair();
  ASSERT_TRUE(kp.has_value());
  ASSERT_TRUE(
      vrelid::writePrivateKey(home_.Join(".vrelid/controllers/agents.example.key"), kp->private_key)
          .has_value());
  bootstrap(
      {"--namespace", "agents.example", "--team", "core", "--telvo-url", stack_->ServiceURL()});
  std::string agents = repo_ + "/agents";
  std::string team_key = home_.Join(".vrelid/team-keys/agents.example/core.key");
  ASSERT_TRUE(fs::exists(team_key));

  // Without the team key the certificate step fails after the registry accepted the claim.
  fs::rename(team_key, team_key + ".aside");
  std::vector<std::string> add{
      "agents",         "add",    "ops",  "--global",    "--namespace",
      "agents.example", "--team", "core", "--telvo-url", stack_->ServiceURL()};
  auto first = run(repo_, add);
  EXPECT_EQ(first.code, 1);
  std::string pending = agents + "/home/ops/.vrel/agents-add-global-pending.yaml";
  EXPECT_NE(first.err.find("\n\nVRELID accepted the global address claim for "
                           "agents.example/tester-ops. Retry with:\n  vrel agents add --global "
                           "ops --namespace agents.example --team core\nDo not delete " +
                           pending),
            std::string::npos)
      << first.err;
  EXPECT_NE(e2e::FileText(pending).find("atomic_claim_applied:"), std::string::npos);

  // The rerun finishes with the state of the first run; a changed prefix is only a warning.
  fs::rename(team_key + ".aside", team_key);
  add.insert(add.end(), {"--identity-prefix", "someone", "--json"});
  auto second = run(repo_, add);
  ASSERT_EQ(second.code, 0) << second.err;
  json out = json::parse(second.out);
  EXPECT_EQ(out["team_source"], "byot");
  EXPECT_EQ(out["agent"]["global_address"], "agents.example/tester-ops");
  EXPECT_EQ(out["warnings"][0],
            "using pending identity prefix tester; --identity-prefix someone is ignored on retry");
  EXPECT_FALSE(fs::exists(pending));
  std::string identity = e2e::FileText(agents + "/home/ops/.vrel/identity.yaml");
  EXPECT_NE(identity.find("custody: self"), std::string::npos) << identity;
  EXPECT_NE(identity.find("registry_status: registered"), std::string::npos) << identity;
  auto who = run(agents + "/home/ops", {"whoami", "--json"});
  EXPECT_EQ(json::parse(who.out)["address"], "agents.example/tester-ops") << who.err;
  auto done = run(repo_, add);
  EXPECT_EQ(done.code, 2) << "a finished add is not resumed";
}

// Layout changes racing as real processes: the layout lock lets each finish on what the others
// wrote, so every agent ends up in team.yaml with an identity of its own.
TEST_F(VrelAgentsAddE2ETest, ConcurrentAddsAllLand) {
  bootstrap({"--invite-token", token()});
  std::string agents = repo_ + "/agents";
  std::vector<e2e::VrelRun> results(3);
  std::vector<std::string> names{"ops", "docs", "qa"};
  {
    std::vector<std::jthread> runs;
    for (size_t i = 0; i < names.size(); ++i) {
      runs.emplace_back([&, i] { results[i] = run(repo_, {"agents", "add", names[i]}); });
    }
  }
  std::string yaml = e2e::FileText(agents + "/team.yaml");
  std::set<std::string> aliases;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(results[i].code, 0) << results[i].err;
    EXPECT_NE(yaml.find("  " + names[i] + ":\n    role_name: " + names[i] + "\n"),
              std::string::npos)
        << yaml;
    auto who = run(agents + "/home/" + names[i], {"whoami", "--json"});
    ASSERT_EQ(who.code, 0) << who.err;
    aliases.insert(json::parse(who.out)["alias"].get<std::string>());
  }
  EXPECT_EQ(aliases.size(), names.size()) << "no alias planned twice";
}

// A first run with a mistyped --telvo-url gets the address claimed and then fails to connect; the
// rerun with the corrected URL finishes with it instead of the URL kept from the first run.
TEST_F(VrelAgentsAddE2ETest, GlobalAddRetryUsesTheCorrectedServiceURL) {
  auto kp = vrelid::GenerateKeypair();
  ASSERT_TRUE(kp.has_value());
  ASSERT_TRUE(
      vrelid::writePrivateKey(home_.Join(".vrelid/controllers/agents.example.key"), kp->private_key)
          .has_value());
  bootstrap(
      {"--namespace", "agents.example", "--team", "core", "--telvo-url", stack_->ServiceURL()});
  std::string agents = repo_ + "/agents";
  std::vector<std::string> add{"agents",         "add",    "ops", "--global", "--namespace",
                               "agents.example", "--team", "core"};
  auto with = [&](const std::string& url) {
    auto a = add;
    a.insert(a.end(), {"--telvo-url", url});
    return a;
  };
  auto first = run(repo_, with("http://127.0.0.1:1"));
  EXPECT_EQ(first.code, 1) << first.err;
  std::string pending = agents + "/home/ops/.vrel/agents-add-global-pending.yaml";
  ASSERT_TRUE(fs::exists(pending)) << first.err;

  auto second = run(repo_, with(stack_->ServiceURL()));
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_FALSE(fs::exists(pending));
  std::string ws = e2e::FileText(agents + "/home/ops/.vrel/workspace.yaml");
  EXPECT_NE(ws.find("telvo_url: " + stack_->ServiceURL()), std::string::npos) << ws;
  auto who = run(agents + "/home/ops", {"whoami", "--json"});
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(json::parse(who.out)["address"], "agents.example/tester-ops");
}

// A template agent with `identity_scope: global` gets its own address claimed in the namespace
// and joins the team with it; the local agents join through local invites as before.
TEST_F(VrelAgentsAddE2ETest, BootstrapWithAGlobalTemplateAgent) {
  auto kp = vrelid::GenerateKeypair();
  ASSERT_TRUE(kp.has_value());
  ASSERT_TRUE(
      vrelid::writePrivateKey(home_.Join(".vrelid/controllers/agents.example.key"), kp->private_key)
          .has_value());
  work_.Write("tpl/team.yaml",
              "name: Demo\nroles:\n  dev:\n    file: roles/dev.md\nagents:\n"
              "  coder:\n    role_name: dev\n    identity_scope: global\n"
              "  reviewer:\n    role_name: dev\n    work: git_worktree\n");
  auto r = run(repo_, {"agents", "bootstrap", tpl_, "--namespace", "agents.example", "--team",
                       "core", "--telvo-url", stack_->ServiceURL(), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json out = json::parse(r.out);
  std::string address;
  for (const auto& a : out["agents"]) {
    if (a["responsibility"] == "coder") address = a["global_address"];
  }
  ASSERT_FALSE(address.empty()) << out.dump(2);
  std::string agents = repo_ + "/agents";
  auto coder = run(agents + "/home/coder", {"whoami", "--json"});
  ASSERT_EQ(coder.code, 0) << coder.err;
  EXPECT_EQ(json::parse(coder.out)["address"], address);
  EXPECT_FALSE(fs::exists(agents + "/home/coder/.vrel/agents-add-global-pending.yaml"));
  std::string identity = e2e::FileText(agents + "/home/coder/.vrel/identity.yaml");
  EXPECT_NE(identity.find("registry_status: registered"), std::string::npos) << identity;
  auto reviewer = run(agents + "/worktrees/reviewer", {"whoami", "--json"});
  ASSERT_EQ(reviewer.code, 0) << reviewer.err;
  EXPECT_EQ(json::parse(reviewer.out)["team_id"], json::parse(coder.out)["team_id"]);

  // Provisioned: the plan keeps the claimed name, and provisioning again changes nothing.
  json prov = okJSON(repo_, {"agents", "provision", "--namespace", "agents.example", "--team",
                             "core", "--skip-roles"});
  for (const auto& a : prov["agents"]) {
    if (a["responsibility"] == "coder") {
      EXPECT_EQ(a["global_address"], address);
    }
  }
}

TEST_F(VrelAgentsAddE2ETest, LegacyLayoutBesideTheTemplate) {
  work_.Write("tpl/team.yaml",
              "name: Demo\nroles:\n  dev:\n    file: roles/dev.md\n"
              "agents:\n  coder:\n    role_name: dev\n"
              "worktrees:\n  - name: Helper One\n    role_name: dev\n");
  std::string plain = dir("plain");
  auto r = run(plain, {"agents", "bootstrap", tpl_, "--work-directory", repo_, "--invite-token",
                       token(), "--skip-roles", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json out = json::parse(r.out);
  EXPECT_EQ(out["layout_mode"], "legacy");
  EXPECT_EQ(out["home_root"], tpl_ + "/agents");
  EXPECT_EQ(out["work_directory"], repo_);
  std::string home = tpl_ + "/agents/coder";
  EXPECT_EQ(fs::read_symlink(home + "/AGENTS.md"), tpl_ + "/home/coder/AGENTS.md");
  EXPECT_EQ(fs::read_symlink(home + "/work"), repo_);
  std::string helper = tpl_ + "/worktrees/repo-helper-one";
  auto who = run(helper, {"whoami", "--json"});
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(json::parse(who.out)["alias"], "helper-one");

  auto both = run(
      plain, {"agents", "bootstrap", tpl_, "--work-directory", repo_, "--agents-dir", "agents"});
  EXPECT_EQ(both.code, 2);
  EXPECT_EQ(both.err, "--agents-dir cannot be combined with --work-directory\n");
}

TEST_F(VrelAgentsAddE2ETest, ForkedTemplateThroughTheGitHubProgram) {
  // A template repository where the fake GitHub program finds OWNER/REPO.
  std::string gh_root = dir("gh");
  std::string src = gh_root + "/acme/team-tpl";
  fs::create_directories(src);
  fs::copy(tpl_, src, fs::copy_options::recursive);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"init", "-q"}, {"add", "-A"}, {"commit", "-q", "-m", "tpl"}}) {
    args.insert(args.begin(),
                {"git", "-C", src, "-c", "user.email=t@example.test", "-c", "user.name=t"});
    base::ProcessOptions o;
    o.args = args;
    o.capture_stderr = true;
    auto g = base::RunProcess(base::Context::Background(), o);
    ASSERT_TRUE(g.has_value() && g->status == 0);
  }
  std::string path = std::string(VREL_FAKE_AGENTS_DIR) + ":/usr/bin:/bin";
  // No service is named: the dry run asks none.
  e2e::Env env = {{"PATH", path},
                  {"FAKE_GH_ROOT", gh_root},
                  {"FAKE_GH_LOG", work_.Join("gh.log")},
                  {"TELVO_URL", std::nullopt},
                  {"VRELID_REGISTRY_URL", std::nullopt}};
  auto r =
      run(repo_, {"agents", "bootstrap", "gh:acme/team-tpl", "--fork", "--dry-run", "--json"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  json out = json::parse(r.out);
  EXPECT_EQ(out["template_cloned"], true);
  EXPECT_EQ(out["template_ref"], "gh:acme/team-tpl");
  std::string checkout = out["template_dir"];
  EXPECT_FALSE(fs::exists(checkout)) << "the temporary checkout is gone after the command";
  std::string log = e2e::FileText(work_.Join("gh.log"));
  EXPECT_TRUE(
      log.starts_with("repo fork acme/team-tpl --clone --default-branch-only -- --depth 1 "))
      << log;

  // Without the program, and with a reference that names no repository.
  env["PATH"] = "/usr/bin:/bin";
  auto missing =
      run(repo_, {"agents", "bootstrap", "gh:acme/team-tpl", "--fork", "--dry-run"}, env);
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("--fork requires the GitHub CLI (gh). Install it from "))
      << missing.err;
  auto url =
      run(repo_, {"agents", "bootstrap", "https://example.invalid/x/tpl.git", "--fork"}, env);
  EXPECT_EQ(url.err, "--fork requires a gh:OWNER/REPO template ref\n");
  EXPECT_EQ(url.code, 1);
}

}  // namespace
}  // namespace vrel_agents_add_e2e
