// Git worktrees with their branches in a real repository.
#include "workspace/agent_git_worktree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/git.h"
#include "base/run_command.h"
#include "base/strings.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "workspace/agent_worktree_safety.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

class WorktreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git({"init", "-q", "-b", "main", repo_});
    git({"-C", repo_, "-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q",
         "--allow-empty", "-m", "init"});
  }
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto r = base::RunCommand(base::Context::Background(), args);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  std::string warnings() const {
    std::string s;
    for (const auto& w : report_.warnings) s += w + "\n";
    return s;
  }
  testsupport::TempDir dir_;
  std::string repo_ = dir_.Join("repo");
  std::string out_;
  GitOutput write_ = [this](std::string_view s) { out_ += s; };
  CollectedReport report_;
};

TEST_F(WorktreeTest, NewBranchIsCreatedAndRemovedWithTheWorktree) {
  std::string wt = dir_.Join("wt-new");
  bool created = false;
  ASSERT_TRUE(CreateWorkspaceGitWorktree(repo_, wt, "agent/new", false, write_, &created));
  EXPECT_TRUE(created);
  EXPECT_TRUE(out_.starts_with("  Creating new branch \"agent/new\"\n")) << out_;
  EXPECT_TRUE(WorkspaceBranchExists(repo_, "agent/new"));
  EXPECT_TRUE(WorkspaceBranchInUse(repo_, "agent/new").value());
  EXPECT_FALSE(WorkspaceBranchInUse(repo_, "agent").value()) << "whole names only";

  CleanupWorkspaceWorktree(repo_, wt, "agent/new", created, report_);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(WorkspaceBranchExists(repo_, "agent/new"));
  EXPECT_TRUE(report_.warnings.empty()) << warnings();
}

