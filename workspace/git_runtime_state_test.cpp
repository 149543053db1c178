// The git guards of the runtime folder, in real repositories.
#include "workspace/git_runtime_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/cli_error.h"
#include "base/repo_write.h"
#include "tests/support/git_repo.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "workspace/agent_template_source.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

// Gives 1 for an error that carries no CLIError, so an expected 2 also proves that the guard
// returned a CLI error.
int guardExitCode(const base::Error& err) {
  const auto* cli = err.As<base::CLIError>();
  return cli == nullptr ? 1 : cli->ExitCode();
}

using testsupport::GitRepo;

TEST(GitGuardTest, ExcludeEntryAddedOnceAndOutsideGitSilent) {
  GitRepo repo;
  // Both the file and its folder are removed, so the first call has to create them, and the modes
  // checked below are the ones it asked for.
  fs::remove(repo.dir.Join(".git/info/exclude"));
  fs::remove(repo.dir.Join(".git/info"));
  ASSERT_TRUE(EnsureTelvoRuntimeGitIgnored(repo.dir.path()).has_value());
  EXPECT_EQ(repo.exclude(), "\n# telvo local runtime state\n.vrel/\n");
  EXPECT_EQ(repo.dir.Mode(".git/info/exclude"), 0644u);
  EXPECT_EQ(repo.dir.Mode(".git/info"), 0755u);
  // The second call must find the entry and append nothing.
  ASSERT_TRUE(EnsureTelvoRuntimeGitIgnored(repo.dir.path()).has_value());
  EXPECT_EQ(repo.exclude(), "\n# telvo local runtime state\n.vrel/\n");

  // The file ends without a newline. One is added to finish "*.log", and the block's own leading
  // newline then makes the blank line.
  repo.dir.Write(".git/info/exclude", "*.log");
  ASSERT_TRUE(EnsureTelvoRuntimeGitIgnored(repo.dir.path()).has_value());
  EXPECT_EQ(repo.exclude(), "*.log\n\n# telvo local runtime state\n.vrel/\n");

  // Blanks, a leading slash, a missing trailing slash and a carriage return are all accepted as
  // the entry, and the file must stay byte for byte as it was.
  for (std::string covering : {"  /.vrel  \n", ".vrel\r\n"}) {
    repo.dir.Write(".git/info/exclude", covering);
    ASSERT_TRUE(EnsureTelvoRuntimeGitIgnored(repo.dir.path()).has_value());
    EXPECT_EQ(repo.exclude(), covering);
  }
  // Neither line is the plain folder name once blanks and outer slashes are gone, so neither
  // counts as the entry.
  EXPECT_FALSE(HasTelvoRuntimeExclude(".vrel/*\n**/.vrel/\n"));

  // Outside git the call succeeds and must not create a repository folder as a side effect.
  testsupport::TempDir plain;
  ASSERT_TRUE(EnsureTelvoRuntimeGitIgnored(plain.path()).has_value());
  EXPECT_FALSE(plain.Exists(".git"));
}

