// The files an agents layout writes inside a repository (.gitignore, team.yaml, role files, the
// copied templates, an agent's home) and their roll-back: a link a cloned repository carries in
// their place is refused naming the file, and the file it points at is left as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/repo_write.h"
#include "tests/support/temp_dir.h"
#include "workspace/agent_add.h"
#include "workspace/agent_layout.h"
#include "workspace/report.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

// Builds the record by hand, so no preflight runs and nothing is made on disk. For a repository at
// /r, agents_root is /r/agents and home_root is /r/agents/home. The two work fields stay empty.
TeamBootstrapLayout layoutIn(const std::string& repo) {
  TeamBootstrapLayout l;
  l.mode = "in-repo";
  l.customer_repo_root = repo;
  l.agents_dir_name = "agents";
  l.agents_root = repo + "/agents";
  l.home_root = l.agents_root + "/home";
  l.worktrees_root = l.agents_root + "/worktrees";
  return l;
}

// Each row gets fresh temporary folders, plants one link in the repository, runs one writer and
// expects it to fail with the outside folder untouched.
TEST(AgentLayoutWritesTest, LinksOutOfTheRepositoryAreRefusedNamingTheFile) {
  struct Case {
    const char* name;
    std::string link;  // made in the repository, pointing at the outside file (or folder)
    // True makes the link point at the outside folder itself, so the link is a parent of the path
    // written; false points it at the outside config file, so the link is the path itself.
    bool to_folder;
    std::function<base::Result<void>(const TeamBootstrapLayout&, const std::string& tpl)> write;
    // When a parent folder is the link, the text names both the file and that folder, as in
    // "agents/home/dev: agents/home links to ".
    std::string names;  // the start of the refusal's file part
  } cases[] = {
      {"gitignore lines", ".gitignore", false,
       [](const TeamBootstrapLayout& l, const std::string&) {
         return EnsureInRepoBootstrapGitignore(l);
       },
       ".gitignore: links to "},
      {"gitignore snapshot", ".gitignore", false,
       [](const TeamBootstrapLayout& l, const std::string&) {
         // The snapshot only reads, yet must refuse too: following the link would put the outside
         // file's text into the state that a roll-back later restores from.
         InRepoBootstrapRollbackState state;
         return CaptureGitignore(state, l);
       },
       ".gitignore: links to "},
      {"team.yaml", "agents/team.yaml", false,
       [](const TeamBootstrapLayout& l, const std::string&) {
         return WriteAgentsAddLayoutYAML(l, TeamBootstrapSpec{});
       },
       "agents/team.yaml: links to "},
      {"copied template into a linked homes folder", "agents/home", true,
       [](const TeamBootstrapLayout& l, const std::string& tpl) {
         return CopyDir(tpl + "/home/dev", l.customer_repo_root, l.home_root + "/dev");
       },
       "agents/home/dev: agents/home links to "},
      {"role file under a linked roles folder", "agents/roles", true,
       [](const TeamBootstrapLayout& l, const std::string&) {
         return WriteRepoFile(l, l.agents_root + "/roles/dev.md", "# Dev\n");
       },
       "agents/roles/dev.md: agents/roles links to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir outside;
    outside.Write("config", "Host *\n  IdentityFile ~/.ssh/id\n");
    testsupport::TempDir tpl;
    tpl.Write("home/dev/AGENTS.md", "# dev\n");
    testsupport::TempDir repo;
    // create_symlink makes no folders, so agents/ has to exist first. For .gitignore the parent is
    // the repository itself and this does nothing.
    fs::create_directories(fs::path(repo.Join(c.link)).parent_path());
    fs::create_symlink(c.to_folder ? outside.path() : outside.Join("config"), repo.Join(c.link));
    auto r = c.write(layoutIn(repo.path()), tpl.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(c.names), std::string::npos) << r.error().Message();
    // Checks the kind of error as well as its text, so a failure for another reason can't pass.
    EXPECT_TRUE(r.error().Is(base::ErrLinkLeavesRoot())) << r.error().Message();
    EXPECT_EQ(outside.Read("config"), "Host *\n  IdentityFile ~/.ssh/id\n");
    // A default-made iterator marks the end, so the distance counts entries. Only config may be
    // there; a dev folder or dev.md written through the link would make it 2, which the content
    // check above would miss.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1)
        << "nothing new outside";
  }
}

// One captured state is rolled back twice: first onto the changed file, then onto a link that has
// taken its place.
TEST(AgentLayoutWritesTest, RollbackDoesNotWriteBackThroughALink) {
  testsupport::TempDir outside;
  outside.Write("config", "keep\n");
  testsupport::TempDir repo;
  repo.Write(".gitignore", "build/\n");
  TeamBootstrapLayout layout = layoutIn(repo.path());
  InRepoBootstrapRollbackState state;
  // The capture has to come before the block is added, or the snapshot would already hold the
  // added lines and the roll-back would restore those.
  ASSERT_TRUE(CaptureGitignore(state, layout));
  ASSERT_TRUE(EnsureInRepoBootstrapGitignore(layout));
  EXPECT_NE(repo.Read(".gitignore").find("/agents/worktrees/"), std::string::npos);

  // Restored in place when it is still the file the bootstrap changed.
  CollectedReport report;
  // The state lists no created branches or worktrees, so .gitignore is the only thing it records
  // to put back.
  base::Error restored =
      WrapInRepoBootstrapFailureWithRollback(report, base::Error::New("boom"), state, layout);
  EXPECT_NE(restored.Message().find("rolled back"), std::string::npos) << restored.Message();
  EXPECT_EQ(repo.Read(".gitignore"), "build/\n");

  // A link put in its place meanwhile is not written through.
  fs::remove(repo.Join(".gitignore"));
  // The old file is removed first because create_symlink fails on a path that exists.
  fs::create_symlink(outside.Join("config"), repo.Join(".gitignore"));
  // The snapshot still holds "build/\n", so a write through the link would show up as config no
  // longer reading "keep\n".
  base::Error refused =
      WrapInRepoBootstrapFailureWithRollback(report, base::Error::New("boom"), state, layout);
  EXPECT_NE(refused.Message().find("rollback of " + layout.agents_root +
                                   " also failed: .gitignore: links to "),
            std::string::npos)
      << refused.Message();
  EXPECT_EQ(outside.Read("config"), "keep\n");
}

// Unlike the refusals above, links found at a home's own CLAUDE.md and work entries don't fail the
// call; they are swapped for the right ones.
TEST(AgentLayoutWritesTest, HomeLinksAreReplacedNotFollowed) {
  testsupport::TempDir outside;
  outside.Write("profile", "export PATH=x\n");
  testsupport::TempDir repo;
  std::string home = repo.Join("agents/home/dev");
  repo.Write("agents/home/dev/AGENTS.md", "# dev\n");
  fs::create_symlink(outside.Join("profile"), home + "/CLAUDE.md");
  fs::create_symlink(outside.path(), home + "/work");
  TeamBootstrapAgentPlan plan;
  plan.responsibility = "dev";
  plan.home_dir = home;
  plan.instructions = home + "/AGENTS.md";
  ASSERT_TRUE(MaterializeTeamBootstrapAgent("", repo.path(), plan));
  // read_symlink returns the stored target without resolving it, so this also proves that the link
  // is relative to the home.
  EXPECT_EQ(fs::read_symlink(home + "/CLAUDE.md"), "AGENTS.md");
  EXPECT_EQ(fs::read_symlink(home + "/work"), repo.path());
  EXPECT_EQ(outside.Read("profile"), "export PATH=x\n");
}

}  // namespace
}  // namespace workspace
