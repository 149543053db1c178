// Workspace roles against a team's roles, aliases and paths, and git worktrees with their
// branches in a real repository.
#include "cmd/vrel/coordination/workspace_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/exec.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vrelcli {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceRoleTest, NormaliseAndValidate) {
  EXPECT_EQ(NormalizeWorkspaceRole("  Dev Lead "), "dev lead");
  EXPECT_EQ(NormalizeWorkspaceRole("dev \t  lead"), "dev lead");
  EXPECT_EQ(NormalizeWorkspaceRole(" \n "), "");
  struct Case {
    std::string role;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{"Senior   Dev", true},
                                         {"qa_2-x", true},
                                         {"one two three", false},
                                         {std::string(50, 'a'), true},
                                         {std::string(51, 'a'), false},
                                         {"dev!", false},
                                         {"", false}}) {
    EXPECT_EQ(IsValidWorkspaceRole(c.role), c.valid) << c.role;
  }
}

TEST(WorkspaceRoleTest, SelectFromTheTeamsRoles) {
  const std::vector<std::string> roles{"Developer", "Reviewer"};
  StringWriter out;
  LineReader none("");
  EXPECT_EQ(SelectRoleFromAvailableRoles(" DEVELOPER ", roles, false, none, out).value(),
            "Developer");
  auto unknown = SelectRoleFromAvailableRoles("tester", roles, true, none, out);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "invalid role \"tester\"; available roles: Developer, Reviewer");
  EXPECT_EQ(ExitCode(unknown.error()), 2);
  auto missing = SelectRoleFromAvailableRoles("", roles, false, none, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no role specified; available roles: Developer, Reviewer");
  EXPECT_EQ(ExitCode(missing.error()), 2);
  EXPECT_EQ(out.Text(), "") << "nothing asked without a terminal";

  LineReader answers("0\n2\n");
  EXPECT_EQ(SelectRoleFromAvailableRoles("", roles, true, answers, out).value(), "Reviewer");
  EXPECT_EQ(out.Text(),
            "  1. Developer\n  2. Reviewer\nRole number: Enter a number between 1 and 2.\nRole "
            "number: ");
  LineReader ended("");
  EXPECT_FALSE(SelectRoleFromAvailableRoles("", roles, true, ended, out));
}

TEST(WorkspaceAliasTest, Validity) {
  struct Case {
    std::string alias;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{"a", true},
                                         {" bob-2_x ", true},
                                         {"_a", false},
                                         {"-a", false},
                                         {"a.b", false},
                                         {"a b", false},
                                         {std::string(64, 'a'), true},
                                         {std::string(65, 'a'), false},
                                         {"", false}}) {
    EXPECT_EQ(IsValidWorkspaceAlias(c.alias), c.valid) << c.alias;
  }
}

TEST(WorkspacePathTest, AbbreviateUserHome) {
  testsupport::ScopedEnv home("HOME", "/home/u/");
  struct Case {
    std::string path, want;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {" /home/u ", "~"},
                                         {"/home/u/work/../repo/", "~/repo"},
                                         {"/home/user2/x", "/home/user2/x"},
                                         {"/srv//x/", "/srv/x"}}) {
    EXPECT_EQ(AbbreviateUserHome(c.path), c.want) << c.path;
  }
  testsupport::ScopedEnv no_home("HOME", "");
  EXPECT_EQ(AbbreviateUserHome(" /home/u/x "), "/home/u/x");
}

class WorktreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git({"init", "-q", "-b", "main", repo_});
    git({"-C", repo_, "-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q",
         "--allow-empty", "-m", "init"});
  }
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto r = RunCommand(base::Context::Background(), args);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  testsupport::TempDir dir_;
  std::string repo_ = dir_.Join("repo");
  StringWriter err_;
};

TEST_F(WorktreeTest, NewBranchIsCreatedAndRemovedWithTheWorktree) {
  std::string wt = dir_.Join("wt-new");
  bool created = false;
  ASSERT_TRUE(CreateWorkspaceGitWorktree(repo_, wt, "agent/new", false, err_, &created));
  EXPECT_TRUE(created);
  EXPECT_TRUE(err_.Text().starts_with("  Creating new branch \"agent/new\"\n")) << err_.Text();
  EXPECT_TRUE(WorkspaceBranchExists(repo_, "agent/new"));
  EXPECT_TRUE(WorkspaceBranchInUse(repo_, "agent/new").value());
  EXPECT_FALSE(WorkspaceBranchInUse(repo_, "agent").value()) << "whole names only";

  CleanupWorkspaceWorktree(repo_, wt, "agent/new", created, err_);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(WorkspaceBranchExists(repo_, "agent/new"));
  EXPECT_EQ(err_.Text().find("Warning"), std::string::npos) << err_.Text();
}

TEST_F(WorktreeTest, ExistingBranchIsKept) {
  git({"-C", repo_, "branch", "shared"});
  std::string wt = dir_.Join("wt-shared");
  bool created = true;
  ASSERT_TRUE(CreateWorkspaceGitWorktree(repo_, wt, "shared", true, err_, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(err_.Text(), "") << "quiet";
  CleanupWorkspaceWorktree(repo_, wt, "shared", created, err_);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_TRUE(WorkspaceBranchExists(repo_, "shared"));

  // A failed add of a new branch still reports the branch as created; cleanup of a branch that
  // never came to be only warns about the missing worktree.
  bool failed_created = false;
  EXPECT_FALSE(CreateWorkspaceGitWorktree(repo_, dir_.Join("wt-shared2"), "main", true, err_,
                                          &failed_created))
      << "main is checked out in the repository itself";
  EXPECT_FALSE(failed_created);
  EXPECT_FALSE(CreateWorkspaceGitWorktree(dir_.Join("no-repo"), dir_.Join("x"), "b", true, err_,
                                          &failed_created));
  EXPECT_TRUE(failed_created);
  CleanupWorkspaceWorktree(dir_.Join("no-repo"), dir_.Join("x"), "b", failed_created, err_);
  EXPECT_TRUE(err_.Text().starts_with("Warning: git worktree remove failed: ")) << err_.Text();
}

}  // namespace
}  // namespace vrelcli
