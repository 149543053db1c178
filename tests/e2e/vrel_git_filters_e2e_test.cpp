// Filter drivers and hooks through every command that checks out, reads the status of or removes
// a worktree, end to end on vrel-stack with real git. The repository's config defines an
// encrypting driver as an encryption tool sets it up (a stand-in: clean prefixes each line with
// "ENC:", smudge takes it off; clean is not idempotent, so a file that missed its smudge and was
// committed shows "ENC:ENC:"), directly and through an `includeIf "onbranch:..."` only the agents'
// branches match. vrel's worktrees must hold, show and commit what plain git's do; the
// repository's hooks leave marks, which vrel's calls never do.
#include <gtest/gtest.h>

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

class VrelGitFiltersE2ETest : public e2e::TwoAgentSession {
 protected:
  void SetUp() override {
    e2e::TwoAgentSession::SetUp();
    repo_ = dir("repo");
    marks_ = dir("marks");
    work_.Write("repo/secret.txt", "ENC:secret\n");  // stored as the driver's clean gives it
    work_.Write("repo/branch.txt", "ENC:branch\n");
    work_.Write("repo/.gitattributes", "secret.txt filter=enc\nbranch.txt filter=onbranch\n");
    ASSERT_EQ(userGit(repo_, {"init", "-q", "-b", "main"}), "");
    ASSERT_EQ(userGit(repo_, {"add", "."}), "");
    ASSERT_EQ(userGit(repo_, {"commit", "-q", "-m", "init"}), "");
    auto driver = [](const std::string& name) {
      return "[filter \"" + name + "\"]\n\tclean = sed s/^/ENC:/\n\tsmudge = sed s/^ENC://\n" +
             "\trequired = true\n";
    };
    work_.Write("branch.gitconfig", driver("onbranch"));
    {
      std::ofstream config(repo_ + "/.git/config", std::ios::app);
      config << driver("enc");
      for (const char* branch : {"reviewer", "scout", "sidekick"}) {
        config << "[includeIf \"onbranch:" << branch
               << "\"]\n\tpath = " << work_.Join("branch.gitconfig") << "\n";
      }
    }
    // The user's own checkout as the encryption tool leaves it once set up: decrypted.
    fs::remove(repo_ + "/secret.txt");
    ASSERT_EQ(userGit(repo_, {"checkout", "--", "secret.txt"}), "");
    ASSERT_EQ(e2e::FileText(repo_ + "/secret.txt"), "secret\n");
    for (const char* hook : {"post-checkout", "reference-transaction", "post-index-change"}) {
      work_.Write("repo/.git/hooks/" + std::string(hook),
                  "#!/bin/sh\ntouch '" + marks_ + "/repo-hook-" + hook + "'\n");
      fs::permissions(repo_ + "/.git/hooks/" + hook, fs::perms(0755));
    }
  }

  // git as the user runs it, with the session's HOME and the repository's hooks off (they would
  // leave marks that are not vrel's).
  std::string userGit(const std::string& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", cwd, "-c", "user.email=t@example.test", "-c",
                               "user.name=t", "-c", "core.hooksPath=/dev/null"});
    base::ProcessOptions o;
    o.args = args;
    o.env = {"HOME=" + home_.path(), "GIT_CONFIG_NOSYSTEM=1"};
    o.capture_stderr = true;
    auto r = base::RunProcess(base::Context::Background(), o);
    if (!r.has_value() || r->status != 0) return "failed";
    return r->out;
  }

  std::vector<std::string> takeMarks() {
    std::vector<std::string> ran;
    for (const auto& e : fs::directory_iterator(marks_)) {
      ran.push_back(e.path().filename());
      fs::remove(e.path());
    }
    return ran;
  }

  // Every file's mtime moved back, so that git must read the contents to tell whether they
  // changed (through the clean filter).
  void touchAll(const std::string& wt) {
    for (const char* f : {"secret.txt", "branch.txt"}) {
      fs::path p = wt + "/" + f;
      fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
    }
  }

  // The worktree at `wt` on `branch` holds and shows what plain git's own worktree of a branch
  // of that name holds and shows.
  void expectAsPlainGit(const std::string& wt, const std::string& branch) {
    const std::string ref = work_.Join("plain-" + branch);
    ASSERT_EQ(userGit(repo_, {"branch", "-q", "plain/" + branch}), "");
    // A plain worktree of the same commit (on a branch no include names).
    ASSERT_EQ(userGit(repo_, {"worktree", "add", "-q", "--detach", ref, "plain/" + branch}), "");
    for (const char* f : {"secret.txt", "branch.txt"}) {
      EXPECT_EQ(e2e::FileText(wt + "/" + f),
                f == std::string("secret.txt") ? "secret\n" : "branch\n")
          << wt << " " << f;
    }
    EXPECT_EQ(e2e::FileText(ref + "/secret.txt"), e2e::FileText(wt + "/secret.txt"));
    touchAll(wt);
    EXPECT_EQ(userGit(wt, {"status", "--porcelain"}), "") << wt;
    ASSERT_EQ(userGit(repo_, {"worktree", "remove", "--force", ref}), "");
  }

  std::string repo_, marks_;
};

