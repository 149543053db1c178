// Filter drivers and hooks through every command that checks out, reads the status of or removes
// a worktree, end to end on vrel-stack with real git. The user's own driver sits in the session's
// HOME (~/.gitconfig of the temporary HOME); the repository's sit in its .git/config, directly,
// through an `includeIf "gitdir:..."` only linked worktrees match and through
// `includeIf "onbranch:..."` sections only the agents' branches match. Each driver is a program
// that leaves a mark when it runs and changes what it passes, so both what ran and what it did
// show.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "tests/e2e/session.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_git_filters_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The files of the repository, each with the driver its name says ("plain" has none), and what
// each holds once checked out: the user's driver turns "stored" into "user", the repository's
// would turn it into "repo".
const char* const kFiles[] = {"user", "repo", "wt", "branch", "plain"};

class VrelGitFiltersE2ETest : public e2e::TwoAgentSession {
 protected:
  void SetUp() override {
    e2e::TwoAgentSession::SetUp();
    repo_ = dir("repo");
    marks_ = dir("marks");
    for (const char* f : kFiles) work_.Write(std::string("repo/") + f + ".txt", "stored\n");
    work_.Write("repo/.gitattributes",
                "user.txt filter=user\nrepo.txt filter=repo\nwt.txt filter=wt\n"
                "branch.txt filter=branch\n");
    ASSERT_EQ(git(repo_, {"init", "-q"}), "");
    ASSERT_EQ(git(repo_, {"add", "."}), "");
    ASSERT_EQ(git(repo_, {"commit", "-q", "-m", "init"}), "");
    // A driver that turns "stored" into `who` on checkout and back on the way in.
    auto driver = [&](const std::string& who, const std::string& name) {
      return "[filter \"" + name + "\"]\n\tsmudge = sh -c 'touch " + marks_ + "/" + who +
             "-smudge-" + name + " && sed s/stored/" + who + "/'\n\tclean = sh -c 'touch " +
             marks_ + "/" + who + "-clean-" + name + " && sed s/" + who +
             "/stored/'\n\trequired = true\n";
    };
    home_.Write(".gitconfig", driver("user", "user"));
    work_.Write("wt.gitconfig", driver("repo", "wt"));
    work_.Write("branch.gitconfig", driver("repo", "branch"));
    std::ofstream config(repo_ + "/.git/config", std::ios::app);
    config << driver("repo", "repo")
           << "[includeIf \"gitdir:**/.git/worktrees/**\"]\n\tpath = " << work_.Join("wt.gitconfig")
           << "\n";
    for (const char* branch : {"reviewer", "scout", "sidekick", "ghost", "helper"}) {
      config << "[includeIf \"onbranch:" << branch
             << "\"]\n\tpath = " << work_.Join("branch.gitconfig") << "\n";
    }
    for (const char* hook : {"post-checkout", "reference-transaction", "post-index-change"}) {
      std::string path = repo_ + "/.git/hooks/" + hook;
      work_.Write("repo/.git/hooks/" + std::string(hook),
                  "#!/bin/sh\ntouch '" + marks_ + "/repo-hook-" + hook + "'\n");
      fs::permissions(path, fs::perms(0755));
    }
  }

  // git as the user runs it, with the session's HOME.
  std::string userGit(const std::string& cwd, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"git", "-C", cwd, "-c", "user.email=t@example.test", "-c", "user.name=t"});
    base::ProcessOptions o;
    o.args = args;
    o.env = {"HOME=" + home_.path()};
    o.capture_stderr = true;
    auto r = base::RunProcess(base::Context::Background(), o);
    if (!r.has_value() || r->status != 0) return "failed";
    return r->out;
  }

  // The marks left since the last call, sorted; they are taken away.
  std::vector<std::string> takeMarks() {
    std::vector<std::string> ran;
    for (const auto& e : fs::directory_iterator(marks_)) {
      ran.push_back(e.path().filename());
      fs::remove(e.path());
    }
    std::sort(ran.begin(), ran.end());
    return ran;
  }

  // Takes the marks: each of `user` is there (the user's driver ran), none of the repository's
  // is. Others of the user's may be there too: git reads a file whose time is too close to the
  // index's through the clean driver.
  void expectRan(const std::vector<std::string>& user) {
    std::vector<std::string> ran = takeMarks();
    for (const std::string& m : user) {
      EXPECT_NE(std::find(ran.begin(), ran.end(), m), ran.end()) << m;
    }
    for (const std::string& m : ran) EXPECT_TRUE(m.starts_with("user-")) << m << " ran";
  }

  // A checkout as the user's driver leaves it: the user's file converted, the others as stored.
  void expectCheckedOut(const std::string& wt) {
    for (const char* f : kFiles) {
      EXPECT_EQ(e2e::FileText(wt + "/" + f + ".txt"),
                std::string(f) == "user" ? "user\n" : "stored\n")
          << wt << " " << f;
    }
  }

  // Every file's mtime moved back, so that git must read the contents to tell whether they
  // changed (through the clean filters).
  void touchAll(const std::string& wt) {
    for (const char* f : kFiles) {
      fs::path p = wt + "/" + f + ".txt";
      fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
    }
  }

  // The warning about the repository's drivers that did not run on the checkout at `wt`.
  static bool warnsOf(const std::string& err, const std::string& driver, const std::string& wt) {
    return err.find("Warning: git filter driver \"" + driver +
                    "\" comes from the repository's own config, so vrel did not run it: the "
                    "files it converts are checked out in " +
                    wt + " as stored.") != std::string::npos;
  }

  std::string repo_, marks_;
};

