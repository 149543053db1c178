#include "base/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/repo_write.h"
#include "tests/support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  static mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names in `d` that look like temporary files of an atomic write (of any version).
  static std::vector<std::string> tempFiles(const std::string& d) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".vrel-tmp.") || name.starts_with(".tmp.")) out.push_back(e.path());
    }
    return out;
  }

  testsupport::TempDir tmp_{"vrelid-atomic"};
  std::string dir_;
};

// Restores the process umask when it goes out of scope.
struct UmaskScope {
  explicit UmaskScope(mode_t m) : old(umask(m)) {}
  ~UmaskScope() { umask(old); }
  mode_t old;
};

TEST_F(AtomicFileTest, ModeIsTheRequestedOneWhateverTheUmask) {
  struct Case {
    mode_t umask, mode;
  } cases[] = {{0077, 0644}, {0, 0600}, {0022, 0640}, {0777, 0600}};
  for (const auto& c : cases) {
    UmaskScope scope(c.umask);
    std::string path = dir_ + "/f";
    ASSERT_TRUE(atomicWriteFileMode(path, "data", c.mode).has_value());
    EXPECT_EQ(modeOf(path), c.mode) << std::oct << "umask " << c.umask;
  }
}

TEST_F(AtomicFileTest, CreatesMissingParentsPrivateAndLeavesExistingOnesAlone) {
  UmaskScope scope(0022);
  ASSERT_EQ(mkdir((dir_ + "/open").c_str(), 0755), 0);
  std::string path = dir_ + "/open/a/b/state.yaml";
  ASSERT_TRUE(atomicWriteFileMode(path, "x: 1\n", 0600).has_value());
  EXPECT_EQ(slurp(path), "x: 1\n");
  EXPECT_EQ(modeOf(dir_ + "/open"), 0755u);
  EXPECT_EQ(modeOf(dir_ + "/open/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/open/a/b"), 0700u);
}

TEST_F(AtomicFileTest, ReplacesWholeContentAndLeavesNoTemporaryFile) {
  std::string path = dir_ + "/f";
  ASSERT_TRUE(atomicWriteFileMode(path, std::string(100000, 'a'), 0600).has_value());
  ASSERT_TRUE(atomicWriteFileMode(path, "short", 0600).has_value());
  EXPECT_EQ(slurp(path), "short");
  EXPECT_TRUE(tempFiles(dir_).empty());

  // A relative path writes beside the working directory's files, not elsewhere.
  std::string cwd = fs::current_path();
  fs::current_path(dir_);
  auto r = atomicWriteFileMode("rel", "r", 0600);
  fs::current_path(cwd);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(slurp(dir_ + "/rel"), "r");
}

TEST_F(AtomicFileTest, FailedRenameRemovesTheTemporaryFileAndKeepsTheTarget) {
  // Renaming a file over a non-empty directory fails even for root.
  std::string target = dir_ + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  std::ofstream(target + "/keep") << "kept";

  auto r = atomicWriteFileMode(target, "new", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("rename " + dir_ + "/.vrel-tmp."))
      << r.error().Message();
  EXPECT_TRUE(r.error().Message().ends_with(" " + target + ": is a directory"))
      << r.error().Message();
  // The file system's own error, not wrapped in further context.
  ASSERT_NE(r.error().As<PathError>(), nullptr);
  EXPECT_EQ(r.error().As<PathError>()->op, "rename");
  EXPECT_TRUE(tempFiles(dir_).empty());
  EXPECT_EQ(slurp(target + "/keep"), "kept");
}

TEST_F(AtomicFileTest, ParentThatIsAFileIsReportedAsMkdirError) {
  std::ofstream(dir_ + "/file") << "x";
  auto r = atomicWriteFileMode(dir_ + "/file/sub/target", "new", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "mkdir " + dir_ + "/file: not a directory");
  EXPECT_EQ(slurp(dir_ + "/file"), "x");
}

