#include "runner/worktree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace runner {
namespace {

using testsupport::TempDir;

TEST(WorktreeTest, GitDirOfLinkedWorktree) {
  TempDir root("runner-worktree");
  struct Case {
    std::string name;
    std::string git_file;  // content of <dir>/.git; "<dir>" makes it a directory, "" none
    std::string want;
  };
  const std::string dir = root.Join("w/feature");
  const std::vector<Case> cases = {
      {"no .git", "", ""},
      {"ordinary repository", "<dir>", ""},
      {"relative gitdir from the worktree", "gitdir: ../main/.git/worktrees/feature\n",
       root.Join("w/main/.git/worktrees/feature")},
      {"absolute gitdir is cleaned", "  gitdir:   /srv/repo/./.git//worktrees/x/../feature  \n",
       "/srv/repo/.git/worktrees/feature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (c.git_file == "<dir>") {
      std::filesystem::create_directories(dir + "/.git");
    } else if (!c.git_file.empty()) {
      root.Write("w/feature/.git", c.git_file);
    }
    auto got = DetectWorktreeGitDir("  " + dir + " ");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(DetectWorktreeGitDir(" \t").value(), "");
}

TEST(WorktreeTest, MalformedGitFile) {
  TempDir root("runner-worktree");
  const std::string git = root.Join(".git");
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"ref: refs/heads/main\n", "parse " + git + ": missing gitdir prefix"},
      {"gitdir:   \n", "parse " + git + ": missing gitdir path"},
      {std::string(70 * 1024, 'x'), "read " + git + ": file larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    root.Write(".git", c.content);
    auto got = DetectWorktreeGitDir(root.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  if (geteuid() != 0) {
    root.Write(".git", "gitdir: /x\n");
    chmod(git.c_str(), 0);
    auto unreadable = DetectWorktreeGitDir(root.path());
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().Message().starts_with("read " + git + ": "))
        << unreadable.error().Message();
  }
}

}  // namespace
}  // namespace runner
