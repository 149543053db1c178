// Git worktrees with their branches in a real repository.
#include "workspace/agent_git_worktree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/run_command.h"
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

// A checkout whose hooks and filter drivers would each run a command: vrel's worktree add (of a
// workspace and of an agent, new branch or existing) and its removal with the branch run none of
// them, and the files are checked out as stored.
TEST_F(WorktreeTest, NoHookOrFilterOfTheCheckoutRuns) {
  const std::string marks = dir_.Join("marks");
  fs::create_directories(marks);
  dir_.Write("repo/a.txt", "stored a\n");
  dir_.Write("repo/b.txt", "stored b\n");
  dir_.Write("repo/.gitattributes", "a.txt filter=mark\nb.txt filter=dotted.name\n");
  git({"-C", repo_, "add", "."});
  git({"-C", repo_, "-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q", "-m",
       "files"});
  git({"-C", repo_, "branch", "existing"});
  for (const char* hook :
       {"post-checkout", "reference-transaction", "post-index-change", "pre-commit", "post-commit",
        "post-rewrite", "pre-auto-gc", "post-merge", "pre-push"}) {
    std::string path = repo_ + "/.git/hooks/" + hook;
    dir_.Write("repo/.git/hooks/" + std::string(hook),
               "#!/bin/sh\ntouch '" + marks + "/" + hook + "'\n");
    fs::permissions(path, fs::perms(0755));
  }
  for (const char* driver : {"mark", "dotted.name"}) {
    std::string cmd = "sh -c 'touch " + marks + "/filter-" + driver + "; cat'";
    git({"-C", repo_, "config", std::string("filter.") + driver + ".smudge", cmd});
    git({"-C", repo_, "config", std::string("filter.") + driver + ".clean", cmd});
    git({"-C", repo_, "config", std::string("filter.") + driver + ".required", "true"});
  }

  struct Step {
    const char* name;
    std::function<void()> run;
  };
  bool created = false;
  const std::string ws = dir_.Join("wt-ws"), agent = dir_.Join("wt-agent"),
                    old = dir_.Join("wt-old");
  const Step steps[] = {
      {"workspace worktree, new branch",
       [&] { ASSERT_TRUE(CreateWorkspaceGitWorktree(repo_, ws, "ws", true, write_, &created)); }},
      {"agent worktree, new branch",
       [&] {
         ASSERT_TRUE(CreateAgentsGitWorktree(repo_, agent, "agent", true, write_, &created));
       }},
      {"agent worktree, existing branch",
       [&] {
         ASSERT_TRUE(CreateAgentsGitWorktree(repo_, old, "existing", true, write_, &created));
       }},
      {"removal with the branch made",
       [&] { CleanupWorkspaceWorktree(repo_, ws, "ws", true, report_); }},
      {"removal keeping the branch",
       [&] { CleanupWorkspaceWorktree(repo_, old, "existing", false, report_); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    std::vector<std::string> ran;
    for (const auto& e : fs::directory_iterator(marks)) ran.push_back(e.path().filename());
    EXPECT_EQ(ran, std::vector<std::string>{});
  }
  EXPECT_EQ(dir_.Read("wt-agent/a.txt"), "stored a\n");
  EXPECT_EQ(dir_.Read("wt-agent/b.txt"), "stored b\n");
  EXPECT_FALSE(fs::exists(ws));
  EXPECT_FALSE(WorkspaceBranchExists(repo_, "ws"));
  EXPECT_TRUE(WorkspaceBranchExists(repo_, "existing"));
  EXPECT_TRUE(report_.warnings.empty()) << warnings();
}

}  // namespace
}  // namespace workspace
