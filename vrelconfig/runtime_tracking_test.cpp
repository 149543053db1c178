// The gate of a directory's runtime folder, with real git repositories and a git that cannot
// answer (missing from PATH, or refusing the repository).
#include "vrelconfig/runtime_tracking.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/cli_error.h"
#include "tests/support/git_repo.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"

namespace vrelconfig {
namespace {

namespace fs = std::filesystem;
using Kind = RuntimeStateOwnership::Kind;
using testsupport::GitRepo;
using testsupport::TempDir;

int exitCode(const base::Error& err) {
  const auto* cli = err.As<base::CLIError>();
  return cli == nullptr ? 1 : cli->ExitCode();
}

// The message of a failed read; "read" when it succeeded.
template <class T>
std::string refusal(const base::Result<T>& r) {
  return r.has_value() ? "read" : r.error().Message();
}

constexpr const char* kIdentity =
    "did: did:key:z6MkExample\nstable_id: \"\"\ncustody: self\nlifetime: ephemeral\n"
    "created_at: \"2026-01-01T00:00:00Z\"\n";

// A folder of programs to put on PATH: a `git` that fails as git does in a repository owned
// by another user.
class RefusingGit {
 public:
  RefusingGit() {
    bin_.Write("git",
               "#!/bin/sh\n"
               "echo \"fatal: detected dubious ownership in repository at '$PWD'\" >&2\n"
               "exit 128\n");
    ::chmod(bin_.Join("git").c_str(), 0755);
  }
  std::string path() const { return bin_.path(); }

 private:
  TempDir bin_{"fake-git"};
};

TEST(RuntimeStateTest, EveryReaderRefusesAFolderGitCannotVouchFor) {
  RefusingGit refusing;
  TempDir no_programs{"empty-path"};
  struct Case {
    const char* name;
    std::string path;  // PATH while the gate runs
    const char* says;  // what git's failure looks like in the refusal
  } cases[] = {
      {"dubious ownership", refusing.path(), "fatal: detected dubious ownership in repository"},
      {"git missing", no_programs.path(), "exec: \"git\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;  // a fresh directory per case: the verdict is kept per directory
    repo.dir.Write(".vrel/identity.yaml", kIdentity);
    repo.dir.Write(".vrel/workspace.yaml", "telvo_url: http://svc.test\n");
    const std::string root = repo.dir.path();
    testsupport::ScopedEnv path("PATH", c.path);

    RuntimeStateOwnership o = ExamineRuntimeState(root);
    EXPECT_EQ(o.kind, Kind::kUnknown);
    EXPECT_EQ(o.checkout, root);
    auto gate = EnsureRuntimeStateOwned(root);
    ASSERT_FALSE(gate.has_value());
    EXPECT_EQ(exitCode(gate.error()), 2);
    const std::string msg = gate.error().Message();
    EXPECT_TRUE(msg.starts_with(
        "refusing to use this worktree because git could not say whether telvo runtime files "
        "(.vrel/) are tracked in the git checkout at " +
        root + ":\n"))
        << msg;
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    EXPECT_NE(msg.find("    git config --global --add safe.directory " + root + "\n"),
              std::string::npos)
        << msg;
    EXPECT_TRUE(msg.ends_with("Then re-run the command.")) << msg;

    // Every way into the folder's state meets the same refusal.
    std::vector<std::pair<const char*, std::function<std::string()>>> readers = {
        {"identity", [&] { return refusal(ResolveIdentity(root)); }},
        {"identity file", [&] { return refusal(LoadWorktreeIdentityFrom(IdentityFile(root))); }},
        {"binding", [&] { return refusal(LoadWorktreeWorkspaceFromDir(root)); }},
        {"teams", [&] { return refusal(LoadTeamState(root)); }},
        {"certificates", [&] { return refusal(ListTeamCertificates(root)); }},
    };
    for (const auto& [what, read] : readers) EXPECT_EQ(read(), msg) << what;
  }
}

TEST(RuntimeStateTest, FoldersGitVouchesForOrThatNeedNoGitAreUsed) {
  RefusingGit refusing;
  // Outside any checkout no git is asked, so a refusing or missing git changes nothing.
  TempDir plain;
  plain.Write(".vrel/identity.yaml", kIdentity);
  {
    testsupport::ScopedEnv path("PATH", refusing.path());
    EXPECT_EQ(ExamineRuntimeState(plain.path()).kind, Kind::kOwned);
    auto id = ResolveIdentity(plain.path());
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(id->did, "did:key:z6MkExample");
  }
  // Nothing to adopt: no git is asked either.
  GitRepo empty;
  {
    testsupport::ScopedEnv path("PATH", refusing.path());
    EXPECT_EQ(ExamineRuntimeState(empty.dir.path()).kind, Kind::kAbsent);
    EXPECT_TRUE(EnsureRuntimeStateOwned(empty.dir.path()).has_value());
  }

  // An untracked folder in a checkout whose git answers.
  GitRepo repo;
  repo.dir.Write(".vrel/identity.yaml", kIdentity);
  EXPECT_EQ(ExamineRuntimeState(repo.dir.path()).kind, Kind::kOwned);
  EXPECT_TRUE(ResolveIdentity(repo.dir.path()).has_value());
  // The verdict is kept for the process: git is not asked again.
  {
    testsupport::ScopedEnv path("PATH", refusing.path());
    EXPECT_TRUE(ResolveIdentity(repo.dir.path()).has_value());
  }

  // A tracked one is refused by the readers, and reported with its paths.
  GitRepo tracked;
  tracked.dir.Write(".vrel/identity.yaml", kIdentity);
  tracked.run({"git", "-C", tracked.dir.path(), "add", "-f", ".vrel/identity.yaml"});
  RuntimeStateOwnership o = ExamineRuntimeState(tracked.dir.path());
  EXPECT_EQ(o.kind, Kind::kTracked);
  EXPECT_EQ(o.tracked, std::vector<std::string>{".vrel/identity.yaml"});
  auto id = ResolveIdentity(tracked.dir.path());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(exitCode(id.error()), 2);
  EXPECT_TRUE(id.error().Message().starts_with(
      "refusing to use this worktree because telvo runtime files are tracked in this git "
      "repo:\n  .vrel/identity.yaml\n"))
      << id.error().Message();

  // A linked folder, in or out of a checkout.
  TempDir linked;
  fs::create_directory_symlink(plain.path() + "/.vrel", linked.path() + "/.vrel");
  EXPECT_EQ(ExamineRuntimeState(linked.path()).kind, Kind::kLinked);
  auto link = LoadTeamState(linked.path());
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(exitCode(link.error()), 2);
  EXPECT_NE(link.error().Message().find("it is a symbolic link"), std::string::npos);
}

}  // namespace
}  // namespace vrelconfig
