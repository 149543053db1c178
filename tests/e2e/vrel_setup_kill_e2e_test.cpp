// Every command that writes identity, membership or layout state, stopped at each of its steps
// in turn (each file it replaces, each claim, each change a service accepted), on one vrel-stack:
// the plain rerun finishes it, the identity it leaves answers whoami and mails both ways with a
// teammate, and mail that reached it before the kill is still there. The loop of a command ends
// at the first step it no longer reaches; a new step of a command is covered without being named.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "base/json.h"
#include "base/strings.h"
#include "tests/e2e/session.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/registry_client.h"

namespace vrel_setup_kill_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kDomain[] = "example.com";

// One run of a command under test: where it runs, and the identity it sets up or changes.
struct Target {
  std::string dir;
  std::vector<std::string> args;
  std::string identity_dir;  // blank: `dir`
  // Mail to the identity sent before the killed run, which must survive it.
  bool mail_before = false;
  std::string alias;  // the identity's alias when whoami cannot tell it before the rerun
};

struct Command {
  std::string name;
  std::function<Target(int step)> prepare;
  std::function<std::string()> peer;  // the teammate's directory
  // Whether the rerun after a kill finished, when its exit code alone does not say (and what
  // it must say about itself); nullptr: it exits 0.
  std::function<bool(const e2e::VrelRun& rerun, const Target&)> check_rerun;
};

class SetupKillE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    ASSERT_NO_FATAL_FAILURE(StartStack());
  }

  // A dashboard bootstrap token for `alias` in the hosted account "dash" (made on first use).
  std::string mintBootstrapToken(const std::string& alias) {
    auto post = [&](const std::string& path, const json& body) {
      vrelid::HTTPRequest req;
      req.method = "POST";
      req.url = stack_->ServiceURL() + path;
      req.body = body.dump();
      req.headers.Add("Content-Type", "application/json");
      req.headers.Add("Authorization", stack_->AdminAuthorization());
      auto resp = vrelid::HTTPClient::API().Do(base::Context::Background(), req, 1 << 20);
      EXPECT_TRUE(resp.has_value() && resp->status == 200);
      return resp ? json::parse(resp->body, nullptr, false) : json();
    };
    std::call_once(dash_made_, [&] { post("/v1/admin/api-keys", {{"username", "dash"}}); });
    json minted = post("/v1/admin/bootstrap-tokens",
                       {{"username", "dash"}, {"alias", alias}, {"lifetime", "ephemeral"}});
    return minted.is_object() ? minted.value("token", "") : "";
  }
  std::once_flag dash_made_;

  std::string aliasOf(const std::string& d) {
    auto who = run(d, {"whoami", "--json"});
    EXPECT_EQ(who.code, 0) << who.err;
    json j = json::parse(who.out, nullptr, false);
    return j.is_object() ? j.value("alias", "") : "";
  }

  // The identity in `d` answers whoami and mails both ways with the teammate in `peer` (whose
  // alias is `them`); the teammate's inbox is read once per command, for all its steps.
  void expectWorks(const std::string& d, const std::string& peer, const std::string& them,
                   const std::string& tag, bool mail_before) {
    std::string me = aliasOf(d);
    ASSERT_FALSE(me.empty());
    auto out = run(d, {"mail", "send", "--to", them, "--body", "from " + tag});
    EXPECT_EQ(out.code, 0) << out.err;
    auto back = run(peer, {"mail", "send", "--to", me, "--body", "to " + tag});
    EXPECT_EQ(back.code, 0) << back.err;
    auto mine = run(d, {"mail", "inbox", "--show-all"});
    EXPECT_EQ(mine.code, 0) << mine.err;
    EXPECT_NE(mine.out.find("to " + tag), std::string::npos) << mine.out;
    if (mail_before) {
      EXPECT_NE(mine.out.find("before " + tag), std::string::npos)
          << "mail from before the kill was lost:\n"
          << mine.out;
    }
  }

  // Kills `c` at step first, first + stride, ... until it finishes unkilled; after each kill the
  // plain rerun must finish and the identity work. Workers started at 1..stride with the same
  // stride cover every step between them. Returns the steps reached, one "killed at step" line
  // each.
  std::string killEachStep(const Command& c, int first = 1, int stride = 1) {
    std::string steps;
    const std::string peer = c.peer();
    const std::string them = aliasOf(peer);
    std::vector<std::string> sent;
    for (int step = first; step < 200; step += stride) {
      Target t = c.prepare(step);
      std::string id_dir = t.identity_dir.empty() ? t.dir : t.identity_dir;
      std::string tag = c.name + " #" + std::to_string(step) + ".";
      if (t.mail_before) {
        std::string to = t.alias.empty() ? aliasOf(id_dir) : t.alias;
        auto before = run(peer, {"mail", "send", "--to", to, "--body", "before " + tag});
        EXPECT_EQ(before.code, 0) << before.err;
      }
      auto killed = run(t.dir, t.args, {{"VREL_TEST_KILL_AT_STEP", std::to_string(step)}});
      if (killed.code == 0) {
        if (step == 1) ADD_FAILURE() << c.name << " reached no step";
        break;
      }
      if (killed.code != 128 + SIGKILL) {
        ADD_FAILURE() << c.name << " at step " << step
                      << " failed instead of being killed: " << killed.err;
        break;
      }
      const std::string at = killed.err.substr(killed.err.rfind("killed at step "));
      steps += at;
      SCOPED_TRACE(c.name + ", " + at);
      auto rerun = run(t.dir, t.args);
      if (c.check_rerun) {
        if (!c.check_rerun(rerun, t)) continue;
      } else {
        EXPECT_EQ(rerun.code, 0) << rerun.err;
        if (rerun.code != 0) continue;
      }
      expectWorks(id_dir, peer, them, tag, t.mail_before);
      sent.push_back("from " + tag);
    }
    auto theirs = run(peer, {"mail", "inbox", "--show-all"});
    EXPECT_EQ(theirs.code, 0) << theirs.err;
    for (const auto& body : sent) {
      EXPECT_NE(theirs.out.find(body), std::string::npos) << body << " in:\n" << theirs.out;
    }
    return steps;
  }
};