TEST(TempNameTest, NamesCarryThePidAndAreMatchedExactly) {
  pid_t pid = 0;
  const std::string made = TempName();
  EXPECT_TRUE(IsTempName(made, &pid)) << made;
  EXPECT_EQ(pid, ::getpid());
  EXPECT_EQ(made.size(), std::string(".vrel-tmp.").size() + std::to_string(::getpid()).size() + 13);
  EXPECT_NE(TempName(), made);
  for (const char* name :
       {".vrel-tmp.12.Ab12Cd34Ef5", ".vrel-tmp.12.Ab12Cd34Ef567", ".vrel-tmp.012.Ab12Cd34Ef56",
        ".vrel-tmp.0.Ab12Cd34Ef56", ".vrel-tmp.-12.Ab12Cd34Ef56", ".vrel-tmp.+12.Ab12Cd34Ef56",
        ".vrel-tmp.12.Ab12Cd34Ef5-", ".vrel-tmp..Ab12Cd34Ef56",
        ".vrel-tmp.99999999999.Ab12Cd34Ef56", ".vrel-tmp.12.Ab12Cd34Ef56.bak",
        "x.vrel-tmp.12.Ab12Cd34Ef56", ".tmp.12.Ab12Cd", ".tmp.Ab12Cd"}) {
    EXPECT_FALSE(IsTempName(name, &pid)) << name;
  }
  EXPECT_TRUE(IsTempName(".vrel-tmp.12.Ab12Cd34Ef56", &pid));
  EXPECT_EQ(pid, 12);
}