// The exclude file is written from git's own directory without following a link: `info` or
// `info/exclude` pointing at a file or folder outside is refused naming the file, by both
// writers of it, and nothing outside is read into or written.
TEST(GitGuardTest, ExcludeWritesFollowNoLinkOutOfGit) {
  // Two writers times four links makes eight runs, and both writers must refuse in the same way. A
  // new writer of the exclude file belongs in this table.
  struct Writer {
    const char* name;
    std::function<base::Result<void>(const std::string&)> write;
  } writers[] = {
      {"runtime folder", [](const std::string& d) { return EnsureTelvoRuntimeGitIgnored(d); }},
      {"bootstrap worktrees",
       [](const std::string& d) { return EnsureTeamBootstrapWorktreesGitIgnored(d); }},
  };
  struct Link {
    const char* at;  // under .git
    // A link at "info" tests the walk through the parent folder, one at "info/exclude" the last
    // step. The target is tried as a file and as a folder, because the two would fail differently
    // if the link were followed.
    bool to_folder;
  } links[] = {{"info/exclude", false}, {"info/exclude", true}, {"info", true}, {"info", false}};
  for (const auto& w : writers) {
    for (const auto& l : links) {
      SCOPED_TRACE(
          fmt::format("{}: .git/{} linked to a {}", w.name, l.at, l.to_folder ? "folder" : "file"));
      // A fresh repository and outside folder for each combination, so no earlier link or write
      // can affect the result.
      GitRepo repo;
      testsupport::TempDir outside{"vrel-outside"};
      outside.Write("profile", "export PATH=/usr/bin\n");
      outside.Write("dir/keep", "kept\n");
      // What git put at this place has to go before the link can be made, and the parent is
      // created in case the new repository came without it.
      fs::remove_all(repo.dir.Join(".git/" + std::string(l.at)));
      fs::create_directories(fs::path(repo.dir.Join(".git/" + std::string(l.at))).parent_path());
      fs::create_symlink(l.to_folder ? outside.Join("dir") : outside.Join("profile"),
                         repo.dir.Join(".git/" + std::string(l.at)));
      auto r = w.write(repo.dir.path());
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(base::ErrLinkLeavesRoot())) << r.error().Message();
      // The message names the exclude file by its full path even when the link is its parent
      // folder.
      EXPECT_NE(r.error().Message().find("git exclude " + repo.dir.Join(".git/info/exclude")),
                std::string::npos)
          << r.error().Message();
      EXPECT_EQ(outside.Read("profile"), "export PATH=/usr/bin\n");
      EXPECT_EQ(outside.Read("dir/keep"), "kept\n");
      // This is the file that would appear if "info" were followed into the folder. The count
      // below also catches a leftover under another name, since "keep" must remain the sole entry.
      EXPECT_FALSE(outside.Exists("dir/exclude"));
      EXPECT_EQ(
          std::distance(fs::directory_iterator(outside.Join("dir")), fs::directory_iterator()), 1);
    }
  }
}

// Two of the four files are decoys: ".vrelrc" merely shares the beginning of the name, and
// "sub/.vrel/x" belongs to another folder's state. Neither may be listed for the top level.
TEST(GitGuardTest, TrackedRuntimeFilesAreRefusedWithTheFixText) {
  GitRepo repo;
  repo.dir.Write(".vrel/workspace.yaml", "x");
  repo.dir.Write(".vrel/signing.key", "x");
  repo.dir.Write(".vrelrc", "x");
  repo.dir.Write("sub/.vrel/x", "x");
  // The -f adds the files even where an ignore rule would leave them out.
  repo.run({"git", "-C", repo.dir.path(), "add", "-f", "."});
  auto paths = TrackedTelvoRuntimePaths(repo.dir.path()).value();
  EXPECT_EQ(paths, (std::vector<std::string>{".vrel/signing.key", ".vrel/workspace.yaml"}));
  // Asked from a folder below the top, git answers for that folder's runtime state, named as
  // from there; a name with spaces or glob characters is taken literally.
  repo.dir.Write("a b*/.vrel/workspace.yaml", "x");
  // Read as a glob, "a b*" would match this folder too. Both hold a file of the same name, so a
  // second ".vrel/workspace.yaml" in the result would give the mistake away.
  repo.dir.Write("a bc/.vrel/workspace.yaml", "x");
  repo.run({"git", "-C", repo.dir.path(), "add", "-f", "."});
  EXPECT_EQ(TrackedTelvoRuntimePaths(repo.dir.path() + "/sub").value(),
            (std::vector<std::string>{".vrel/x"}));
  EXPECT_EQ(TrackedTelvoRuntimePaths(repo.dir.path() + "/a b*").value(),
            (std::vector<std::string>{".vrel/workspace.yaml"}));
  auto r = EnsureTelvoRuntimeUntrackedForAddWorktree(repo.dir.path());
  ASSERT_FALSE(r.has_value());
  // The refusal must exit with 2, not with the 1 of a general error.
  EXPECT_EQ(guardExitCode(r.error()), 2);
  // The text is compared in full, so a change to its wording, to the order of the fix commands or
  // to the sorted list has to be made here as well.
  EXPECT_EQ(r.error().Message(),
            "cannot create a new worktree because telvo runtime files are tracked in this git "
            "repo:\n"
            "  .vrel/signing.key\n"
            "  .vrel/workspace.yaml\n"
            "\n"
            "These files are local private per-worktree state. Tracking them makes new worktrees "
            "inherit the parent signing key, team certificates, and workspace binding.\n"
            "\n"
            "To fix this repo safely while keeping the local .vrel files on disk:\n"
            "  printf '\\n.vrel/\\n' >> .gitignore\n"
            "  git rm --cached -r .vrel\n"
            "  git add .gitignore\n"
            "  git commit -m \"Untrack telvo runtime state\"\n"
            "\n"
            "Then re-run `vrel workspace add-worktree`.");
}