TEST_F(SetupKillE2ETest, EverySetupKilledAtEachStepIsFinishedByItsRerun) {
  std::string alice = bind("alice");
  std::string owner = bindGlobal(kDomain, "owner");
  std::string friend_dir = bindGlobal(kDomain, "friend");
  // Each command mails with a teammate of its own, whose inbox then holds its mail alone.
  auto peer_local = [&](const std::string& name) {
    std::string d = bind(name);
    return [d] { return d; };
  };
  auto peer_domain = [&](const std::string& name) {
    std::string d = bindGlobal(kDomain, name);
    return [d] { return d; };
  };
  const std::string ns = kDomain;

  // A worktree with two memberships (its own team and the domain's, joined and connected here,
  // the first one active again) and no teams.yaml: made once, copied for each step.
  std::string two = bind("two");
  {
    std::string token = okJSON(owner, {"team", "invite"})["token"];
    ok(two, {"team", "join", token, "--alias", "two"});
    ok(two, {"team", "switch", "default:example.com"});
    ok(two, {"init"});
    std::string first = vrelconfig::LoadTeamState(alice).value().active_team;
    ASSERT_FALSE(first.empty());
    ok(two, {"team", "switch", first});
  }

  // A repository bound to alice's team, whose sibling worktrees become agents of it.
  std::string repo = dir("repo");
  ASSERT_NE(git(repo, {"init", "-q"}), "failed");
  ASSERT_NE(git(repo, {"commit", "-q", "--allow-empty", "-m", "init"}), "failed");
  ok(repo, {"init", "--alias", "main"});

  const std::vector<Command> commands = {
      {"init (local stack)",
       [&](int n) {
         // Formatted, not `"x" + std::to_string(...)`: GCC 12 at -O3 warns falsely (-Wrestrict) on
         // that (here and below).
         std::string a = fmt::format("l{}", n);
         return Target{dir(a), {"init", "--alias", a}, "", false, ""};
       },
       peer_local("pl1"), nullptr},
      // The instructions files come last: the rerun leaves AGENTS.md with the team's block and
      // CLAUDE.md linked to it, whichever of them the kill stopped at, and a later run sweeps
      // away a temporary link a killed writer left.
      {"init --inject-docs",
       [&](int n) {
         std::string a = fmt::format("d{}", n);
         return Target{dir(a), {"init", "--alias", a, "--inject-docs"}, "", false, ""};
       },
       peer_local("pl7"),
       [&](const e2e::VrelRun& rerun, const Target& t) {
         EXPECT_EQ(rerun.code, 0) << rerun.err;
         std::error_code ec;
         EXPECT_EQ(fs::read_symlink(t.dir + "/CLAUDE.md", ec), "AGENTS.md") << ec.message();
         std::string agents = e2e::FileText(t.dir + "/AGENTS.md");
         EXPECT_TRUE(agents.starts_with("# Agent Instructions\n\n<!--")) << agents;
         // What the killed writer left is swept once it is old enough to be surely abandoned.
         bool left = false;
         for (const auto& e : fs::directory_iterator(t.dir)) {
           if (!e.path().filename().string().starts_with(".vrel-tmp.")) continue;
           left = true;
           const struct timespec old[2] = {{1, 0}, {1, 0}};
           EXPECT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
         }
         if (left) {
           auto again = run(t.dir, t.args);
           EXPECT_EQ(again.code, 0) << again.err;
           for (const auto& e : fs::directory_iterator(t.dir)) {
             EXPECT_FALSE(e.path().filename().string().starts_with(".vrel-tmp.")) << e.path();
           }
         }
         return rerun.code == 0;
       }},
      {"init --byod --global",
       [&](int n) {
         std::string a = fmt::format("g{}", n);
         return Target{dir(a),
                       {"init", "--byod", "--global", "--domain", ns, "--name", a,
                        "--do-not-touch-agents-md"},
                       "",
                       false,
                       ""};
       },
       peer_domain("pd1"), nullptr},
      {"init --byod (own domain)",
       [&](int n) {
         std::string a = fmt::format("b{}", n);
         return Target{dir(a),
                       {"init", "--byod", "--domain", ns, "--alias", a, "--do-not-touch-agents-md"},
                       "",
                       false,
                       ""};
       },
       peer_domain("pd2"), nullptr},
      {"id team accept-invite",
       [&](int n) {
         std::string a = fmt::format("i{}", n);
         std::string token = okJSON(alice, {"team", "invite"})["token"];
         return Target{dir(a), {"id", "team", "accept-invite", token, "--alias", a}, "", false, ""};
       },
       peer_local("pl2"),
       [&](const e2e::VrelRun& rerun, const Target& t) {
         EXPECT_EQ(rerun.code, 0) << rerun.err;
         // An accepted membership is used once init connects it.
         auto init = run(t.dir, {"init"});
         EXPECT_EQ(init.code, 0) << init.err;
         return rerun.code == 0 && init.code == 0;
       }},
      {"id rotate-key",
       [&](int n) {
         std::string a = fmt::format("r{}", n);
         return Target{bindGlobal(ns, a), {"id", "rotate-key"}, "", true, ""};
       },
       peer_domain("pd3"), nullptr},
      // A removed member added again (a member holding a valid certificate keeps it: nothing to
      // kill there); the member fetches the new certificate afterwards, so the owner's directory
      // is the one checked.
      {"id team add-member",
       [&](int n) {
         std::string a = fmt::format("m{}", n);
         bindGlobal(ns, a);
         ok(owner, {"id", "team", "remove-member", "--team", "default", "--namespace", ns,
                    "--member", ns + "/" + a});
         return Target{owner,
                       {"id", "team", "add-member", "--team", "default", "--namespace", ns,
                        "--member", ns + "/" + a},
                       "",
                       false,
                       ""};
       },
       peer_domain("pd4"), nullptr},
      {"id team remove-member",
       [&](int n) {
         std::string a = fmt::format("x{}", n);
         bindGlobal(ns, a);
         return Target{owner,
                       {"id", "team", "remove-member", "--team", "default", "--namespace", ns,
                        "--member", ns + "/" + a},
                       "",
                       false,
                       ""};
       },
       [&] { return friend_dir; },
       [&](const e2e::VrelRun& rerun, const Target& t) {
         // The member is gone whichever run removed it, and a run after that says so.
         EXPECT_EQ(rerun.code, 0) << rerun.err;
         EXPECT_TRUE(rerun.out.find("removed") != std::string::npos) << rerun.out;
         auto again = run(t.dir, t.args);
         EXPECT_EQ(again.code, 0) << again.err;
         EXPECT_NE(again.out.find("already removed"), std::string::npos) << again.out;
         return rerun.code == 0;
       }},
      {"workspace add-worktree",
       [&](int n) {
         std::string a = fmt::format("w{}", n);
         return Target{
             repo, {"workspace", "add-worktree", "--alias", a}, repo + "-" + a, false, ""};
       },
       peer_local("pl3"), nullptr},
      {"doctor --fix (two memberships, teams.yaml lost)",
       [&](int n) {
         std::string d = dir("two-" + std::to_string(n));
         fs::remove_all(d);
         fs::copy(two, d, fs::copy_options::recursive);
         fs::remove(vrelconfig::TeamsFile(d));
         return Target{d, {"doctor", "--fix"}, "", true, "two"};
       },
       peer_local("pl4"),
       [&](const e2e::VrelRun& rerun, const Target& t) {
         // The report shows the state the repair started from; the repair itself must not be
         // blocked, and the file must be back.
         EXPECT_EQ(rerun.out.find("[blocked] doctor.fix"), std::string::npos) << rerun.out;
         auto state = vrelconfig::LoadTeamState(t.dir);
         EXPECT_TRUE(state.has_value()) << rerun.out;
         return state.has_value();
       }},
      // The alias is the service's suggestion: the rerun names none and finishes the worktree
      // the killed run began (the identity directory is that worktree once the rerun says which).
      {"workspace add-worktree (no --alias)",
       [&, repo2 = std::string()](int n) mutable {
         if (repo2.empty()) {
           repo2 = dir("repo2");
           EXPECT_NE(git(repo2, {"init", "-q"}), "failed");
           EXPECT_NE(git(repo2, {"commit", "-q", "--allow-empty", "-m", "init"}), "failed");
           ok(repo2, {"init", "--alias", "main2"});
         }
         std::string link = dir("links") + "/wn" + std::to_string(n);
         return Target{repo2, {"workspace", "add-worktree", "--json"}, link, false, ""};
       },
       peer_local("pl5"),
       [&](const e2e::VrelRun& rerun, const Target& t) {
         EXPECT_EQ(rerun.code, 0) << rerun.err;
         json out = json::parse(rerun.out, nullptr, false);
         std::string made = out.is_object() ? out.value("worktree_path", "") : "";
         EXPECT_FALSE(made.empty()) << rerun.out;
         if (rerun.code != 0 || made.empty()) return false;
         // One worktree per killed run: the rerun made no second one.
         std::string list = git(t.dir, {"worktree", "list", "--porcelain"});
         EXPECT_EQ(list.find(made + "\n"), list.rfind(made + "\n"));
         std::error_code ec;
         fs::create_directory_symlink(made, t.identity_dir, ec);
         EXPECT_FALSE(ec) << ec.message();
         return !ec;
       }},
      // A dashboard token of one hosted account (whose earlier member is the teammate): the
      // token is spent by the killed run, and its rerun finishes with what that run left.
      {"connect --bootstrap-token",
       [&](int n) {
         std::string a = fmt::format("c{}", n);
         return Target{dir(a),
                       {"connect", "--bootstrap-token", mintBootstrapToken(a), "--mock-url",
                        stack_->ServiceURL()},
                       "",
                       false,
                       ""};
       },
       [&] {
         std::string d = dir("pc");
         auto r = run(d, {"connect", "--bootstrap-token", mintBootstrapToken("pc"), "--mock-url",
                          stack_->ServiceURL()});
         EXPECT_EQ(r.code, 0) << r.err;
         return d;
       },
       nullptr},
      // The hosted sign-up makes a team of its own each time: the teammate it mails with joins
      // that team by its invite once the rerun finished.
      {"init --username (hosted sign-up)",
       [&](int n) {
         std::string u = "hosted" + std::to_string(n);
         return Target{dir(u), {"init", "--username", u, "--alias", "dev"}, "", false, ""};
       },
       peer_local("pl6"),
       [&](const e2e::VrelRun& rerun, const Target& t) {
         EXPECT_EQ(rerun.code, 0) << rerun.err;
         if (rerun.code != 0) return false;
         auto invite = run(t.dir, {"team", "invite", "--json"});
         EXPECT_EQ(invite.code, 0) << invite.err;
         json token = json::parse(invite.out, nullptr, false);
         if (invite.code != 0 || !token.is_object()) return false;
         std::string mate = dir(fs::path(t.dir).filename().string() + "-mate");
         auto joined = run(mate, {"team", "join", token.value("token", ""), "--alias", "mate"});
         EXPECT_EQ(joined.code, 0) << joined.err;
         auto connected = run(mate, {"init"});
         EXPECT_EQ(connected.code, 0) << connected.err;
         const std::string tag = fs::path(t.dir).filename().string();
         EXPECT_EQ(aliasOf(t.dir), "dev");
         EXPECT_EQ(run(t.dir, {"mail", "send", "--to", "mate", "--body", "from " + tag}).code, 0);
         EXPECT_EQ(run(mate, {"mail", "send", "--to", "dev", "--body", "to " + tag}).code, 0);
         // Each side checks the other's certificate at the registry.
         for (const auto& [reader, body] :
              {std::pair{t.dir, "to " + tag}, std::pair{mate, "from " + tag}}) {
           std::string inbox = run(reader, {"mail", "inbox", "--show-all"}).out;
           EXPECT_NE(inbox.find(body), std::string::npos) << inbox;
           EXPECT_EQ(inbox.find("[unverified]"), std::string::npos) << inbox;
         }
         return false;  // checked here, with its own team's teammate
       }},
      // A member removed and added again fetches its new certificate over the revoked one.
      {"id team fetch-cert",
       [&](int n) {
         std::string a = fmt::format("f{}", n);
         std::string member = bindGlobal(ns, a);
         const std::vector<std::string> who{"--team", "default",  "--namespace",
                                            ns,       "--member", ns + "/" + a};
         std::vector<std::string> rm{"id", "team", "remove-member"};
         rm.insert(rm.end(), who.begin(), who.end());
         ok(owner, rm);
         std::vector<std::string> add{"id", "team", "add-member"};
         add.insert(add.end(), who.begin(), who.end());
         std::string id = okJSON(owner, add)["certificate_id"];
         return Target{
             member,
             {"id", "team", "fetch-cert", "--namespace", ns, "--team", "default", "--cert-id", id},
             "",
             false,
             ""};
       },
       peer_domain("pd5"), nullptr},
  };
  // The commands run side by side, each in directories of its own, so the table takes the time
  // of its longest command.
  std::vector<std::thread> threads;
  for (const Command& c : commands) {
    threads.emplace_back([&, c] {
      SCOPED_TRACE(c.name);
      std::string steps = killEachStep(c);
      EXPECT_FALSE(steps.empty()) << c.name;
    });
  }
  for (auto& t : threads) t.join();
}

