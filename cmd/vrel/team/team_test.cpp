// The team commands' text helpers and the new worktree's place beside the repository.
#include <gtest/gtest.h>

#include "cmd/vrel/team/commands.h"
#include "cmd/vrel/team/worktree_join.h"

namespace vrelcli {
namespace {

TEST(TeamTextTest, AlignColumnsPadsAllButTheLastCell) {
  EXPECT_EQ(AlignColumns("ACTIVE\tTEAM\tALIAS\n*\tbackend:example.test\tme\n"),
            "ACTIVE  TEAM                  ALIAS\n"
            "*       backend:example.test  me\n");
}

TEST(WorktreePathTest, BesideTheRepository) {
  EXPECT_EQ(DeriveWorkspaceAddWorktreePath("/src/app", "alice").value(), "/src/app-alice");
  EXPECT_EQ(DeriveWorkspaceAddWorktreePath("/src/app/", "bob").value(), "/src/app-bob");
  auto escape = DeriveWorkspaceAddWorktreePath("/src/app", "x/../../../etc");
  ASSERT_FALSE(escape.has_value());
  EXPECT_EQ(escape.error().Message(), "invalid worktree path: path traversal detected");
}

}  // namespace
}  // namespace vrelcli
