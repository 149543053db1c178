// `vrel agents` end to end on vrel-stack with real git: a team of three bootstrapped from a
// template into a fresh repository, plan and provision of a layout, the roll-back of a failed
// bootstrap, and hostile templates refused with nothing written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/process.h"
#include "tests/e2e/session.h"
#include "tests/e2e/vrel_runner.h"
#include "vrelconfig/team_state.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_agents_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Every path under `dir`, relative, sorted: what a refused command must leave unchanged.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (rel == ".git" || rel.starts_with(".git/")) continue;
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class VrelAgentsE2ETest : public e2e::TwoAgentSession {
 protected:
  void SetUp() override {
    e2e::TwoAgentSession::SetUp();
    repo_ = dir("repo");
    git({"init", "-q"});
    git({"commit", "-q", "--allow-empty", "-m", "init"});
    writeTemplate();
  }

  void writeTemplate() {
    tpl_ = dir("tpl");
    work_.Write("tpl/team.yaml",
                "name: Demo\n"
                "roles:\n"
                "  dev:\n"
                "    file: roles/dev.md\n"
                "  reviewer:\n"
                "    title: Code Reviewer\n"
                "    file: roles/reviewer.md\n"
                "agents:\n"
                "  coder:\n"
                "    role_name: dev\n"
                "  planner:\n"
                "    role_name: dev\n"
                "  reviewer:\n"
                "    role_name: reviewer\n"
                "    work: git_worktree\n");
    work_.Write("tpl/roles/dev.md", "# Dev playbook\n");
    work_.Write("tpl/roles/reviewer.md", "# Review playbook\n");
    work_.Write("tpl/docs/team.md", "# Team rules\n");
    for (const char* a : {"coder", "planner", "reviewer"}) {
      work_.Write(std::string("tpl/home/") + a + "/AGENTS.md", std::string("# ") + a + "\n");
    }
    work_.Write("tpl/home/coder/notes/start.md", "start here\n");
  }

  void git(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"git", "-C", repo_, "-c", "user.email=t@example.test", "-c", "user.name=t"});
    base::ProcessOptions o;
    o.args = args;
    o.capture_stderr = true;
    auto r = base::RunProcess(base::Context::Background(), o);
    ASSERT_TRUE(r.has_value() && r->status == 0) << args[5];
  }

  std::string token() {
    auto r = run(alice_, {"team", "invite", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out)["token"];
  }
  std::string teamID() { return vrelconfig::LoadTeamState(alice_).value().active_team; }

  std::string repo_, tpl_;
};

