// The values a connect request is made of.
#include "workspace/init_connect.h"

#include <gtest/gtest.h>

namespace workspace {
namespace {

TEST(ConnectTest, GitOriginsAndNameFallbacks) {
  // The user and the scp-style colon go, so this origin equals the https one of the same
  // repository.
  EXPECT_EQ(CanonicalizeGitOrigin("git@github.example:owner/repo.git"),
            "github.example/owner/repo");
  EXPECT_EQ(CanonicalizeGitOrigin("https://github.example/owner/repo.git"),
            "github.example/owner/repo");
  EXPECT_EQ(CanonicalizeGitOrigin("http://h/o/r"), "h/o/r");
  EXPECT_EQ(CanonicalizeGitOrigin("ssh://git@h/o/r.git"), "ssh://git@h/o/r");
  EXPECT_EQ(CanonicalizeGitOrigin("  "), "");
  EXPECT_EQ(ResolveAgentTypeValue(" codex "), "codex");
}

}  // namespace
}  // namespace workspace