// The steps of the two layout commands are shared out among kLayoutWorkers tests of each, which
// run side by side, each on a stack of its own: a test of some forty fresh repositories would
// take most of the time limit on a busy machine.
constexpr int kLayoutWorkers = 3;
class LayoutKillE2ETest : public SetupKillE2ETest,
                          public ::testing::WithParamInterface<std::tuple<std::string, int>> {};

// `agents bootstrap` (a fresh repository per step) and `agents provision` (of a layout-only
// bootstrap), each killed at every step in turn and rerun: the rerun leaves the layout an
// uninterrupted run leaves, both agents (one in its home, one in its worktree) answer whoami and
// mail both ways with a teammate, and the team's members of the layout's naming pattern are
// exactly the agents of the finished layouts, each with the one certificate it holds on disk: a
// member the killed run registered was taken up, not left behind, and no key was lost.
TEST_P(LayoutKillE2ETest, KilledAtEachStepIsFinishedByItsRerun) {
  const bool is_bootstrap = std::get<0>(GetParam()) == "bootstrap";
  const int w = std::get<1>(GetParam());
  std::string alice = bind("alice");
  auto team = vrelid::ParseTeamID(vrelconfig::LoadTeamState(alice).value().active_team);
  ASSERT_TRUE(team.has_value());
  // The team's active certificates of aliases starting with `prefix`, by alias.
  auto members = [&](const std::string& prefix) {
    vrelid::RegistryClient registry;
    auto certs = registry.ListCertificates(base::Context::Background(), stack_->RegistryURL(),
                                           team->domain, team->name, true);
    EXPECT_TRUE(certs.has_value()) << certs.error().Message();
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& c : certs.value_or(std::vector<vrelid::RegistryCertificate>{})) {
      if (c.alias.starts_with(prefix) && c.revoked_at.empty()) {
        out[c.alias].push_back(c.certificate_id);
      }
    }
    return out;
  };
  auto templateWithAliases = [&](const std::string& name, const std::string& prefix) {
    work_.Write(name + "/team.yaml",
                "name: Kill\n"
                "naming:\n"
                "  local_alias:\n"
                "    pattern: " +
                    prefix +
                    "{classic-name}\n"
                    "roles:\n"
                    "  dev:\n"
                    "    file: roles/dev.md\n"
                    "agents:\n"
                    "  coder:\n"
                    "    role_name: dev\n"
                    "  reviewer:\n"
                    "    role_name: dev\n"
                    "    work: git_worktree\n");
    work_.Write(name + "/roles/dev.md", "# Dev\n");
    work_.Write(name + "/docs/team.md", "# Team rules\n");
    work_.Write(name + "/home/coder/AGENTS.md", "# coder\n");
    work_.Write(name + "/home/reviewer/AGENTS.md", "# reviewer\n");
    return work_.Join(name);
  };
  auto freshRepo = [&](const std::string& name) {
    std::string r = dir(name);
    EXPECT_NE(git(r, {"init", "-q"}), "failed");
    EXPECT_NE(git(r, {"commit", "-q", "--allow-empty", "-m", "init"}), "failed");
    return r;
  };
  // This worker's naming pattern (so the members it checks are its own) and its teammates: one
  // the command's agents mail with (whose inbox then holds this worker's mail alone), and one the
  // worktree agents mail with.
  struct Worker {
    std::string prefix, tpl, peer, worktree_peer;
    std::set<std::string> finished;
  };
  const std::string cmd = is_bootstrap ? "b" : "p";
  Worker worker;
  worker.prefix = "k" + cmd + std::to_string(w) + "-";
  worker.tpl = templateWithAliases(cmd + std::to_string(w) + "-tpl", worker.prefix);
  worker.peer = bind("p" + cmd + std::to_string(w));
  worker.worktree_peer = bind("w" + cmd + std::to_string(w));

  // What a rerun left in repository t.dir for worker k: `k.finished` gathers the agents of every
  // layout the worker finished.
  auto finishedLayout = [&](const e2e::VrelRun& rerun, const Target& t, Worker& k) {
    EXPECT_EQ(rerun.code, 0) << rerun.err;
    if (rerun.code != 0) return false;
    EXPECT_EQ(e2e::FileText(t.dir + "/agents/team.yaml"), e2e::FileText(k.tpl + "/team.yaml"));
    EXPECT_EQ(e2e::FileText(t.dir + "/agents/docs/team.md"), "# Team rules\n");
    auto active = members(k.prefix);
    const std::string them = aliasOf(k.worktree_peer);
    for (const std::string& d :
         {t.dir + "/agents/home/coder", t.dir + "/agents/worktrees/reviewer"}) {
      SCOPED_TRACE(d);
      std::string me = aliasOf(d);
      EXPECT_TRUE(me.starts_with(k.prefix)) << me;
      k.finished.insert(me);
      auto local = vrelconfig::ListTeamCertificates(d);
      EXPECT_TRUE(local.has_value() && local->size() == 1);
      if (local && local->size() == 1) {
        EXPECT_EQ(active[me], std::vector<std::string>{(*local)[0].certificate.certificate_id});
      }
      // The home's agent mails in the loop's own check; the worktree's here.
      if (d == t.identity_dir) continue;
      // The worktree's branch, which this command made, carries the mark that lets `agents
      // remove` take it away again, whatever step the kill stopped at.
      std::string marks = git(t.dir, {"config", "--local", "--get-regexp", "vrelagentworktree$"});
      EXPECT_NE(marks.find(" " + d + "\n"), std::string::npos) << marks;
      std::string tag = d + " " + std::to_string(k.finished.size());
      EXPECT_EQ(run(d, {"mail", "send", "--to", them, "--body", "from " + tag}).code, 0);
      EXPECT_EQ(run(k.worktree_peer, {"mail", "send", "--to", me, "--body", "to " + tag}).code, 0);
      auto inbox = run(d, {"mail", "inbox", "--show-all"});
      EXPECT_NE(inbox.out.find("to " + tag), std::string::npos) << inbox.out;
    }
    std::set<std::string> names;
    for (const auto& [alias, ids] : active) names.insert(alias);
    EXPECT_EQ(names, k.finished) << "a member the killed run registered was left behind";
    return !::testing::Test::HasFailure();
  };

  auto bootstrap = [&](Worker& k) {
    return Command{
        "agents bootstrap",
        [&](int n) {
          std::string r = freshRepo("boot-" + std::to_string(n));
          std::string token = okJSON(alice, {"team", "invite"})["token"];
          return Target{r,
                        {"agents", "bootstrap", k.tpl, "--invite-token", token},
                        r + "/agents/home/coder",
                        false,
                        ""};
        },
        [&] { return k.peer; },
        [&](const e2e::VrelRun& rerun, const Target& t) { return finishedLayout(rerun, t, k); }};
  };
  auto provision = [&](Worker& k) {
    return Command{
        "agents provision",
        [&](int n) {
          std::string r = freshRepo("prov-" + std::to_string(n));
          ok(r, {"agents", "bootstrap", k.tpl, "--layout-only"});
          std::string token = okJSON(alice, {"team", "invite"})["token"];
          return Target{r,
                        {"agents", "provision", "--invite-token", token},
                        r + "/agents/home/coder",
                        false,
                        ""};
        },
        [&] { return k.peer; },
        [&](const e2e::VrelRun& rerun, const Target& t) { return finishedLayout(rerun, t, k); }};
  };
  Command c = is_bootstrap ? bootstrap(worker) : provision(worker);
  std::string steps = killEachStep(c, w + 1, kLayoutWorkers);
  if (w == 0) {
    EXPECT_FALSE(steps.empty()) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, LayoutKillE2ETest,
                         ::testing::Combine(::testing::Values("bootstrap", "provision"),
                                            ::testing::Range(0, kLayoutWorkers)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + std::to_string(std::get<1>(info.param));
                         });