const std::vector<std::string> kUserSmudged = {"user-smudge-user"};
const std::vector<std::string> kUserCleaned = {"user-clean-user"};

// The agents' commands: bootstrap and add-worktree check out with the user's driver and none of
// the repository's (its direct one, the one only linked worktrees include, the one only their
// branches include) and say so; remove --dry-run and remove read the status with the user's clean
// driver only, find nothing changed and take the worktree away; a killed add-worktree's checkout
// is judged the same way and removed.
TEST_F(VrelGitFiltersE2ETest, AgentsCommandsRunTheUsersFiltersAndNeverTheRepositorys) {
  work_.Write("tpl/team.yaml",
              "name: Demo\nroles:\n  dev:\n    file: roles/dev.md\nagents:\n"
              "  coder:\n    role_name: dev\n  reviewer:\n    role_name: dev\n"
              "    work: git_worktree\n");
  work_.Write("tpl/roles/dev.md", "# Dev\n");
  work_.Write("tpl/home/coder/AGENTS.md", "# coder\n");
  work_.Write("tpl/home/reviewer/AGENTS.md", "# reviewer\n");
  const std::string token = okJSON(alice_, {"team", "invite"})["token"];
  const std::string wts = repo_ + "/agents/worktrees";

  auto boot = run(repo_, {"agents", "bootstrap", dir("tpl"), "--invite-token", token});
  ASSERT_EQ(boot.code, 0) << boot.err;
  expectRan(kUserSmudged);
  expectCheckedOut(wts + "/reviewer");
  for (const char* d : {"repo", "wt", "branch"}) {
    EXPECT_TRUE(warnsOf(boot.err, d, wts + "/reviewer")) << d << "\n" << boot.err;
  }
  EXPECT_FALSE(warnsOf(boot.err, "user", wts + "/reviewer")) << boot.err;

  auto add = run(repo_, {"agents", "add-worktree", "dev", "--alias", "scout", "--json"});
  ASSERT_EQ(add.code, 0) << add.err;
  expectRan(kUserSmudged);
  expectCheckedOut(wts + "/scout");
  EXPECT_TRUE(warnsOf(add.err, "branch", wts + "/scout")) << add.err;

  touchAll(wts + "/reviewer");
  json dry = okJSON(repo_, {"agents", "remove", "reviewer", "--deprovision-local", "--dry-run"});
  expectRan(kUserCleaned);
  EXPECT_EQ(dry.dump().find("kept worktree"), std::string::npos) << dry.dump(2);
  touchAll(wts + "/reviewer");
  json removed = okJSON(repo_, {"agents", "remove", "reviewer", "--deprovision-local"});
  expectRan(kUserCleaned);
  EXPECT_FALSE(fs::exists(wts + "/reviewer")) << removed.dump(2);

  // A checkout a killed add-worktree left (made here by the user's git with the repository's
  // drivers passing files as stored), its files' times changed since: nothing of the user's is
  // in it, and it goes without the repository's clean driver running.
  ASSERT_EQ(userGit(repo_, {"-c", "filter.repo.smudge=cat", "-c", "filter.wt.smudge=cat", "-c",
                            "filter.branch.smudge=cat", "-c", "core.hooksPath=/dev/null",
                            "worktree", "add", "-q", wts + "/ghost", "-b", "ghost"}),
            "");
  work_.Write("repo/agents/worktrees/.vrel-add-worktree-ghost", wts + "/ghost\n");
  expectRan(kUserSmudged);
  touchAll(wts + "/ghost");
  auto helper = run(repo_, {"agents", "add-worktree", "dev", "--alias", "helper"});
  ASSERT_EQ(helper.code, 0) << helper.err;
  EXPECT_FALSE(fs::exists(wts + "/ghost")) << helper.err;
  expectRan({"user-clean-user", "user-smudge-user"});
  expectCheckedOut(wts + "/helper");
}

// `workspace add-worktree` the same way.
TEST_F(VrelGitFiltersE2ETest, WorkspaceAddWorktreeRunsTheUsersFiltersAndNeverTheRepositorys) {
  ok(repo_, {"init", "--alias", "lead", "--json"});
  expectRan({});
  auto r = run(repo_, {"workspace", "add-worktree", "--alias", "sidekick", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string wt = work_.Join("repo-sidekick");
  expectRan(kUserSmudged);
  expectCheckedOut(wt);
  for (const char* d : {"repo", "wt", "branch"}) {
    EXPECT_TRUE(warnsOf(r.err, d, wt)) << d << "\n" << r.err;
  }
  // The checkout is as git would leave it with those drivers switched off: nothing changed.
  touchAll(wt);
  EXPECT_EQ(userGit(wt, {"-c", "filter.repo.clean=cat", "-c", "filter.wt.clean=cat", "-c",
                         "filter.branch.clean=cat", "status", "--porcelain"}),
            "");
}

}  // namespace
}  // namespace vrel_git_filters_e2e
