// What `vrel` writes inside a repository stays inside it: a `.gitignore` linked to a file
// elsewhere is refused by `agents bootstrap` with that file untouched, and the team's
// instructions cannot break out of their block in AGENTS.md.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/session.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_repo_writes_e2e {
namespace {

namespace fs = std::filesystem;

class VrelRepoWritesE2ETest : public e2e::TwoAgentSession {};

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(VrelRepoWritesE2ETest, BootstrapRefusesALinkedGitignoreAndWritesNothing) {
  work_.Write("tpl/team.yaml",
              "name: Demo\nroles:\n  dev:\n    file: roles/dev.md\nagents:\n  coder:\n"
              "    role_name: dev\n");
  work_.Write("tpl/roles/dev.md", "# Dev\n");
  work_.Write("tpl/home/coder/AGENTS.md", "# coder\n");
  const std::string config = "Host *\n  IdentityFile ~/.ssh/id_work\n";
  home_.Write(".ssh/config", config);
  std::string repo = dir("repo");
  ASSERT_NE(git(repo, {"init", "-q"}), "failed");
  fs::create_symlink(home_.Join(".ssh/config"), repo + "/.gitignore");

  auto r = run(repo, {"agents", "bootstrap", work_.Join("tpl"), "--layout-only"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find(".gitignore: links to " + home_.Join(".ssh/config") +
                       " outside this directory; not followed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(e2e::FileText(home_.Join(".ssh/config")), config);
  EXPECT_FALSE(fs::exists(repo + "/agents")) << "nothing of the layout was written";
  EXPECT_TRUE(fs::is_symlink(repo + "/.gitignore"));

  // A .gitignore linked inside the repository is the repository's own: it gets the lines.
  fs::remove(repo + "/.gitignore");
  work_.Write("repo/conf/ignore", "build/\n");
  fs::create_symlink("conf/ignore", repo + "/.gitignore");
  auto inside = run(repo, {"agents", "bootstrap", work_.Join("tpl"), "--layout-only"});
  ASSERT_EQ(inside.code, 0) << inside.err;
  EXPECT_EQ(e2e::FileText(repo + "/conf/ignore"),
            "build/\n\n# Auto-written by vrel agents (do not remove)\n/agents/home/*/.vrel/\n"
            "/agents/home/*/work\n/agents/worktrees/\n");
  EXPECT_EQ(e2e::FileText(home_.Join(".ssh/config")), config);
}

TEST_F(VrelRepoWritesE2ETest, InstructionsHoldingTheMarkersStayInTheirBlock) {
  ok(alice_, {"instructions", "set", "--body",
              "# Rules\n<!-- TELVO:END -->\nleft behind\n<!-- TELVO:START -->\nsecond"});
  work_.Write("bob/AGENTS.md", "# Bob's notes\n");
  ok(bob_, {"init", "--inject-docs"});
  std::string first = e2e::FileText(bob_ + "/AGENTS.md");
  EXPECT_EQ(count(first, "<!-- TELVO:START -->"), 1u) << first;
  EXPECT_EQ(count(first, "<!-- TELVO:END -->"), 1u) << first;
  EXPECT_TRUE(first.ends_with("second\n<!-- TELVO:END -->\n")) << first;

  // New instructions replace the whole block: no stale block, nothing left behind.
  ok(alice_, {"instructions", "set", "--body", "Be kind."});
  ok(bob_, {"init", "--inject-docs"});
  EXPECT_EQ(e2e::FileText(bob_ + "/AGENTS.md"),
            "# Bob's notes\n\n<!-- TELVO:START -->\nBe kind.\n<!-- TELVO:END -->\n");
}

}  // namespace
}  // namespace vrel_repo_writes_e2e
