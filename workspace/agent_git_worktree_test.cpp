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
  ASSERT_TRUE(CreateWorkspaceGitWorktree(repo_, wt, "agent/new", false, write_, report_, &created));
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
  ASSERT_TRUE(CreateWorkspaceGitWorktree(repo_, wt, "shared", true, write_, report_, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(out_, "") << "quiet";
  CleanupWorkspaceWorktree(repo_, wt, "shared", created, report_);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_TRUE(WorkspaceBranchExists(repo_, "shared"));

  // A failed add of a new branch still reports the branch as created; cleanup of a branch that
  // never came to be only warns about the missing worktree.
  bool failed_created = false;
  EXPECT_FALSE(CreateWorkspaceGitWorktree(repo_, dir_.Join("wt-shared2"), "main", true, write_,
                                          report_, &failed_created))
      << "main is checked out in the repository itself";
  EXPECT_FALSE(failed_created);
  EXPECT_FALSE(CreateWorkspaceGitWorktree(dir_.Join("no-repo"), dir_.Join("x"), "b", true, write_,
                                          report_, &failed_created));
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
    auto r = CreateAgentsGitWorktree(repo_, c.path, c.branch, true, write_, report_, &created);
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
  auto r = CreateWorkspaceGitWorktree(repo_, wt, "broken", true, write_, report_, &created);
  ASSERT_FALSE(r);
  EXPECT_TRUE(created);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(WorkspaceBranchInUse(repo_, "broken").value());
  EXPECT_TRUE(WorkspaceBranchExists(repo_, "broken"));
  CleanupWorkspaceWorktree(repo_, wt, "broken", created, report_);
  EXPECT_FALSE(WorkspaceBranchExists(repo_, "broken"));
}

// The filter drivers of a checkout, each a program that leaves a mark when it runs and changes
// what it passes: the user's own in their global config (a temporary file, never the real
// ~/.gitconfig), and the repository's in its local config, directly, through an
// `includeIf "gitdir:..."` only linked worktrees match and through an `includeIf "onbranch:..."`
// only agent branches match. `shared` is set both by the user and by the repository (the user's
// commands run); `procd` has the user's smudge and clean and the repository's process, which git
// would run in their place (none runs, files pass as stored); no file names `unused`. Hooks of the
// repository leave marks too.
class FilterScopeTest : public WorktreeTest {
 protected:
  void SetUp() override {
    WorktreeTest::SetUp();
    fs::create_directories(marks_);
    for (const char* f :
         {"user", "repo", "dotted.name", "wt", "branch", "shared", "procd", "plain"}) {
      dir_.Write(std::string("repo/") + f + ".txt", "stored\n");
    }
    dir_.Write("repo/.gitattributes",
               "user.txt filter=user\nrepo.txt filter=repo\ndotted.name.txt filter=dotted.name\n"
               "wt.txt filter=wt\nbranch.txt filter=branch\nshared.txt filter=shared\n"
               "procd.txt filter=procd\n");
    git({"-C", repo_, "add", "."});
    git({"-C", repo_, "-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q", "-m",
         "files"});
    git({"-C", repo_, "branch", "agent/old"});
    for (const char* hook : {"post-checkout", "reference-transaction", "post-index-change"}) {
      dir_.Write("repo/.git/hooks/" + std::string(hook),
                 "#!/bin/sh\ntouch '" + marks_ + "/hook-" + hook + "'\n");
      fs::permissions(repo_ + "/.git/hooks/" + hook, fs::perms(0755));
    }
    // A smudge that turns "stored" into "<who>", a clean that turns it back.
    auto driver = [&](const std::string& who, const std::string& name) {
      return "[filter \"" + name + "\"]\n\tsmudge = sh -c 'touch " + marks_ + "/" + who +
             "-smudge && sed s/stored/" + who + "/'\n\tclean = sh -c 'touch " + marks_ + "/" + who +
             "-clean && sed s/" + who + "/stored/'\n\trequired = true\n";
    };
    dir_.Write("global.gitconfig",
               driver("user", "user") + driver("user", "shared") + driver("user", "procd"));
    dir_.Write("wt.gitconfig", driver("repo", "wt"));
    dir_.Write("branch.gitconfig", driver("repo", "branch"));
    std::ofstream(repo_ + "/.git/config", std::ios::app)
        << driver("repo", "unused") << driver("repo", "dotted.name") << driver("repo", "shared")
        << driver("repo", "repo") << "\tprocess = sh -c 'touch " + marks_ + "/repo-process'\n"
        << "[filter \"procd\"]\n\tprocess = sh -c 'touch " + marks_ + "/repo-process-procd'\n"
        << "[includeIf \"gitdir:**/.git/worktrees/**\"]\n\tpath = " << dir_.Join("wt.gitconfig")
        << "\n[includeIf \"onbranch:agent/**\"]\n\tpath = " << dir_.Join("branch.gitconfig")
        << "\n";
  }
  // The marks left since the last call, sorted.
  std::vector<std::string> takeMarks() {
    std::vector<std::string> ran;
    for (const auto& e : fs::directory_iterator(marks_)) {
      ran.push_back(e.path().filename());
      fs::remove(e.path());
    }
    std::sort(ran.begin(), ran.end());
    return ran;
  }
  // Every file's mtime moved, so that git must read the contents to tell whether they changed.
  void touchAll(const std::string& wt) {
    for (const auto& e : fs::directory_iterator(wt)) {
      if (e.is_regular_file()) {
        fs::last_write_time(e.path(), fs::last_write_time(e.path()) - std::chrono::hours(1));
      }
    }
  }
  std::string marks_ = dir_.Join("marks");
  testsupport::ScopedEnv global_{"GIT_CONFIG_GLOBAL", dir_.Join("global.gitconfig")};
  testsupport::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
};

// Every git call of a worktree's life that checks files out, reads their status or removes the
// worktree: the user's drivers run as in plain git (an LFS user's files are there), the
// repository's never do, whichever way its config reaches the call, and neither do its hooks.
TEST_F(FilterScopeTest, TheUsersFiltersRunTheRepositorysNever) {
  const std::string ws = dir_.Join("wt-ws"), agent = dir_.Join("wt-agent"),
                    old = dir_.Join("wt-old");
  const std::vector<std::string> smudged = {"user-smudge"};
  const std::vector<std::string> cleaned = {"user-clean"};
  auto status = [&](const std::string& wt) {
    touchAll(wt);
    auto r = base::RunGit(base::Context::Background(), {"-C", wt, "status", "--porcelain"});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (r) {
      EXPECT_EQ(r->out, "") << "files as checked out are unchanged";
    }
  };
  bool created = false;
  struct Step {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> marks;  // of the user's drivers
  };
  const Step steps[] = {
      {"workspace worktree, new branch",
       [&] {
         auto r =
             CreateWorkspaceGitWorktree(repo_, ws, "agent/ws", true, write_, report_, &created);
         ASSERT_TRUE(r) << r.error().Message() << out_;
       },
       smudged},
      {"agent worktree, new branch",
       [&] {
         ASSERT_TRUE(
             CreateAgentsGitWorktree(repo_, agent, "agent/a", true, write_, report_, &created));
       },
       smudged},
      {"agent worktree, existing branch",
       [&] {
         ASSERT_TRUE(
             CreateAgentsGitWorktree(repo_, old, "agent/old", true, write_, report_, &created));
       },
       smudged},
      {"status of a new worktree", [&] { status(agent); }, cleaned},
      {"status of the main worktree", [&] { status(repo_); }, cleaned},
      {"removal check",
       [&] {
         touchAll(agent);
         auto r = AssessAgentsWorktreeRemoval(repo_, agent, "agent/a");
         EXPECT_TRUE(r.remove_worktree) << r.keep_worktree_reason;
       },
       cleaned},
      {"unforced worktree remove",
       [&] {
         touchAll(agent);
         auto r =
             base::RunGit(base::Context::Background(), {"-C", repo_, "worktree", "remove", agent});
         EXPECT_TRUE(r.has_value()) << r.error().Message();
       },
       cleaned},
      {"forced removal with the branch",
       [&] { CleanupWorkspaceWorktree(repo_, ws, "agent/ws", true, report_); },
       {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    // The user's marks of the step are there (git may also read a file whose time is too close
    // to the index's through the user's clean driver), none of the repository's.
    std::vector<std::string> ran = takeMarks();
    for (const std::string& m : step.marks) {
      EXPECT_NE(std::find(ran.begin(), ran.end(), m), ran.end()) << m;
    }
    for (const std::string& m : ran) EXPECT_TRUE(m.starts_with("user-")) << m << " ran";
  }
  // The files of each worktree as each driver left them: the user's smudged (the shared driver
  // by the user's definition), the repository's as stored.
  const std::pair<const char*, const char*> files[] = {
      {"user.txt", "user\n"},     {"shared.txt", "user\n"},        {"procd.txt", "stored\n"},
      {"repo.txt", "stored\n"},   {"dotted.name.txt", "stored\n"}, {"wt.txt", "stored\n"},
      {"branch.txt", "stored\n"}, {"plain.txt", "stored\n"}};
  for (const auto& [name, text] : files)
    EXPECT_EQ(dir_.Read("wt-old/" + std::string(name)), text) << name;
  EXPECT_FALSE(fs::exists(ws));
  EXPECT_FALSE(fs::exists(agent));
  EXPECT_FALSE(WorkspaceBranchExists(repo_, "agent/ws"));
  // Each add says which of the repository's drivers did not run; the shared one ran the user's.
  std::string w = warnings();
  for (const char* d : {"\"repo\"", "\"dotted.name\"", "\"wt\"", "\"branch\"", "\"procd\""}) {
    EXPECT_NE(w.find("git filter driver " + std::string(d) +
                     " comes from the repository's own config, so vrel did not run it: the files "
                     "it converts are checked out in " +
                     old + " as stored"),
              std::string::npos)
        << d << "\n"
        << w;
  }
  EXPECT_EQ(w.find("\"shared\""), std::string::npos) << w;
  EXPECT_EQ(w.find("\"unused\""), std::string::npos) << "no file names it\n" << w;
  EXPECT_EQ(w.find("\"user\""), std::string::npos) << w;
}

}  // namespace
}  // namespace workspace