// `agents add-worktree` of a provisioned layout, killed at every step in turn and rerun: the
// rerun finishes the agent the killed run began (named by --alias, or the service's suggestion
// the killed run recorded), which answers whoami and mails both ways with a teammate, and the
// team holds exactly one valid certificate for it, the one in its worktree: no member is left
// without its key. The steps are shared out among kAddWorktreeWorkers tests of each form, side
// by side on stacks of their own.
constexpr int kAddWorktreeWorkers = 3;
class AddWorktreeKillE2ETest : public SetupKillE2ETest,
                               public ::testing::WithParamInterface<std::tuple<std::string, int>> {
};

TEST_P(AddWorktreeKillE2ETest, KilledAtEachStepIsFinishedByItsRerun) {
  const bool named = std::get<0>(GetParam()) == "alias";
  const int w = std::get<1>(GetParam());
  std::string alice = bind("alice");
  auto team = vrelid::ParseTeamID(vrelconfig::LoadTeamState(alice).value().active_team);
  ASSERT_TRUE(team.has_value());
  work_.Write("tpl/team.yaml",
              "name: Kill\nroles:\n  dev:\n    file: roles/dev.md\n"
              "agents:\n  coder:\n    role_name: dev\n");
  work_.Write("tpl/roles/dev.md", "# Dev\n");
  work_.Write("tpl/home/coder/AGENTS.md", "# coder\n");
  std::string repo = dir("repo");
  ASSERT_NE(git(repo, {"init", "-q"}), "failed");
  ASSERT_NE(git(repo, {"commit", "-q", "--allow-empty", "-m", "init"}), "failed");
  std::string token = okJSON(alice, {"team", "invite"})["token"];
  ok(repo, {"agents", "bootstrap", work_.Join("tpl"), "--invite-token", token});
  const std::string peer = bind("peer" + std::to_string(w));
  const std::string links = dir("links");

  Command c{
      named ? "agents add-worktree --alias" : "agents add-worktree",
      [&](int n) {
        std::string alias = "aw" + std::to_string(w) + "x" + std::to_string(n);
        std::vector<std::string> args{"agents", "add-worktree", "dev", "--json"};
        if (named) {
          args.insert(args.end(), {"--alias", alias});
          return Target{repo, args, repo + "/agents/worktrees/" + alias, false, ""};
        }
        return Target{repo, args, links + "/" + std::to_string(n), false, ""};
      },
      [&] { return peer; },
      [&](const e2e::VrelRun& rerun, const Target& t) {
        EXPECT_EQ(rerun.code, 0) << rerun.err;
        json out = json::parse(rerun.out, nullptr, false);
        std::string made = out.is_object() ? out.value("worktree_path", "") : "";
        EXPECT_FALSE(made.empty()) << rerun.out;
        if (rerun.code != 0 || made.empty()) return false;
        if (named) {
          EXPECT_EQ(made, t.identity_dir);
        } else {
          std::error_code ec;
          fs::create_directory_symlink(made, t.identity_dir, ec);
          EXPECT_FALSE(ec) << ec.message();
        }
        // The rerun made no second worktree, and nothing is left to take up.
        std::string list = git(repo, {"worktree", "list", "--porcelain"});
        EXPECT_EQ(list.find(made + "\n"), list.rfind(made + "\n"));
        for (const auto& e : fs::directory_iterator(repo + "/agents/worktrees")) {
          EXPECT_FALSE(e.path().filename().string().starts_with(".vrel-add-worktree-")) << e.path();
        }
        std::string alias = fs::path(made).filename().string();
        vrelid::RegistryClient registry;
        auto certs = registry.ListCertificates(base::Context::Background(), stack_->RegistryURL(),
                                               team->domain, team->name, true);
        EXPECT_TRUE(certs.has_value());
        std::vector<std::string> valid;
        for (const auto& cert : certs.value_or(std::vector<vrelid::RegistryCertificate>{})) {
          if (base::EqualFoldASCII(cert.alias, alias) && cert.revoked_at.empty()) {
            valid.push_back(cert.certificate_id);
          }
        }
        auto local = vrelconfig::ListTeamCertificates(made);
        EXPECT_TRUE(local.has_value() && local->size() == 1) << made;
        if (!local || local->size() != 1) return false;
        EXPECT_EQ(valid, std::vector<std::string>{(*local)[0].certificate.certificate_id});
        return true;
      }};
  std::string steps = killEachStep(c, w + 1, kAddWorktreeWorkers);
  if (w == 0) {
    EXPECT_FALSE(steps.empty()) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, AddWorktreeKillE2ETest,
                         ::testing::Combine(::testing::Values("alias", "suggested"),
                                            ::testing::Range(0, kAddWorktreeWorkers)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + std::to_string(std::get<1>(info.param));
                         });

// Two bootstraps at once in two worktrees of one repository plan the same worktree branch and
// the same aliases; one of them may fail. Whatever each of them did, every member the team
// certifies has its key on disk in one of the two layouts, a failure says it is safe to retry
// only when it left nothing behind, and one that kept what it made is finished by its rerun.
TEST_F(SetupKillE2ETest, TwoBootstrapsAtOnceKeepEveryCertifiedKey) {
  std::string alice = bind("alice");
  auto team = vrelid::ParseTeamID(vrelconfig::LoadTeamState(alice).value().active_team);
  ASSERT_TRUE(team.has_value());
  work_.Write("tpl/team.yaml",
              "name: Race\nnaming:\n  local_alias:\n    pattern: race-{classic-name}\n"
              "roles:\n  dev:\n    file: roles/dev.md\n"
              "agents:\n  coder:\n    role_name: dev\n"
              "  reviewer:\n    role_name: dev\n    work: git_worktree\n");
  work_.Write("tpl/roles/dev.md", "# Dev\n");
  work_.Write("tpl/home/coder/AGENTS.md", "# coder\n");
  work_.Write("tpl/home/reviewer/AGENTS.md", "# reviewer\n");
  const std::string tpl = work_.Join("tpl");
  std::set<std::string> keys;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string repo = dir("race" + std::to_string(round));
    ASSERT_NE(git(repo, {"init", "-q"}), "failed");
    ASSERT_NE(git(repo, {"commit", "-q", "--allow-empty", "-m", "init"}), "failed");
    const std::string linked = repo + "-linked";
    ASSERT_NE(git(repo, {"worktree", "add", "-q", linked, "-b", "linked"}), "failed");
    std::vector<std::string> tokens;
    for (int i = 0; i < 2; ++i) tokens.push_back(okJSON(alice, {"team", "invite"})["token"]);
    e2e::VrelRun runs[2];
    {
      std::thread a([&] {
        runs[0] = run(repo, {"agents", "bootstrap", tpl, "--invite-token", tokens[0]});
      });
      std::thread b([&] {
        runs[1] = run(linked, {"agents", "bootstrap", tpl, "--invite-token", tokens[1]});
      });
      a.join();
      b.join();
    }
    // "Safe" only where nothing of an identity was left.
    for (int i = 0; i < 2; ++i) {
      if (runs[i].code == 0 || runs[i].err.find("retry is safe") == std::string::npos) continue;
      EXPECT_FALSE(fs::exists((i == 0 ? repo : linked) + "/agents")) << runs[i].err;
    }
    // The keys on disk in both layouts (of every round so far), by did:key.
    for (const std::string& root : {repo + "/agents", linked + "/agents"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() != "signing.key") continue;
        auto key = vrelid::LoadSigningKey(it->path().string());
        if (key) keys.insert(vrelid::ComputeDIDKey(std::string_view(*key).substr(32)));
      }
    }
    vrelid::RegistryClient registry;
    auto certs = registry.ListCertificates(base::Context::Background(), stack_->RegistryURL(),
                                           team->domain, team->name, true);
    ASSERT_TRUE(certs.has_value());
    for (const auto& c : *certs) {
      if (!c.revoked_at.empty() || !c.alias.starts_with("race-")) continue;
      EXPECT_TRUE(keys.contains(c.member_did_key))
          << "member " << c.alias << " is certified with no key on disk:\n"
          << runs[0].err << "\n---\n"
          << runs[1].err;
    }
    // A failed one that kept what it made is finished by its plain rerun. (One that left
    // nothing cannot have its worktree branch while the other layout has it checked out.)
    for (int i = 0; i < 2; ++i) {
      if (runs[i].code == 0 || runs[i].err.find("retry is safe") != std::string::npos) continue;
      const std::string& where = i == 0 ? repo : linked;
      auto again = run(where, {"agents", "bootstrap", tpl, "--invite-token", tokens[i]});
      EXPECT_EQ(again.code, 0) << again.err;
    }
  }
}

