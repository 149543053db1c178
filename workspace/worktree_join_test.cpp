// The new worktree's place beside the repository.
#include "workspace/worktree_join.h"

#include <gtest/gtest.h>

namespace workspace {
namespace {

TEST(WorktreePathTest, BesideTheRepository) {
  EXPECT_EQ(DeriveWorkspaceAddWorktreePath("/src/app", "alice").value(), "/src/app-alice");
  // The trailing slash must not put the worktree inside the repository.
  EXPECT_EQ(DeriveWorkspaceAddWorktreePath("/src/app/", "bob").value(), "/src/app-bob");
  // This normalizes to "/etc", as surplus ".." stops at the root; relative to "/src" that is
  // "../etc".
  auto escape = DeriveWorkspaceAddWorktreePath("/src/app", "x/../../../etc");
  ASSERT_FALSE(escape.has_value());
  EXPECT_EQ(escape.error().Message(), "invalid worktree path: path traversal detected");
}

}  // namespace
}  // namespace workspace