TEST_F(WorktreeTest, ExistingBranchIsKept) {
  git({"-C", repo_, "branch", "shared"});
  std::string wt = dir_.Join("wt-shared");
  bool created = true;
  ASSERT_TRUE(CreateWorkspaceGitWorktree(repo_, wt, "shared", true, write_, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(out_, "") << "quiet";
  CleanupWorkspaceWorktree(repo_, wt, "shared", created, report_);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_TRUE(WorkspaceBranchExists(repo_, "shared"));

  // A failed add of a new branch still reports the branch as created; cleanup of a branch that
  // never came to be only warns about the missing worktree.
  bool failed_created = false;
  EXPECT_FALSE(CreateWorkspaceGitWorktree(repo_, dir_.Join("wt-shared2"), "main", true, write_,
                                          &failed_created))
      << "main is checked out in the repository itself";
  EXPECT_FALSE(failed_created);
  EXPECT_FALSE(CreateWorkspaceGitWorktree(dir_.Join("no-repo"), dir_.Join("x"), "b", true, write_,
                                          &failed_created));
  EXPECT_TRUE(failed_created);
  CleanupWorkspaceWorktree(dir_.Join("no-repo"), dir_.Join("x"), "b", failed_created, report_);
  EXPECT_TRUE(warnings().starts_with("Warning: git worktree remove failed: ")) << warnings();
}

// An agent's worktree on a branch it makes carries vrel's mark (written before git makes the
// branch), also when git made the branch and then failed; one on a branch that existed carries
// none, and a mark for a branch git did not make is dropped again.
TEST_F(WorktreeTest, AgentsWorktreeMarksOnlyTheBranchItMade) {
  auto mark = [&](const std::string& branch) {
    auto r = base::RunCommand(base::Context::Background(),
                              {"git", "-C", repo_, "config", "--local", "--get",
                               "branch." + branch + ".vrelagentworktree"},
                              true);
    return r && r->exit_code == 0 ? r->out : std::string("(none)");
  };
  git({"-C", repo_, "branch", "shared"});
  const struct {
    std::string branch, path;
    bool ok, created;
    std::string mark;
  } cases[] = {
      {"made", dir_.Join("wt-made"), true, true, dir_.Join("wt-made") + "\n"},
      {"shared", dir_.Join("wt-shared"), true, false, "(none)"},
      // The path is a file: git makes the branch, then fails on the path.
      {"blocked", dir_.Join("file"), false, true, dir_.Join("file") + "\n"},
      // A name git refuses: it makes nothing.
      {"bad name", dir_.Join("wt-bad"), false, true, "(none)"},
  };
  dir_.Write("file", "x");
  for (const auto& c : cases) {
    bool created = !c.created;
    auto r = CreateAgentsGitWorktree(repo_, c.path, c.branch, true, write_, &created);
    EXPECT_EQ(r.has_value(), c.ok) << c.branch;
    EXPECT_EQ(created, c.created) << c.branch;
    EXPECT_EQ(mark(c.branch), c.mark) << c.branch;
  }
  EXPECT_FALSE(WorkspaceBranchExists(repo_, "bad name"));
}

// A checkout that fails (the user's own driver is required and fails) takes the worktree away
// again and keeps the branch it made, as `git worktree add` does; the cleanup then takes the
// branch.
TEST_F(WorktreeTest, AFailedCheckoutLeavesNoWorktree) {
  dir_.Write("repo/a.txt", "stored\n");
  dir_.Write("repo/.gitattributes", "a.txt filter=broken\n");
  git({"-C", repo_, "add", "a.txt", ".gitattributes"});
  git({"-C", repo_, "-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q", "-m",
       "files"});
  dir_.Write("global.gitconfig", "[filter \"broken\"]\n\tsmudge = false\n\trequired = true\n");
  testsupport::ScopedEnv global("GIT_CONFIG_GLOBAL", dir_.Join("global.gitconfig"));
  const std::string wt = dir_.Join("wt-broken");
  bool created = false;
  auto r = CreateWorkspaceGitWorktree(repo_, wt, "broken", true, write_, &created);
  ASSERT_FALSE(r);
  EXPECT_TRUE(created);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(WorkspaceBranchInUse(repo_, "broken").value());
  EXPECT_TRUE(WorkspaceBranchExists(repo_, "broken"));
  CleanupWorkspaceWorktree(repo_, wt, "broken", created, report_);
  EXPECT_FALSE(WorkspaceBranchExists(repo_, "broken"));
}

// An encrypting filter driver (a stand-in for git-crypt: clean prefixes each line with "ENC:",
// smudge takes it off) defined in each scope of git's config, against every git call of a
// worktree's life that checks files out, reads their status, commits or removes the worktree.
// Clean is not idempotent, so a file checked out without the smudge and committed shows as
// "ENC:ENC:...". What vrel's calls leave must be what plain git leaves beside them. The
// repository's hooks leave marks, which vrel's calls never do.
class FilterScopeTest : public WorktreeTest {
 protected:
  void SetUp() override {
    WorktreeTest::SetUp();
    fs::create_directories(marks_);
    dir_.Write("repo/secret.txt", "ENC:secret\n");  // stored as the filter's clean gives it
    dir_.Write("repo/plain.txt", "plain\n");
    dir_.Write("repo/.gitattributes", "secret.txt filter=enc\n");
    git({"-C", repo_, "add", "."});
    git({"-C", repo_, "-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q", "-m",
         "files"});
    for (const char* hook : {"post-checkout", "reference-transaction", "post-index-change"}) {
      dir_.Write("repo/.git/hooks/" + std::string(hook),
                 "#!/bin/sh\ntouch '" + marks_ + "/hook-" + hook + "'\n");
      fs::permissions(repo_ + "/.git/hooks/" + hook, fs::perms(0755));
    }
    dir_.Write("system.gitconfig", "");
    dir_.Write("global.gitconfig", "");
  }
  static std::string driver() {
    return "[filter \"enc\"]\n\tclean = sed s/^/ENC:/\n\tsmudge = sed s/^ENC://\n"
           "\trequired = true\n";
  }
  // Plain git, as the user runs it.
  std::string plain(const std::string& cwd, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"git", "-C", cwd, "-c", "user.email=t@example.com", "-c", "user.name=t"});
    auto r = base::RunCommand(base::Context::Background(), args);
    EXPECT_TRUE(r.has_value() && r->exit_code == 0)
        << base::Join(args, " ") << ": " << (r ? r->err : r.error().Message());
    return r ? r->out : "";
  }
  // Every file's mtime moved, so that git must read the contents to tell whether they changed.
  void touchAll(const std::string& wt) {
    for (const auto& e : fs::directory_iterator(wt)) {
      if (e.is_regular_file()) {
        fs::last_write_time(e.path(), fs::last_write_time(e.path()) - std::chrono::hours(1));
      }
    }
  }
  std::vector<std::string> takeMarks() {
    std::vector<std::string> ran;
    for (const auto& e : fs::directory_iterator(marks_)) {
      ran.push_back(e.path().filename());
      fs::remove(e.path());
    }
    return ran;
  }
  std::string marks_ = dir_.Join("marks");
  testsupport::ScopedEnv system_{"GIT_CONFIG_SYSTEM", dir_.Join("system.gitconfig")};
  testsupport::ScopedEnv global_{"GIT_CONFIG_GLOBAL", dir_.Join("global.gitconfig")};
};