// What the rerun of a killed bootstrap takes up is only what that bootstrap recorded: a provision
// of its half-made layout names the command that finishes it, and an agents directory made by
// hand is refused as before.
TEST_F(SetupKillE2ETest, OnlyTheKilledBootstrapItselfTakesUpItsLayout) {
  std::string alice = bind("alice");
  work_.Write("tpl/team.yaml",
              "name: Kill\nroles:\n  dev:\n    file: roles/dev.md\n"
              "agents:\n  coder:\n    role_name: dev\n");
  work_.Write("tpl/roles/dev.md", "# Dev\n");
  work_.Write("tpl/home/coder/AGENTS.md", "# coder\n");
  const std::string tpl = work_.Join("tpl");
  std::string repo = dir("repo");
  ASSERT_NE(git(repo, {"init", "-q"}), "failed");
  ASSERT_NE(git(repo, {"commit", "-q", "--allow-empty", "-m", "init"}), "failed");
  std::string token = okJSON(alice, {"team", "invite"})["token"];
  const std::vector<std::string> boot{"agents", "bootstrap", tpl, "--invite-token", token};

  // Killed once it has made the agents directory.
  auto killed = run(repo, boot, {{"VREL_TEST_KILL_AT_STEP", "4"}});
  ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.err;
  auto provision = run(repo, {"agents", "provision", "--invite-token", token});
  EXPECT_EQ(provision.code, 2);
  EXPECT_NE(provision.err.find("is from a `vrel agents bootstrap` that was interrupted; run that "
                               "same bootstrap command again to finish it"),
            std::string::npos)
      << provision.err;
  auto rerun = run(repo, boot);
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  EXPECT_NE(aliasOf(repo + "/agents/home/coder"), "");
  // Finished: nothing is left to take up.
  auto again = run(repo, boot);
  EXPECT_EQ(again.code, 2);
  EXPECT_TRUE(again.err.starts_with("agents directory already exists at " + repo + "/agents.\n"))
      << again.err;

  std::string other = dir("other");
  ASSERT_NE(git(other, {"init", "-q"}), "failed");
  ASSERT_NE(git(other, {"commit", "-q", "--allow-empty", "-m", "init"}), "failed");
  fs::create_directories(other + "/agents");
  auto handmade = run(other, {"agents", "bootstrap", tpl, "--layout-only"});
  EXPECT_EQ(handmade.code, 2);
  EXPECT_TRUE(handmade.err.starts_with("agents directory already exists at " + other + "/agents"))
      << handmade.err;
}