TEST(GitGuardTest, InitRefusesATrackedOrLinkedRuntimeFolder) {
  // Untracked state in a repository, and a plain directory outside git, are fine.
  GitRepo repo;
  // Present on disk but not added to git, which is the normal condition of a worktree in use.
  repo.dir.Write(".vrel/workspace.yaml", "x");
  EXPECT_TRUE(EnsureRuntimeDirOwnedForInit(repo.dir.path()).has_value());
  testsupport::TempDir plain;
  plain.Write(".vrel/signing.key", "x");
  EXPECT_TRUE(EnsureRuntimeDirOwnedForInit(plain.path()).has_value());

  // A tracked file under .vrel: the cloned repository's keys would pass for this worktree's.
  repo.run({"git", "-C", repo.dir.path(), "add", "-f", ".vrel/workspace.yaml"});
  auto tracked = EnsureRuntimeDirOwnedForInit(repo.dir.path());
  ASSERT_FALSE(tracked.has_value());
  EXPECT_EQ(guardExitCode(tracked.error()), 2);
  // Only the start and the end are compared here: the first must name init and the tracked file,
  // the last the command to run again.
  EXPECT_TRUE(tracked.error().Message().starts_with(
      "refusing to initialize because telvo runtime files are tracked in this git repo:\n"
      "  .vrel/workspace.yaml\n"));
  EXPECT_TRUE(tracked.error().Message().ends_with("Then re-run `vrel init`."));

  // A .vrel that is a link, in or outside git: keys would be written wherever it points.
  testsupport::TempDir elsewhere;
  testsupport::TempDir linked;
  // The linked folder is a plain directory outside git, so the refusal can come from the link
  // alone and not from what git tracks.
  std::filesystem::create_directory_symlink(elsewhere.path(), linked.path() + "/.vrel");
  auto link = EnsureRuntimeDirOwnedForInit(linked.path());
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(guardExitCode(link.error()), 2);
  EXPECT_EQ(link.error().Message(),
            "refusing to use " + linked.path() +
                "/.vrel: it is a symbolic link; the runtime folder holds this worktree's keys and "
                "must be a directory of its own");
}

// Not being able to ask git is different from being outside git: the first is refused, the second
// is allowed, and both are tried here with no git program to be found.
TEST(GitGuardTest, InitInACheckoutWhereGitCannotAnswerIsRefusedBeforeAnyKeyIsWritten) {
  testsupport::TempDir no_programs;
  GitRepo repo;
  testsupport::TempDir plain;
  // Set after the repository exists, because creating it needs git. From here on PATH holds one
  // empty directory, so the program cannot be started.
  testsupport::ScopedEnv path("PATH", no_programs.path());
  // No .vrel yet: every later command would refuse the folder init is about to make.
  auto r = EnsureRuntimeDirOwnedForInit(repo.dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(guardExitCode(r.error()), 2);
  EXPECT_TRUE(r.error().Message().starts_with(
      "refusing to use this worktree because git could not say whether telvo runtime files "
      "(.vrel/) are tracked in the git checkout at " +
      repo.dir.path() + ":\n"))
      << r.error().Message();
  EXPECT_TRUE(r.error().Message().ends_with("Then re-run `vrel init`."));
  // The refusal must leave nothing behind: the check itself does not create the runtime folder.
  EXPECT_FALSE(repo.dir.Exists(".vrel"));
  // Outside any checkout git is not needed.
  EXPECT_TRUE(EnsureRuntimeDirOwnedForInit(plain.path()).has_value());
}

}  // namespace
}  // namespace workspace
