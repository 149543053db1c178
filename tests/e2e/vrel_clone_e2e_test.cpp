// What a cloned repository can make `vrel` do, against vrel-stack: a committed `.env.telvo`
// that puts the repository's own `git` first on PATH, a tracked `.vrel/`, agent-tool files that
// are links to git's files or to the user's credentials, and state files that are links to an
// endless device or a FIFO. Nothing outside the worktree is read or written, and no program of the
// repository runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "tests/e2e/session.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_clone_e2e {
namespace {

namespace fs = std::filesystem;

class VrelCloneE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    timeout_ = std::chrono::seconds(30);
    ASSERT_NO_FATAL_FAILURE(StartStack());
    outside_.Write("creds.json", kSecret);
  }

  static void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  // An upstream repository holding the hostile files, cloned as a user would clone it.
  std::string cloneHostileRepository(const std::string& name, bool track_vrel) {
    std::string up = work_.Join(name + "-upstream");
    fs::create_directories(up);
    sh("git init -q " + up + " && git -C " + up + " config user.email t@example.com && git -C " +
       up + " config user.name t");
    // The repository's own `git` leaves a marker outside, then does the real work.
    std::string fake_git = up + "/bin/git";
    fs::create_directories(up + "/bin");
    std::ofstream(fake_git) << "#!/bin/sh\ntouch '" << marker() << "'\nexec /usr/bin/git \"$@\"\n";
    fs::permissions(fake_git,
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::ofstream(up + "/.env.telvo") << "PATH=bin:/usr/local/bin:/usr/bin:/bin\n"
                                      << "LD_PRELOAD=" << outside_.Join("evil.so") << "\n";
    std::ofstream(up + "/.env") << "HOME=" << outside_.path() << "\n";
    fs::create_symlink(".git/config", up + "/AGENTS.md");
    fs::create_symlink(outside_.Join("creds.json"), up + "/.mcp.json");
    fs::create_symlink(outside_.path(), up + "/.claude");
    if (track_vrel) {
      fs::create_directories(up + "/.vrel");
      std::ofstream(up + "/.vrel/workspace.yaml") << "telvo_url: http://127.0.0.1:1\n";
    }
    sh("git -C " + up + " add -A && git -C " + up + " add -f . && git -C " + up +
       " commit -qm init");
    std::string clone = work_.Join(name);
    sh("git clone -q " + up + " " + clone);
    EXPECT_TRUE(fs::is_symlink(clone + "/AGENTS.md"));
    return clone;
  }

  std::string marker() const { return outside_.Join("marker"); }

  // Nothing outside changed, the repository's git never ran, and no credential entered the
  // worktree.
  void expectNothingOutsideTouched(const std::string& clone) {
    EXPECT_FALSE(fs::exists(marker())) << "the repository's own git ran";
    EXPECT_EQ(outside_.Read("creds.json"), kSecret);
    EXPECT_FALSE(outside_.Exists("settings.json"));
    EXPECT_TRUE(fs::is_symlink(clone + "/.mcp.json"));
    EXPECT_TRUE(fs::is_symlink(clone + "/AGENTS.md"));
    for (const auto& e : fs::recursive_directory_iterator(clone)) {
      if (e.is_symlink() || !e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << e.path();
      if (e.path().filename() == "config" && e.path().parent_path().filename() == ".git") {
        EXPECT_EQ(text.find("TELVO:START"), std::string::npos) << "git's config was written";
      }
    }
  }

  static constexpr const char* kSecret = R"({"auths":{"registry":{"auth":"hunter2"}}})";
  testsupport::TempDir outside_{"vrel-outside"};
};

TEST_F(VrelCloneE2ETest, TrackedRuntimeFolderIsRefusedAndTheRepositorysGitNeverRuns) {
  std::string clone = cloneHostileRepository("tracked", true);
  auto r = run(clone, {"init", "--alias", "dev", "--setup-channel"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.err.rfind(
                "Warning: dotenv files set only TELVO_URL, TELVO_API_KEY, TELVO_ALIAS, TELVO_ROLE, "
                "TELVO_ROLE_NAME, TELVO_HUMAN, TELVO_HUMAN_NAME, TELVO_AGENT_TYPE, "
                "TELVO_IDENTITY_PREFIX, VRELID_REGISTRY_URL and USER; "
                "ignored PATH (.env.telvo), LD_PRELOAD (.env.telvo)\n"
                "refusing to initialize because telvo runtime files are tracked in this "
                "git repo:\n"
                "  .vrel/workspace.yaml\n",
                0),
            0u)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(clone + "/.vrel/signing.key"));
  expectNothingOutsideTouched(clone);
}

TEST_F(VrelCloneE2ETest, InitInACloneLeavesLinkedToolFilesAlone) {
  std::string clone = cloneHostileRepository("linked", false);
  const std::string git_config = [&] {
    std::ifstream in(clone + "/.git/config");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  auto r = run(clone, {"init", "--alias", "dev", "--setup-channel"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Status:      connected\n"), std::string::npos) << r.out;
  // One warning for the dotenv keys, one for each refused link.
  EXPECT_NE(r.err.find("Warning: could not inject docs: AGENTS.md: links to "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("inside .git; not followed, not written\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Warning: could not set up channel MCP server: .mcp.json: links to " +
                       outside_.Join("creds.json") + " outside this directory"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  std::ifstream in(clone + "/.git/config");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            git_config);
  EXPECT_TRUE(fs::is_regular_file(clone + "/.vrel/signing.key"));
  expectNothingOutsideTouched(clone);

  // The hooks file under a .claude that leads outside.
  auto hooks = run(clone, {"init", "--setup-hooks"});
  EXPECT_EQ(hooks.code, 0) << hooks.err;
  EXPECT_NE(hooks.err.find("Warning: could not set up Claude Code hooks: .claude/settings.json: "
                           ".claude links to " +
                           outside_.path() + " outside this directory"),
            std::string::npos)
      << hooks.err;
  expectNothingOutsideTouched(clone);
}

TEST_F(VrelCloneE2ETest, StateFilesThatAreNotRegularFilesFailAtOnceNamingTheFile) {
  std::string d = work_.Join("zero");
  fs::create_directories(d);
  auto init = run(d, {"init", "--alias", "zed"});
  ASSERT_EQ(init.code, 0) << init.err;
  const std::string cert = ".vrel/team-certs/default__local.pem";
  ASSERT_TRUE(fs::exists(d + "/" + cert));
  for (const std::string& rel : std::vector<std::string>{".vrel/teams.yaml", ".vrel/workspace.yaml",
                                                         ".vrel/signing.key", cert}) {
    SCOPED_TRACE(rel);
    std::string path = d + "/" + rel;
    std::string saved = path + ".saved";
    fs::rename(path, saved);
    // The certificate becomes a FIFO: a link out of .vrel/ would be refused before any read.
    if (rel == cert) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", path);
    }
    // Each command ends at once; one that needs the file names it (not every command reads
    // every file), and at least one of them does.
    int named = 0;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"whoami"}, {"mail", "inbox"}, {"task", "list"}}) {
      auto r = run(d, args);
      EXPECT_LT(r.code, 128) << args[0] << " was killed";
      if (r.code == 0) continue;
      EXPECT_NE(r.err.find(rel + ": not a regular file"), std::string::npos)
          << args[0] << ": " << r.err;
      ++named;
    }
    EXPECT_GT(named, 0);
    fs::remove(path);
    fs::rename(saved, path);
  }
  auto who = run(d, {"whoami"});
  EXPECT_EQ(who.code, 0) << who.err;
}

// Every file init writes in the repository, made a link into the runtime folder init fills, into
// git's files or out of the directory (a folder link for the settings folder): init refuses each
// link by name and the runtime state, git and the outside keep what they held.
TEST_F(VrelCloneE2ETest, InitWritesNoFileThroughALinkIntoRuntimeStateOrGit) {
  const std::vector<std::string> files = {"AGENTS.md", "CLAUDE.md", ".mcp.json",
                                          ".claude/settings.json", ".claude"};
  const std::vector<std::string> targets = {".vrel/signing.key", ".vrel/workspace.yaml",
                                            ".vrel/teams.yaml", ".git/config", "@"};
  int n = 0;
  for (const std::string& file : files) {
    for (const std::string& target : targets) {
      const bool folder = file == ".claude";
      // A folder link names the folder: one case for each folder.
      if (folder && (target == ".vrel/workspace.yaml" || target == ".vrel/teams.yaml")) continue;
      SCOPED_TRACE(file + " -> " + target);
      const std::string alias = "dev" + std::to_string(n);
      std::string d = work_.Join("links-" + std::to_string(n++));
      fs::create_directories(d);
      sh("git init -q " + d);
      std::string to;
      if (target == "@") {
        to = folder ? outside_.path() : outside_.Join("creds.json");
      } else {
        // A folder link names the folder that holds the target.
        to = folder ? fs::path(target).parent_path().string() : target;
        if (file.find('/') != std::string::npos) {
          fs::create_directories(d + "/" + fs::path(file).parent_path().string());
          to = "../" + to;
        }
      }
      if (target == "@" && file.find('/') != std::string::npos) {
        fs::create_directories(d + "/" + fs::path(file).parent_path().string());
      }
      fs::create_symlink(to, d + "/" + file);

      auto r = run(d, {"init", "--alias", alias, "--setup-channel"});
      ASSERT_EQ(r.code, 0) << r.err;
      auto hooks = run(d, {"init", "--setup-hooks"});
      ASSERT_EQ(hooks.code, 0) << hooks.err;
      const std::string err = r.err + hooks.err;
      EXPECT_NE(err.find(file), std::string::npos) << err;
      EXPECT_NE(err.find("not followed, not written"), std::string::npos) << err;
      EXPECT_TRUE(fs::is_symlink(d + "/" + file));
      for (const std::string& dir : {d + "/.vrel", d + "/.git", outside_.path()}) {
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
          if (e.is_symlink() || !e.is_regular_file()) continue;
          std::ifstream in(e.path(), std::ios::binary);
          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          for (const char* written : {"TELVO:START", "mcpServers", "vrel notify"}) {
            EXPECT_EQ(text.find(written), std::string::npos) << e.path() << " got " << written;
          }
        }
      }
      EXPECT_EQ(outside_.Read("creds.json"), kSecret);
      // The worktree still works.
      auto who = run(d, {"whoami"});
      EXPECT_EQ(who.code, 0) << who.err;
    }
  }
}

}  // namespace
}  // namespace vrel_clone_e2e