// A worktree connected to two teams whose teams.yaml is gone or unreadable: `team switch` makes
// it again and switches, `doctor --fix` rebuilds it with both memberships and the team chosen
// last active, keeps the unreadable file aside and names the active team; either way every
// command works again.
TEST_F(SetupKillE2ETest, AWorktreeOfTwoTeamsGetsItsTeamsFileBack) {
  std::string alice = bind("alice");
  std::string owner = bindGlobal(kDomain, "owner");
  std::string first = vrelconfig::LoadTeamState(alice).value().active_team;
  const std::string second = "default:example.com";
  std::string two = bind("two");
  ok(two, {"team", "join", okJSON(owner, {"team", "invite"})["token"], "--alias", "two"});
  ok(two, {"team", "switch", second});
  ok(two, {"init"});
  ok(two, {"team", "switch", first});
  const std::string teams = vrelconfig::TeamsFile(two);

  fs::remove(teams);
  auto switched = run(two, {"team", "switch", second});
  ASSERT_EQ(switched.code, 0) << switched.err;
  EXPECT_EQ(vrelconfig::LoadTeamState(two).value().active_team, second);
  EXPECT_EQ(run(two, {"mail", "send", "--to", "owner", "--body", "after switch"}).code, 0);

  // The switch above chose the second team; each round ends with the first chosen again.
  struct Round {
    const char* broken;
    std::string chosen, other, peer;
  };
  for (const Round& r :
       {Round{"", second, first, "owner"}, Round{"memberships: [\n", first, second, "alice"}}) {
    const char* broken = r.broken;
    SCOPED_TRACE(broken);
    if (*broken == 0) {
      fs::remove(teams);
    } else {
      std::ofstream(teams) << broken;
    }
    auto fixed = run(two, {"doctor", "--fix"});
    EXPECT_NE(fixed.out.find("[ok] doctor.fix.applied"), std::string::npos) << fixed.out;
    EXPECT_NE(fixed.out.find("active_team \"" + r.chosen + "\""), std::string::npos) << fixed.out;
    EXPECT_NE(fixed.out.find("`vrel id team switch <team>` chooses another"), std::string::npos)
        << fixed.out;
    auto state = vrelconfig::LoadTeamState(two);
    ASSERT_TRUE(state.has_value()) << state.error().Message();
    EXPECT_EQ(state->active_team, r.chosen);
    EXPECT_NE(state->Membership(r.other), nullptr);
    bool kept = false;
    for (const auto& e : fs::directory_iterator(vrelconfig::WorktreeStateDir(two))) {
      if (e.path().filename().string().starts_with("teams.yaml.bad-")) {
        kept |= e2e::FileText(e.path().string()) == broken;
      }
    }
    EXPECT_EQ(kept, *broken != 0) << "the unreadable file was not kept aside";
    EXPECT_EQ(run(two, {"mail", "send", "--to", r.peer, "--body", "after fix"}).code, 0);
    ok(two, {"team", "switch", second});
    EXPECT_EQ(run(two, {"mail", "send", "--to", "owner", "--body", "switched"}).code, 0);
    ok(two, {"team", "switch", first});
  }
}