TEST_F(FilterScopeTest, EveryScopesFiltersRunAsPlainGitRunsThem) {
  struct Scope {
    const char* name;
    // Puts the driver in its scope before the worktrees are added.
    std::function<void()> before;
    // Puts it there once the worktree at the path exists (a worktree's own config).
    std::function<void(const std::string&)> after;
    bool checkout_smudges;  // whether the checkout itself sees the driver
  };
  const Scope scopes[] = {
      {"system", [&] { dir_.Write("system.gitconfig", driver()); }, nullptr, true},
      {"global", [&] { dir_.Write("global.gitconfig", driver()); }, nullptr, true},
      {"local", [&] { std::ofstream(repo_ + "/.git/config", std::ios::app) << driver(); }, nullptr,
       true},
      {"included for linked worktrees",
       [&] {
         dir_.Write("inc.gitconfig", driver());
         std::ofstream(repo_ + "/.git/config", std::ios::app)
             << "[includeIf \"gitdir:**/.git/worktrees/**\"]\n\tpath = "
             << dir_.Join("inc.gitconfig") << "\n";
       },
       nullptr, true},
      {"included for agent branches",
       [&] {
         dir_.Write("inc.gitconfig", driver());
         std::ofstream(repo_ + "/.git/config", std::ios::app)
             << "[includeIf \"onbranch:agent/**\"]\n\tpath = " << dir_.Join("inc.gitconfig")
             << "\n";
       },
       nullptr, true},
      {"worktree",
       [&] {
         git({"-C", repo_, "config", "extensions.worktreeConfig", "true"});
       },
       [&](const std::string& wt) {
         git({"-C", wt, "config", "--worktree", "filter.enc.clean", "sed s/^/ENC:/"});
         git({"-C", wt, "config", "--worktree", "filter.enc.smudge", "sed s/^ENC://"});
       },
       false},
  };
  int n = 0;
  for (const auto& scope : scopes) {
    SCOPED_TRACE(scope.name);
    // A fresh repository per scope: each scope's config stays its own.
    fs::remove_all(repo_);
    dir_.Write("system.gitconfig", "");
    dir_.Write("global.gitconfig", "");
    SetUp();
    const std::string id = std::to_string(n++);
    const std::string vrel_wt = dir_.Join("vrel-" + id), git_wt = dir_.Join("git-" + id);
    const std::string vrel_branch = "agent/vrel-" + id, git_branch = "agent/git-" + id;
    scope.before();

    bool created = false;
    auto made = CreateAgentsGitWorktree(repo_, vrel_wt, vrel_branch, true, write_, &created);
    ASSERT_TRUE(made) << made.error().Message() << out_;
    plain(repo_, {"worktree", "add", "-q", git_wt, "-b", git_branch});
    if (scope.after) {
      scope.after(vrel_wt);
      scope.after(git_wt);
    }
    EXPECT_EQ(dir_.Read("vrel-" + id + "/secret.txt"), dir_.Read("git-" + id + "/secret.txt"));
    EXPECT_EQ(dir_.Read("vrel-" + id + "/secret.txt"),
              scope.checkout_smudges ? "secret\n" : "ENC:secret\n");

    // Status: vrel's reading and plain git's, in both worktrees, the same.
    touchAll(vrel_wt);
    touchAll(git_wt);
    const std::string want_status = plain(git_wt, {"status", "--porcelain"});
    EXPECT_EQ(want_status, scope.checkout_smudges ? "" : " M secret.txt\n");
    EXPECT_EQ(plain(vrel_wt, {"status", "--porcelain"}), want_status);
    auto status =
        base::RunGit(base::Context::Background(), {"-C", vrel_wt, "status", "--porcelain"});
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->out, want_status);

    // The agent's ordinary commit stores what plain git's stores: one clean, not two.
    for (const std::string& wt : {vrel_wt, git_wt}) {
      std::ofstream(wt + "/secret.txt") << "changed\n";
      plain(wt, {"add", "-A"});
      plain(wt, {"commit", "-q", "-m", "change"});
      EXPECT_EQ(plain(wt, {"cat-file", "-p", "HEAD:secret.txt"}), "ENC:changed\n") << wt;
      EXPECT_EQ(plain(wt, {"status", "--porcelain"}), "") << wt;
    }

    // The removal check reads the status as git does: nothing changed, the worktree may go.
    touchAll(vrel_wt);
    auto removal = AssessAgentsWorktreeRemoval(repo_, vrel_wt, vrel_branch);
    EXPECT_TRUE(removal.remove_worktree) << removal.keep_worktree_reason;
    touchAll(vrel_wt);
    auto removed =
        base::RunGit(base::Context::Background(), {"-C", repo_, "worktree", "remove", vrel_wt});
    EXPECT_TRUE(removed) << removed.error().Message();
    EXPECT_FALSE(fs::exists(vrel_wt));
  }
}

// vrel's own calls run none of the checkout's hooks.
TEST_F(FilterScopeTest, VrelsCallsRunNoHook) {
  bool created = false;
  const std::string wt = dir_.Join("wt");
  ASSERT_TRUE(CreateAgentsGitWorktree(repo_, wt, "agent/a", true, write_, &created));
  touchAll(wt);
  EXPECT_TRUE(AssessAgentsWorktreeRemoval(repo_, wt, "agent/a").remove_worktree);
  CleanupWorkspaceWorktree(repo_, wt, "agent/a", created, report_);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(takeMarks(), std::vector<std::string>{});
}

}  // namespace
}  // namespace workspace