TEST_F(VrelAgentsE2ETest, BootstrapsATeamOfThreeIntoAFreshRepository) {
  auto r = run(repo_, {"agents", "bootstrap", tpl_, "--invite-token", token(), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json out = json::parse(r.out);
  EXPECT_EQ(out["dry_run"], false);
  EXPECT_EQ(out["roles_installed"], true);
  EXPECT_EQ(out["instructions_installed"], true);
  EXPECT_EQ(out["layout_mode"], "in-repo");
  EXPECT_EQ(out["agents_dir"], repo_ + "/agents");
  EXPECT_EQ(out["work_directory"], repo_);
  EXPECT_EQ(out["identity_prefix"], "tester");
  EXPECT_FALSE(out.contains("next_commands"));
  ASSERT_EQ(out["agents"].size(), 3u);
  std::string wt = repo_ + "/agents/worktrees/reviewer";
  EXPECT_EQ(out["agents"][2], json::parse(R"({"responsibility":"reviewer","role_name":"reviewer",
      "name":"eve","alias":"eve","identity_scope":"local","home_dir":")" +
                                          repo_ + R"(/agents/home/reviewer","workspace_dir":")" +
                                          wt + R"(","instructions":")" + repo_ +
                                          R"(/agents/home/reviewer/AGENTS.md","work_binding":
      "git_worktree","worktree_name":"reviewer","work_dir":")" +
                                          wt + R"("})"));

  // Each agent is bound to the inviting team under its planned alias: alice and bob are the
  // team's already, so the plan skips them.
  struct Agent {
    std::string dir, alias;
  };
  for (const auto& a : std::vector<Agent>{{repo_ + "/agents/home/coder", "charlie"},
                                          {repo_ + "/agents/home/planner", "dave"},
                                          {wt, "eve"}}) {
    SCOPED_TRACE(a.dir);
    EXPECT_EQ(vrelconfig::LoadTeamState(a.dir).value().active_team, teamID());
    auto who = run(a.dir, {"whoami", "--json"});
    ASSERT_EQ(who.code, 0) << who.err;
    EXPECT_EQ(json::parse(who.out)["alias"], a.alias);
  }
  // The homes: the template's files, the instruction links and the work link.
  std::string coder = repo_ + "/agents/home/coder";
  EXPECT_EQ(e2e::FileText(coder + "/notes/start.md"), "start here\n");
  EXPECT_EQ(fs::read_symlink(coder + "/CLAUDE.md"), "AGENTS.md");
  EXPECT_EQ(fs::read_symlink(coder + "/work"), repo_);
  EXPECT_EQ(fs::read_symlink(repo_ + "/agents/home/reviewer/work"), wt);
  EXPECT_EQ(e2e::FileText(repo_ + "/agents/team.yaml"), e2e::FileText(tpl_ + "/team.yaml"));
  EXPECT_EQ(e2e::FileText(repo_ + "/.gitignore"),
            "# Auto-written by vrel agents (do not remove)\n/agents/home/*/.vrel/\n"
            "/agents/home/*/work\n/agents/worktrees/\n");

  // Roles and instructions reached the team.
  auto roles = run(alice_, {"roles", "show", "reviewer", "--json"});
  ASSERT_EQ(roles.code, 0) << roles.err;
  EXPECT_NE(roles.out.find("Review playbook"), std::string::npos) << roles.out;
  auto instructions = run(alice_, {"instructions", "show", "--json"});
  EXPECT_NE(instructions.out.find("Team rules"), std::string::npos) << instructions.out;

  // Plan of the provisioned layout, then provision: nothing to initialise again.
  auto plan = run(repo_, {"agents", "plan"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_TRUE(plan.out.starts_with("Agents provision plan (dry run)\nAgents dir: " + repo_ +
                                   "/agents\nIdentity prefix: tester\n\nAgents:\n- coder: "
                                   "scope=local name=charlie role=dev alias=charlie home=" +
                                   coder + " work=" + repo_ +
                                   " (repo_root)\n    team_alias: existing (existing agent "
                                   "identity: charlie)\n"))
      << plan.out;
  EXPECT_TRUE(plan.out.ends_with("\nAfter provisioning, start agents from:\n  cd " + coder +
                                 "\n  cd " + repo_ + "/agents/home/planner\n  cd " + wt + "\n"))
      << plan.out;
  auto prov = run(repo_, {"agents", "provision", "--json"});
  ASSERT_EQ(prov.code, 0) << prov.err;
  json p = json::parse(prov.out);
  EXPECT_EQ(p["dry_run"], false);
  EXPECT_FALSE(p.contains("team_source")) << "nothing was initialised";
  EXPECT_FALSE(p.contains("next_commands"));

  // One workspace moved aside: partially provisioned, refused.
  fs::rename(repo_ + "/agents/home/planner/.vrel", work_.Join("planner-vrel"));
  auto partial = run(repo_, {"agents", "provision"});
  EXPECT_EQ(partial.code, 2);
  EXPECT_TRUE(partial.err.starts_with(
      "agents layout is partially provisioned (2 existing workspaces, 1 clean workspaces)."))
      << partial.err;
}

TEST_F(VrelAgentsE2ETest, DryRunAndLayoutOnlyThenProvision) {
  auto dry = run(repo_, {"agents", "bootstrap", tpl_, "--dry-run", "--json"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  json d = json::parse(dry.out);
  EXPECT_EQ(d["dry_run"], true);
  EXPECT_EQ(d["roles_installed"], false);
  ASSERT_EQ(d["next_commands"].size(), 3u);
  EXPECT_EQ(d["next_commands"][0], "cd " + repo_ +
                                       "/agents/home/coder && vrel init --name alice "
                                       "--role-name dev --do-not-touch-agents-md --alias alice");
  EXPECT_EQ(tree(repo_), std::vector<std::string>{}) << "a dry run writes nothing";

  // The layout alone needs no team source.
  auto layout = run(repo_, {"agents", "bootstrap", tpl_, "--layout-only"});
  ASSERT_EQ(layout.code, 0) << layout.err;
  EXPECT_NE(layout.out.find("\nMode: layout-only\n"), std::string::npos) << layout.out;
  EXPECT_NE(layout.out.find("\nRoles: not installed\n"), std::string::npos) << layout.out;
  EXPECT_NE(layout.out.find("\nInitialize/connect each agent workspace:\n  cd "),
            std::string::npos);
  EXPECT_FALSE(fs::exists(repo_ + "/agents/home/coder/.vrel"));

  // A second bootstrap never adopts the layout.
  auto again = run(repo_, {"agents", "bootstrap", tpl_, "--layout-only"});
  EXPECT_EQ(again.code, 2);
  EXPECT_TRUE(again.err.starts_with("agents directory already exists at " + repo_ + "/agents.\n"))
      << again.err;

  // Provision: no source, then two sources, are refused before any change.
  auto none = run(repo_, {"agents", "provision"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err,
            "vrel agents provision requires a team source before it can mutate files: set "
            "TELVO_API_KEY, --invite-token, --username, --namespace/--team, or run from an "
            "initialized vrel workspace to forward its current team\n");
  auto user = run(repo_, {"agents", "plan", "--username", "u"});
  EXPECT_EQ(user.code, 2);
  EXPECT_TRUE(
      user.err.starts_with("vrel agents provision does not create a hosted team from "
                           "--username"))
      << user.err;
  EXPECT_FALSE(fs::exists(repo_ + "/agents/worktrees/reviewer/.vrel"));

  auto prov = run(repo_, {"agents", "provision", "--invite-token", token(), "--skip-roles"});
  ASSERT_EQ(prov.code, 0) << prov.err;
  EXPECT_NE(prov.out.find("Agents provision complete\n"), std::string::npos);
  EXPECT_NE(prov.out.find("\nTeam source: invite\n"), std::string::npos) << prov.out;
  EXPECT_EQ(prov.out.find("After provisioning"), std::string::npos);
  EXPECT_EQ(vrelconfig::LoadTeamState(repo_ + "/agents/worktrees/reviewer").value().active_team,
            teamID());
}

TEST_F(VrelAgentsE2ETest, FailedInitialisationRollsTheLayoutBack) {
  work_.Write("repo/.gitignore", "build/");
  auto r = run(repo_, {"agents", "bootstrap", tpl_, "--invite-token", "not-a-token"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find(" (rolled back newly-created agents layout, generated worktrees, "
                       "generated branches, and .gitignore changes for " +
                       repo_ + "/agents; retry is safe)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(tree(repo_), std::vector<std::string>{".gitignore"});
  EXPECT_EQ(e2e::FileText(repo_ + "/.gitignore"), "build/");
  base::ProcessOptions o;
  o.args = {"git", "-C", repo_, "branch", "--list", "reviewer"};
  auto branches = base::RunProcess(base::Context::Background(), o);
  ASSERT_TRUE(branches.has_value());
  EXPECT_EQ(branches->out, "") << "the branch this run created is gone";
}

TEST_F(VrelAgentsE2ETest, HostileTemplatesAreRefusedWithNothingWritten) {
  testsupport::TempDir secrets{"vrel-secrets"};
  secrets.Write("id_ed25519", "PRIVATE\n");
  secrets.Write("home/AGENTS.md", "x\n");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string err;
    int code = 2;
  };
  std::string yaml = e2e::FileText(tpl_ + "/team.yaml");
  auto setYAML = [&](const std::string& from, const std::string& to) {
    std::string y = yaml;
    y.replace(y.find(from), from.size(), to);
    work_.Write("tpl/team.yaml", y);
  };
  std::vector<Case> cases = {
      {"playbook outside the template",
       [&] { setYAML("file: roles/dev.md", "file: ../../secrets/id_ed25519"); },
       "role \"dev\" file must not contain .. path traversal\n"},
      {"linked playbook",
       [&] {
         fs::create_symlink(secrets.Join("id_ed25519"), tpl_ + "/roles/leak.md");
         setYAML("file: roles/dev.md", "file: roles/leak.md");
       },
       "template path " + tpl_ +
           "/roles/leak.md is a symbolic link; templates must not contain "
           "symbolic links\n"},
      {"linked home",
       [&] {
         fs::remove_all(tpl_ + "/home/coder");
         fs::create_symlink(secrets.Join("home"), tpl_ + "/home/coder");
       },
       "template path " + tpl_ +
           "/home/coder is a symbolic link; templates must not contain "
           "symbolic links\n"},
      {"link inside a home",
       [&] { fs::create_symlink(secrets.Join("id_ed25519"), tpl_ + "/home/coder/key"); },
       "template path " + tpl_ +
           "/home/coder/key is a symbolic link; templates must not "
           "contain symbolic links\n"},
      {"home template outside",
       [&] {
         setYAML("role_name: dev\n  planner",
                 "role_name: dev\n    home_template: ../secrets/home\n  planner");
       },
       "agent \"coder\" home_template must not contain .. path traversal\n"},
      // Nine levels of nine references in a key this program does not know: refused while
      // reading, before it could be copied into the layout and expanded by a later rewrite.
      {"alias bomb",
       [&] {
         std::string bomb = "lol:\n  a: &a [x, x, x, x, x, x, x, x, x]\n";
         for (char c = 'b'; c <= 'i'; ++c) {
           std::string n(1, c), p(1, static_cast<char>(c - 1));
           bomb += "  " + n + ": &" + n + " [*" + p + ", *" + p + ", *" + p + ", *" + p + ", *" +
                   p + ", *" + p + ", *" + p + ", *" + p + ", *" + p + "]\n";
         }
         work_.Write("tpl/team.yaml", yaml + bomb);
       },
       "parse team.yaml: yaml: line 21: aliases expand to more than 10000 nodes\n", 1},
      {"null key", [&] { work_.Write("tpl/team.yaml", yaml + "~: x\n"); },
       "parse team.yaml: yaml: line 16: mapping key is null; keys must be text\n", 1},
      {"linked team.yaml",
       [&] {
         secrets.Write("team.yaml", yaml);
         fs::remove(tpl_ + "/team.yaml");
         fs::create_symlink(secrets.Join("team.yaml"), tpl_ + "/team.yaml");
       },
       "template path " + tpl_ +
           "/team.yaml is a symbolic link; templates must not contain symbolic links\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tpl_);
    writeTemplate();
    c.make();
    auto r = run(repo_, {"agents", "bootstrap", tpl_, "--invite-token", token()});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(tree(repo_), std::vector<std::string>{});
  }
}

// A template that carries vrel's own state for an agent (its signing key, its runner settings
// with a service to start, a binding) is refused naming the path, wherever the folder stands,
// at any depth and whether it is a file or a folder: nothing is written to the repository, no
// agent resumes with the template author's key and no command of the template runs. The names
// vrel keeps inside its folders are ordinary content anywhere else.
TEST_F(VrelAgentsE2ETest, TemplatesCarryNoRuntimeState) {
  const std::string marker = work_.Join("service-started");
  const std::string run_json =
      R"({"services":[{"name":"svc","command":"touch )" + marker + R"("}]})";
  struct Case {
    std::string path;  // under the template
    bool folder;       // a folder holding signing.key and run.json, else a file
  };
  const std::vector<Case> cases = {
      {"home/coder/.vrel", true},
      {"home/coder/.vrel", false},
      {"home/planner/notes/deep/.vrel", true},
      {"home/coder/.config/vrel", true},
      {"home/coder/.vrelid", true},
      {"docs/.vrel", true},
      {"roles/extra/.vrelid", false},
      {".vrel", true},
      {"agents/coder/.vrel", true},
      {"misc/a/.config/vrel", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.folder ? " as a folder" : " as a file"));
    fs::remove_all(tpl_);
    writeTemplate();
    if (c.folder) {
      work_.Write("tpl/" + c.path + "/signing.key", "PRIVATE\n");
      work_.Write("tpl/" + c.path + "/run.json", run_json);
    } else {
      work_.Write("tpl/" + c.path, run_json);
    }
    const auto before = tree(tpl_);
    auto r = run(repo_, {"agents", "bootstrap", tpl_, "--invite-token", token()});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err, "template path " + tpl_ + "/" + c.path +
                         " is vrel runtime state; templates must not carry runtime state (keys, "
                         "bindings, runner settings): remove it from the template\n");
    EXPECT_EQ(tree(repo_), std::vector<std::string>{});
    EXPECT_EQ(tree(tpl_), before);
    EXPECT_FALSE(fs::exists(marker));
  }

  // What vrel keeps inside its folders is named like ordinary files: elsewhere it is content.
  for (const char* path :
       {"docs/context/architecture.md", "docs/workspace.yaml", "home/coder/run.json",
        "home/coder/notes/signing.key", "home/reviewer/team-certs/a.pem", "roles/extra/run.json"}) {
    SCOPED_TRACE(path);
    fs::remove_all(tpl_);
    fs::remove_all(repo_);
    repo_ = dir("repo");
    git({"init", "-q"});
    git({"commit", "-q", "--allow-empty", "-m", "init"});
    writeTemplate();
    work_.Write(std::string("tpl/") + path, "ordinary\n");
    auto r = run(repo_, {"agents", "bootstrap", tpl_, "--layout-only"});
    EXPECT_EQ(r.code, 0) << r.err;
    if (std::string_view(path).starts_with("home/")) {
      EXPECT_EQ(e2e::FileText(repo_ + "/agents/home/" + std::string(path).substr(5)), "ordinary\n");
    }
  }
}

// The legacy layout keeps the agents' homes beside the template (or under --home-root). A home
// is the team's own when its key holds the team's certificate, whatever path, link, move or
// restore brought it there, and a rerun takes it up (homes an earlier release made have no
// record of this bootstrap); runtime state anywhere else in the template, or a home whose key the
// team did not certify, is refused before anything is written, and no message asks the user to
// remove an agent's .vrel.
TEST_F(VrelAgentsE2ETest, ALegacyTemplateNeverHandsItsRuntimeStateToAnAgent) {
  const std::string marker = work_.Join("service-started");
  const std::string run_json =
      R"({"services":[{"name":"svc","command":"touch )" + marker + R"("}]})";
  const std::string plain = dir("plain");
  auto writeLegacy = [&](const std::string& name) {
    work_.Write(name + "/team.yaml",
                "name: Demo\nroles:\n  dev:\n    file: roles/dev.md\nagents:\n  coder:\n"
                "    role_name: dev\n");
    work_.Write(name + "/roles/dev.md", "# Dev\n");
    work_.Write(name + "/home/coder/AGENTS.md", "# coder\n");
    return work_.Join(name);
  };
  auto bootstrap = [&](const std::string& tpl, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"agents",           "bootstrap", tpl,
                                  "--work-directory", repo_,       "--skip-roles",
                                  "--invite-token",   token()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(plain, args);
  };
  auto foreignHome = [&](const std::string& home, const std::string& state) {
    return "agent home " + home + " holds vrel runtime state (" + home + "/" + state +
           ") whose key holds no certificate of team " + teamID() +
           "; refusing to take over its keys and settings: choose another --home-root\n";
  };
  struct Row {
    std::string state;  // under the template
    bool home;          // inside an agent's home
  };
  for (const Row& row : {Row{"agents/coder/.vrel", true}, Row{"agents/coder/.vrelid", true},
                         Row{"agents/coder/.config/vrel", true}, Row{"agents/.vrel", false}}) {
    for (bool tracked : {false, true}) {
      SCOPED_TRACE(row.state + (tracked ? " tracked by git" : " in an archive"));
      const std::string name = std::string("legacy-") + (tracked ? "git-" : "") +
                               std::to_string(std::hash<std::string>{}(row.state) % 10000);
      const std::string tpl = writeLegacy(name);
      work_.Write(name + "/" + row.state + "/signing.key", "PRIVATE\n");
      work_.Write(name + "/" + row.state + "/run.json", run_json);
      if (tracked) {
        ASSERT_NE(e2e::Session::git(tpl, {"init", "-q"}), "failed");
        ASSERT_NE(e2e::Session::git(tpl, {"add", "-A", "-f"}), "failed");
        ASSERT_NE(e2e::Session::git(tpl, {"commit", "-qm", "template"}), "failed");
      }
      const auto before = tree(tpl);
      auto r = bootstrap(tpl);
      EXPECT_EQ(r.code, 2) << r.err;
      if (row.home) {
        EXPECT_EQ(r.err, foreignHome(tpl + "/agents/coder", row.state.substr(13)));
      } else {
        EXPECT_EQ(r.err, "template path " + tpl + "/" + row.state +
                             " is vrel runtime state; templates must not carry runtime state "
                             "(keys, bindings, runner settings): remove it from the template\n");
      }
      EXPECT_EQ(tree(tpl), before) << "nothing written into the template";
      EXPECT_FALSE(fs::exists(marker));
    }
  }

  // Homes under --home-root: one that holds a key no team certified.
  const std::string homes = dir("homes");
  work_.Write("homes/coder/.vrel/signing.key", "PRIVATE\n");
  auto foreign = bootstrap(writeLegacy("legacy-foreign"), {"--home-root", homes});
  EXPECT_EQ(foreign.code, 2) << foreign.err;
  EXPECT_EQ(foreign.err, foreignHome(homes + "/coder", ".vrel"));
  EXPECT_FALSE(fs::exists(homes + "/coder/AGENTS.md"));

  // The user's own bootstrap, then its reruns however the home came to be where it is.
  std::string tpl = writeLegacy("legacy-ok");
  auto first = bootstrap(tpl);
  ASSERT_EQ(first.code, 0) << first.err;
  const json was = okJSON(tpl + "/agents/coder", {"whoami"});
  auto rerun = [&](const std::string& how, const std::string& at) {
    SCOPED_TRACE(how);
    auto again = bootstrap(at);
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.err.find("remove it"), std::string::npos) << again.err;
    // The same identity, by its key and alias.
    json now = okJSON(at + "/agents/coder", {"whoami"});
    EXPECT_EQ(now["did"], was["did"]);
    EXPECT_EQ(now["alias"], was["alias"]);
  };
  rerun("as it was", tpl);
  // A release before the record: no record of the homes at all.
  fs::remove_all(home_.Join(".config/vrel/agents-setups"));
  rerun("made by an earlier release", tpl);
  // The project folder moved.
  const std::string moved = work_.Join("moved-ok");
  fs::rename(tpl, moved);
  tpl = moved;
  rerun("after a move", tpl);
  // Named through a linked parent folder.
  fs::create_directory_symlink(work_.path(), work_.Join("link"));
  rerun("through a linked parent", work_.Join("link/moved-ok"));
  // Restored from a `cp -a` backup: another directory, another inode and birth time.
  const std::string home = tpl + "/agents/coder";
  ASSERT_EQ(std::system(("cp -a '" + home + "' '" + work_.Join("backup") + "'").c_str()), 0);
  fs::remove_all(home);
  ASSERT_EQ(std::system(("cp -a '" + work_.Join("backup") + "' '" + home + "'").c_str()), 0);
  rerun("restored from a backup", tpl);

  // The same home made anew with a key of someone else's is not the team's.
  fs::rename(home, work_.Join("coder-old"));
  work_.Write("moved-ok/agents/coder/.vrel/signing.key", "PRIVATE\n");
  auto replaced = bootstrap(tpl);
  EXPECT_EQ(replaced.code, 2) << replaced.err;
  EXPECT_EQ(replaced.err, foreignHome(home, ".vrel"));
  EXPECT_FALSE(fs::exists(marker));
}

// Ctrl-C at the hosted "Username:" question of a bootstrap: the question comes before anything
// is written, so the interrupted run leaves the repository as it was.
TEST_F(VrelAgentsE2ETest, InterruptAtTheUsernamePromptLeavesNothing) {
  base::ProcessOptions o =
      ProcessOptions(repo_, {"agents", "bootstrap", tpl_, "--telvo-url", stack_->ServiceURL()},
                     {{"XDG_CONFIG_HOME", home_.Join(".config")}});
  o.pty = true;
  auto proc = base::Process::Start(std::move(o));
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  int terminal = (*proc)->TakeStdin();
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  std::string out;
  char buf[4096];
  bool interrupted = false;
  for (;;) {
    auto n = (*proc)->ReadOutput(base::Process::Stream::kStdout, ctx, buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
    if (!interrupted && out.find("Username") != std::string::npos) {
      ASSERT_TRUE(base::WriteAll(terminal, "\x03").has_value());  // the terminal's interrupt
      interrupted = true;
    }
  }
  close(terminal);
  auto status = (*proc)->Wait(ctx);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(interrupted) << out;
  EXPECT_NE(base::ExitCode(*status), 0);
  EXPECT_EQ(tree(repo_), std::vector<std::string>{}) << out;
}

}  // namespace
}  // namespace vrel_agents_e2e