// The agents' commands: bootstrap and add-worktree check out through the repository's drivers;
// the agent's ordinary commit stores one encryption, a merge gives the user's checkout the text;
// remove reads the status through the drivers, finds nothing changed and takes the worktree away.
TEST_F(VrelGitFiltersE2ETest, AgentsCommandsRunTheRepositorysFiltersAsGitDoes) {
  work_.Write("tpl/team.yaml",
              "name: Demo\nroles:\n  dev:\n    file: roles/dev.md\nagents:\n"
              "  coder:\n    role_name: dev\n  reviewer:\n    role_name: dev\n"
              "    work: git_worktree\n");
  work_.Write("tpl/roles/dev.md", "# Dev\n");
  work_.Write("tpl/home/coder/AGENTS.md", "# coder\n");
  work_.Write("tpl/home/reviewer/AGENTS.md", "# reviewer\n");
  const std::string token = okJSON(alice_, {"team", "invite"})["token"];
  const std::string wts = repo_ + "/agents/worktrees";

  auto boot = run(repo_, {"agents", "bootstrap", dir("tpl"), "--invite-token", token},
                  {{"GIT_CONFIG_NOSYSTEM", "1"}});
  ASSERT_EQ(boot.code, 0) << boot.err;
  EXPECT_EQ(boot.err.find("filter"), std::string::npos) << boot.err;
  expectAsPlainGit(wts + "/reviewer", "reviewer");

  auto add = run(repo_, {"agents", "add-worktree", "dev", "--alias", "scout", "--json"},
                 {{"GIT_CONFIG_NOSYSTEM", "1"}});
  ASSERT_EQ(add.code, 0) << add.err;
  expectAsPlainGit(wts + "/scout", "scout");

  // The agent works with plain git; the user merges its branch.
  work_.Write("repo/agents/worktrees/scout/secret.txt", "changed\n");
  ASSERT_EQ(userGit(wts + "/scout", {"add", "secret.txt"}), "");
  ASSERT_EQ(userGit(wts + "/scout", {"commit", "-q", "-m", "change"}), "");
  EXPECT_EQ(userGit(repo_, {"cat-file", "-p", "scout:secret.txt"}), "ENC:changed\n");
  ASSERT_NE(userGit(repo_, {"merge", "-q", "--no-edit", "scout"}), "failed");
  EXPECT_EQ(e2e::FileText(repo_ + "/secret.txt"), "changed\n");

  touchAll(wts + "/reviewer");
  json dry = okJSON(repo_, {"agents", "remove", "reviewer", "--deprovision-local", "--dry-run"},
                    {{"GIT_CONFIG_NOSYSTEM", "1"}});
  EXPECT_EQ(dry.dump().find("kept worktree"), std::string::npos) << dry.dump(2);
  touchAll(wts + "/reviewer");
  json removed = okJSON(repo_, {"agents", "remove", "reviewer", "--deprovision-local"},
                        {{"GIT_CONFIG_NOSYSTEM", "1"}});
  EXPECT_FALSE(fs::exists(wts + "/reviewer")) << removed.dump(2);
  EXPECT_EQ(takeMarks(), std::vector<std::string>{}) << "no hook of the repository ran";
}

// `workspace add-worktree` the same way.
TEST_F(VrelGitFiltersE2ETest, WorkspaceAddWorktreeRunsTheRepositorysFiltersAsGitDoes) {
  ok(repo_, {"init", "--alias", "lead", "--json"});
  auto r = run(repo_, {"workspace", "add-worktree", "--alias", "sidekick", "--json"},
               {{"GIT_CONFIG_NOSYSTEM", "1"}});
  ASSERT_EQ(r.code, 0) << r.err;
  expectAsPlainGit(work_.Join("repo-sidekick"), "sidekick");
  EXPECT_EQ(takeMarks(), std::vector<std::string>{}) << "no hook of the repository ran";
}

}  // namespace
}  // namespace vrel_git_filters_e2e
