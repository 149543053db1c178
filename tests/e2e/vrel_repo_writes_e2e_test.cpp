// What `vrel` writes inside a repository stays inside it: a `.gitignore` linked to a file
// elsewhere is refused by `agents bootstrap` with that file untouched, the team's instructions
// cannot break out of their block in AGENTS.md, and the user's files named like temporaries
// survive every command that writes there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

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

// A sweep of temporaries removes only what vrel made: the user's files named like temporaries
// (of any age, in every folder of the repository a command writes in) stay through each
// command that writes inside a repository, while a temporary of vrel's own form whose writer
// was killed is removed.
TEST_F(VrelRepoWritesE2ETest, UserFilesNamedLikeTemporariesSurviveEveryCommand) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone);
  const std::vector<std::string> names{".tmp.backup",
                                       ".tmp.99999.backup",
                                       "x.tmp.abcdef",
                                       ".tmp.Ab12Cd",
                                       ".tmp." + dead + ".Ab12Cd",
                                       ".vrel-tmp.backup",
                                       ".vrel-tmp." + dead + ".Ab12Cd"};
  const time_t hour_ago = ::time(nullptr) - 3600;
  std::set<std::string> planted;
  // Puts the user's files into every folder of `root` (git's own but its info/ left out, and
  // vrel's runtime folders, whose every entry is vrel's).
  auto plant = [&](const std::string& root) {
    std::vector<std::string> dirs{root};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string name = it->path().filename().string();
      if (it->is_symlink()) continue;
      if (it->is_directory() && (name == ".git" || name == ".vrel" || name == "worktrees")) {
        if (name == ".git") dirs.push_back(it->path().string() + "/info");
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory()) dirs.push_back(it->path().string());
    }
    for (const auto& d : dirs) {
      fs::create_directories(d);
      for (const auto& n : names) {
        const std::string p = d + "/" + n;
        if (!planted.insert(p).second) continue;
        std::ofstream(p) << "mine";
        struct timespec t[2] = {{hour_ago, 0}, {hour_ago, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
      }
    }
  };
  auto allThere = [&](const std::string& after) {
    for (const auto& p : planted) EXPECT_EQ(e2e::FileText(p), "mine") << p << " after " << after;
  };
  auto gitRepo = [&](const std::string& name) {
    std::string repo = dir(name);
    EXPECT_NE(git(repo, {"init", "-q"}), "failed");
    EXPECT_NE(git(repo, {"commit", "-q", "--allow-empty", "-m", "init"}), "failed");
    return repo;
  };

  // A repository bound by init, with the team's instructions written into it.
  const std::string bound = gitRepo("bound");
  ASSERT_NO_FATAL_FAILURE(plant(bound));
  const std::string own = bound + "/.vrel-tmp." + dead + ".Ab12Cd34Ef56";
  std::ofstream(own) << "half";
  struct timespec minute_ago[2] = {{hour_ago + 3540, 0}, {hour_ago + 3540, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, own.c_str(), minute_ago, 0), 0);
  ok(bound, {"init", "--alias", "carol", "--inject-docs"});
  allThere("init");
  EXPECT_FALSE(fs::exists(own)) << "vrel's own temporary of a killed writer is swept";
  ASSERT_NO_FATAL_FAILURE(plant(bound));
  ok(bound, {"init", "--alias", "carol", "--inject-docs"});
  allThere("a second init");

  // An agents layout: bootstrap, add, add-worktree.
  work_.Write("tpl/team.yaml",
              "name: Demo\nroles:\n  dev:\n    file: roles/dev.md\nagents:\n  coder:\n"
              "    role_name: dev\n");
  work_.Write("tpl/roles/dev.md", "# Dev\n");
  work_.Write("tpl/home/coder/AGENTS.md", "# coder\n");
  const std::string repo = gitRepo("repo");
  ASSERT_NO_FATAL_FAILURE(plant(repo));
  const std::string token = okJSON(alice_, {"team", "invite"})["token"];
  ok(repo, {"agents", "bootstrap", work_.Join("tpl"), "--invite-token", token});
  allThere("agents bootstrap");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"agents", "add", "ops", "--role", "dev"},
        {"agents", "add-worktree", "dev", "--alias", "scout"}}) {
    ASSERT_NO_FATAL_FAILURE(plant(repo));
    ok(repo, args);
    allThere(args[1]);
  }
}

}  // namespace
}  // namespace vrel_repo_writes_e2e