// A writer killed between creating its temporary file and renaming it leaves the file behind;
// the next write in the directory removes it once it is surely dead, and nothing else: a file of
// the user's named like a temporary stays, whatever its age. The form of earlier versions is
// swept only inside this program's state folders, where every file is its own.
TEST_F(AtomicFileTest, RemovesTemporaryFilesOfKilledWritersOnly) {
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string dead_pid = std::to_string(dead);
  const std::string live_pid = std::to_string(::getppid());
  const std::string own_pid = std::to_string(::getpid());
  const std::string ours = ".vrel-tmp.";
  struct Case {
    std::string name;
    int age_seconds;
    bool removed;           // in an ordinary folder
    bool removed_in_state;  // in a state folder (.vrel/)
    bool link = false;      // the temporary replacement of a link is a link
  } cases[] = {
      {ours + dead_pid + ".Lk12Ab34Cd56", 60, true, true, true},
      {ours + dead_pid + ".Lk12Ab34Cd57", 0, false, false, true},
      {ours + live_pid + ".Lk12Ab34Cd58", 60, false, false, true},
      {ours + dead_pid + ".Ab12Cd34Ef56", 60, true, true},  // its writer is gone
      {ours + dead_pid + ".Ab12Cd34Ef57", 0, false,
       false},  // just made: perhaps another namespace's
      {ours + live_pid + ".Ab12Cd34Ef58", 60, false, false},  // its writer still runs
      {ours + own_pid + ".Ab12Cd34Ef59", 60, false, false},   // this process's own
      {ours + live_pid + ".Ab12Cd34Ef5a", 3600, true,
       true},  // abandoned long ago, whoever wrote it
      // Not exactly this program's form: the user's, never touched.
      {ours + dead_pid + ".Ab12Cd34Ef5", 3600, false, false},
      {ours + dead_pid + ".Ab12Cd34Ef5bc", 3600, false, false},
      {ours + dead_pid + ".Ab12Cd34Ef5b.bak", 3600, false, false},
      // Of the earlier form too: outside a state folder the user's; inside one, where nothing
      // is the user's, a left-over.
      {".tmp.backup", 3600, false, true},
      {".tmp.99999.backup", 3600, false, true},
      {"x.tmp.abcdef", 3600, false, false},
      {".tmp.notes.txt", 3600, false, false},
      {".tmp." + dead_pid + ".toolong1", 3600, false, false},
      // The earlier versions' form: a user's name like any other outside the state folders.
      {".tmp." + dead_pid + ".Ab12Cd", 60, false, true},
      {".tmp." + dead_pid + ".Lk12Ab", 60, false, true, true},
      {".tmp." + dead_pid + ".Ab12Ce", 0, false, false},
      {".tmp." + live_pid + ".Ab12Cf", 60, false, false},
      {".tmp." + live_pid + ".Ab12Ch", 3600, false, true},
      {".tmp.Xy98Zw", 3600, false, true},
      {".tmp.Xy98Zv", 60, false, false},
  };
  const auto now = ::time(nullptr);
  struct timespec old[2] = {{now - 3600, 0}, {now - 3600, 0}};
  for (const bool state : {false, true}) {
    SCOPED_TRACE(state ? "in .vrel/" : "in an ordinary folder");
    const std::string d = dir_ + (state ? "/.vrel/sub" : "/plain");
    fs::create_directories(d);
    const std::string target = dir_ + "/kept-target";
    std::ofstream(target) << "the link's target";
    for (const Case& c : cases) {
      std::string p = d + "/" + c.name;
      if (c.link) {
        fs::create_symlink(target, p);
      } else {
        std::ofstream(p) << "partial key material";
      }
      struct timespec times[2] = {{now - c.age_seconds, 0}, {now - c.age_seconds, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    }
    const std::string dir_like = d + "/" + ours + dead_pid + ".Dir123Dir123";
    ASSERT_EQ(mkdir(dir_like.c_str(), 0700), 0);  // a directory is never touched
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_like.c_str(), old, 0), 0);

    ASSERT_TRUE(atomicWriteFileMode(d + "/state.yaml", "x: 1\n", 0600).has_value());
    for (const Case& c : cases) {
      EXPECT_EQ(fs::exists(fs::symlink_status(d + "/" + c.name)),
                !(state ? c.removed_in_state : c.removed))
          << c.name;
    }
    EXPECT_TRUE(fs::is_directory(dir_like));
    EXPECT_EQ(slurp(d + "/state.yaml"), "x: 1\n");
    EXPECT_EQ(slurp(target), "the link's target");
  }

  // A write inside a repository sweeps its directory the same way, of this program's own form
  // only, and a caller holding the folder's lock removes its ended writers' at once.
  const std::string repo = dir_ + "/repo";
  ASSERT_EQ(mkdir(repo.c_str(), 0700), 0);
  const std::string left = repo + "/" + ours + dead_pid + ".Lk12Ae34Cd56";
  fs::create_symlink("AGENTS.md", left);
  ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  const std::vector<std::string> users{repo + "/.tmp.backup", repo + "/.tmp.99999.backup",
                                       repo + "/.tmp." + dead_pid + ".Ab12Cd",
                                       repo + "/.tmp.Xy98Zw"};
  for (const auto& u : users) {
    std::ofstream(u) << "mine";
    ASSERT_EQ(::utimensat(AT_FDCWD, u.c_str(), old, 0), 0);
  }
  ASSERT_TRUE(WriteFileInRoot(repo, "AGENTS.md", "# a\n").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
  EXPECT_EQ(slurp(repo + "/AGENTS.md"), "# a\n");
  RemoveTempsOfEndedWriters(repo);
  for (const auto& u : users) EXPECT_EQ(slurp(u), "mine") << u;

  const std::string fresh = repo + "/" + ours + dead_pid + ".Ab12Cd34Ef56";
  std::ofstream(fresh) << "half";
  EXPECT_TRUE(IsTempOfEndedWriter(repo, fs::path(fresh).filename().string()));
  RemoveTempsOfEndedWriters(repo);
  EXPECT_FALSE(fs::exists(fresh));
  for (const auto& u : users) EXPECT_EQ(slurp(u), "mine") << u;
}

TEST(FsTest, ReadFileReportsMissingFilesAsNotExist) {
  auto r = ReadFile("/nonexistent-vrelid-test/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open /nonexistent-vrelid-test/x: no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_TRUE(IsNotExist(base::Errorf("read x: {}", r.error())));
  EXPECT_FALSE(IsNotExist(base::Error::New("no such file or directory")));

  auto d = ReadFile("/");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "read /: is a directory");
  EXPECT_FALSE(IsNotExist(d.error()));
}

TEST(FsTest, DirName) {
  struct Case {
    const char *in, *want;
  } cases[] = {{"a/b", "a"},       {"b", "."},         {"/b", "/"},     {"a//b", "a"},
               {"/x/y/z", "/x/y"}, {"a/./b/c", "a/b"}, {"a/b/", "a/b"}, {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(DirName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