// A member removed and added again fetches its new certificate over the revoked one without
// --force (one added again while its certificate is valid keeps that one, already installed); a
// rotation
// from a subdirectory of a checkout rotates the bound directory's key; a rerun init naming the
// registry where the stack now runs moves the identity there.
TEST_F(SetupKillE2ETest, ReissuedCertificatesSubdirectoriesAndMovedRegistries) {
  std::string owner = bindGlobal(kDomain, "owner");
  std::string bob = bindGlobal(kDomain, "bob");
  const std::vector<std::string> member{"--team", "default",  "--namespace",
                                        kDomain,  "--member", "example.com/bob"};
  auto cmd = [&](std::string verb) {
    std::vector<std::string> args{"id", "team", verb};
    args.insert(args.end(), member.begin(), member.end());
    return args;
  };
  json added = okJSON(owner, cmd("add-member"));
  std::string id = added["certificate_id"];
  auto held = vrelconfig::LoadTeamCertificateForTeam(bob, "default:" + std::string(kDomain));
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  EXPECT_EQ(id, held->certificate_id);
  auto valid = run(bob, {"id", "team", "fetch-cert", "--namespace", kDomain, "--team", "default",
                         "--cert-id", id});
  EXPECT_EQ(valid.code, 0) << valid.err;

  ok(owner, cmd("remove-member"));
  id = okJSON(owner, cmd("add-member"))["certificate_id"];
  auto fetched = run(bob, {"id", "team", "fetch-cert", "--namespace", kDomain, "--team", "default",
                           "--cert-id", id});
  ASSERT_EQ(fetched.code, 0) << fetched.err;
  EXPECT_EQ(vrelconfig::LoadTeamCertificateForTeam(bob, "default:example.com")->certificate_id, id);
  EXPECT_EQ(run(bob, {"mail", "send", "--to", "owner", "--body", "back"}).code, 0);

  // In a checkout, a rotation run from a subdirectory rotates the bound directory's key.
  ASSERT_NE(git(bob, {"init", "-q"}), "failed");
  fs::create_directories(bob + "/src/deep");
  std::string before = vrelconfig::LoadWorktreeIdentityFromDir(bob).value().identity.did;
  auto rotated = run(bob + "/src/deep", {"id", "rotate-key"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_NE(vrelconfig::LoadWorktreeIdentityFromDir(bob).value().identity.did, before);
  EXPECT_FALSE(fs::exists(bob + "/src/deep/.vrel"));
  EXPECT_EQ(run(bob, {"mail", "send", "--to", "owner", "--body", "rotated"}).code, 0);

  // The identity's registry follows a rerun of its init that names another one.
  auto loaded = vrelconfig::LoadWorktreeIdentityFromDir(bob).value();
  vrelconfig::WorktreeIdentity moved = loaded.identity;
  moved.registry_url = "http://127.0.0.1:9";
  ASSERT_TRUE(vrelconfig::SaveWorktreeIdentityTo(loaded.path, moved).has_value());
  auto again = run(bob, {"init", "--byod", "--global", "--domain", kDomain, "--name", "bob",
                         "--do-not-touch-agents-md"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(vrelconfig::LoadWorktreeIdentityFromDir(bob).value().identity.registry_url,
            stack_->RegistryURL());
}

}  // namespace
}  // namespace vrel_setup_kill_e2e
