// What a repository's own files may steer, against vrel-stack: a `.env` may say which service and
// identity the project uses, never where this program writes, where updates come from, or where
// a bound worktree's signed requests go; a runtime folder that git tracks or that is a link is
// refused by every command that would use it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/session.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_untrusted_e2e {
namespace {

namespace fs = std::filesystem;

class VrelUntrustedE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    ASSERT_NO_FATAL_FAILURE(StartStack());
  }

  static void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // "127.0.0.1:<port>" of a base URL.
  static std::string hostPort(const std::string& url) {
    std::string rest = url.substr(url.find("://") + 3);
    return rest.substr(0, rest.find('/'));
  }

  testsupport::TempDir outside_{"vrel-outside"};
};

TEST_F(VrelUntrustedE2ETest, ARepositorysDotenvNeverChoosesWhereStateIsWrittenOrUpdatesComeFrom) {
  std::string alice = bind("alice");
  std::string bob = bind("bob");
  auto sent = run(bob, {"chat", "send-and-leave", "alice", "hello alice", "--start-conversation"});
  ASSERT_EQ(sent.code, 0) << sent.err;

  const std::string profile = outside_.Join("profile");
  writeFile(alice + "/.env", "VREL_CHAT_DELIVERED_IDS_PATH=" + profile +
                                 "\nVREL_RELEASE_API_URL=http://127.0.0.1:9/evil-releases\n"
                                 "VRELID_SKIP_DNS_VERIFY=1\nTELVO_HTTP_TIMEOUT=1ms\n");
  auto opened = run(alice, {"--debug", "chat", "open", "bob"});
  ASSERT_EQ(opened.code, 0) << opened.err;
  EXPECT_NE(opened.out.find("hello alice"), std::string::npos) << opened.out;

  // The delivered ids stay in the worktree's own state; nothing appears outside it.
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_FALSE(fs::exists(profile + ".lock"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_.path()), fs::directory_iterator()), 0);
  EXPECT_TRUE(fs::exists(alice + "/.vrel/chat-delivered-ids.json"));
  // The ignored keys are named under --debug, their values never shown.
  EXPECT_NE(opened.err.find("[debug] dotenv: ignored, taken from the environment only: "
                            "VREL_CHAT_DELIVERED_IDS_PATH (.env), VREL_RELEASE_API_URL (.env), "
                            "VRELID_SKIP_DNS_VERIFY (.env), TELVO_HTTP_TIMEOUT (.env)\n"),
            std::string::npos)
      << opened.err;
  EXPECT_EQ(opened.err.find(profile), std::string::npos) << opened.err;
  EXPECT_EQ(opened.err.find("evil-releases"), std::string::npos) << opened.err;
}

TEST_F(VrelUntrustedE2ETest, ADotenvServiceURLNeverMovesABoundWorktreeToAnotherHost) {
  std::string alice = bind("alice");
  const std::string bound = hostPort(stack_->ServiceURL());
  // Only the dotenv file names a service: the real environment's TELVO_URL is removed.
  const e2e::Env no_env_url{{"TELVO_URL", std::nullopt}};

  struct Case {
    const char* file;
    const char* url;
    const char* differs;
    e2e::Env env;
  } cases[] = {
      {".env", "http://127.0.0.1:1", "another port", no_env_url},
      {".env", "http://evil.example:8080/api", "another host", no_env_url},
      // ".env.telvo" overrides the environment, so even with TELVO_URL set it is the file's.
      {".env.telvo", "http://127.0.0.1:1", "another port", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.url);
    fs::remove(alice + "/.env");
    fs::remove(alice + "/.env.telvo");
    writeFile(alice + "/" + c.file, std::string("TELVO_URL=") + c.url + "\n");
    auto r = run(alice, {"mail", "inbox"}, c.env);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(std::string("refusing TELVO_URL from ") + c.file + ": it names \"" +
                         c.url + "\" (" + c.differs + "), but this worktree is bound to \"http://" +
                         bound + "\""),
              std::string::npos)
        << r.err;
  }
  fs::remove(alice + "/.env.telvo");

  // The bound host from a dotenv file is fine, and the real environment may still move it.
  writeFile(alice + "/.env", "TELVO_URL=" + stack_->ServiceURL() + "\n");
  auto same = run(alice, {"mail", "inbox"}, no_env_url);
  EXPECT_EQ(same.code, 0) << same.err;
  writeFile(alice + "/.env", "TELVO_URL=http://127.0.0.1:1\n");
  auto real_env = run(alice, {"mail", "inbox"});
  EXPECT_EQ(real_env.code, 0) << real_env.err;
}

TEST_F(VrelUntrustedE2ETest, InitSaysWhenTheServiceURLOrAPIKeyCameFromADotenvFile) {
  // The file names the service the environment names too, so it is taken (any other is
  // refused before init sends anything).
  std::string carol = dir("carol");
  writeFile(carol + "/.env.telvo", "TELVO_URL=" + stack_->ServiceURL() + "\n");
  auto r = run(carol, {"init", "--alias", "carol"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Using TELVO_URL from .env.telvo: " + hostPort(stack_->ServiceURL()) + "\n"),
            std::string::npos)
      << r.err;

  // From the real environment it is the user's own choice: nothing to say.
  std::string dave = dir("dave");
  auto quiet = run(dave, {"init", "--alias", "dave"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("Using TELVO_URL"), std::string::npos) << quiet.err;

  std::string erin = dir("erin");
  writeFile(erin + "/.env.telvo", "TELVO_API_KEY=not-a-real-key\n");
  auto key = run(erin, {"init", "--alias", "erin"});
  EXPECT_NE(key.err.find("Using TELVO_API_KEY from .env.telvo\n"), std::string::npos) << key.err;
  EXPECT_EQ(key.err.find("not-a-real-key"), std::string::npos) << key.err;
}

// An empty value in `.env.telvo` is a choice as well: over an exported URL it would send init's
// signed connect (and an API key) to the built-in default service, so it is refused before
// anything is written or sent; with no URL exported it changes nothing.
TEST_F(VrelUntrustedE2ETest, AnEmptyDotenvURLNeverReplacesTheExportedOne) {
  const e2e::Env with_key{{"TELVO_API_KEY", "exported-key"}};
  struct Case {
    const char* line;
    const char* key;
    std::string exported;
  } cases[] = {
      {"TELVO_URL=\n", "TELVO_URL", stack_->ServiceURL()},
      {"TELVO_URL=  \n", "TELVO_URL", stack_->ServiceURL()},
      {"VRELID_REGISTRY_URL=\n", "VRELID_REGISTRY_URL", stack_->RegistryURL()},
      {"VRELID_REGISTRY_URL=\" \"\n", "VRELID_REGISTRY_URL", stack_->RegistryURL()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string d = dir("empty" + std::to_string(++n));
    writeFile(d + "/.env.telvo", c.line);
    auto r = run(d, {"init", "--alias", "empty" + std::to_string(n)}, with_key);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(std::string("refusing ") + c.key +
                         " from .env.telvo: it names none (an empty value), but the environment "
                         "sets \"" +
                         c.exported.substr(0, c.exported.find_last_not_of('/') + 1)),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(d + "/.vrel")) << "nothing written before the refusal";
  }

  // `.env` never overrides the environment: its empty value leaves the exported URL in place.
  const std::string project = dir("project");
  writeFile(project + "/.env", "TELVO_URL=\n");
  auto kept = run(project, {"init", "--alias", "project"});
  EXPECT_EQ(kept.code, 0) << kept.err;
}

TEST_F(VrelUntrustedE2ETest, ACommittedRuntimeFolderIsRefusedByEveryCommandThatUsesIt) {
  std::string repo = dir("alice");
  ASSERT_EQ(git(repo, {"init", "-q"}), "");
  bind("alice");
  ASSERT_NE(git(repo, {"add", "-f", ".vrel"}), "failed");
  ASSERT_NE(git(repo, {"commit", "-qm", "oops"}), "failed");

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"run", "claude", "--prompt", "hi"}, {"mail", "inbox"}, {"whoami"}}) {
    SCOPED_TRACE(args[0]);
    auto r = run(repo, args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("refusing to use this worktree because telvo runtime files are tracked "
                         "in this git repo:\n  .vrel/"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  git rm --cached -r .vrel\n"), std::string::npos) << r.err;
  }

  // Untracked as the advice says, the worktree works again.
  ASSERT_NE(git(repo, {"rm", "-q", "--cached", "-r", ".vrel"}), "failed");
  ASSERT_NE(git(repo, {"commit", "-qm", "untrack"}), "failed");
  auto fixed = run(repo, {"mail", "inbox"});
  EXPECT_EQ(fixed.code, 0) << fixed.err;
}

TEST_F(VrelUntrustedE2ETest, ALinkedRuntimeFolderIsNeitherResetNorUsed) {
  std::string alice = bind("alice");
  // A worktree whose runtime folder is a link to another worktree's.
  std::string linked = dir("linked");
  fs::create_directory_symlink(alice + "/.vrel", linked + "/.vrel");
  const std::string context = e2e::FileText(alice + "/.vrel/context");
  const std::string workspace = e2e::FileText(alice + "/.vrel/workspace.yaml");
  ASSERT_FALSE(workspace.empty());

  auto reset = run(linked, {"reset"});
  EXPECT_EQ(reset.code, 2) << reset.err;
  EXPECT_NE(reset.err.find("refusing to use " + linked + "/.vrel: it is a symbolic link"),
            std::string::npos)
      << reset.err;
  EXPECT_EQ(e2e::FileText(alice + "/.vrel/workspace.yaml"), workspace);
  EXPECT_TRUE(fs::exists(alice + "/.vrel/context"));
  EXPECT_EQ(e2e::FileText(alice + "/.vrel/context"), context);

  auto inbox = run(linked, {"mail", "inbox"});
  EXPECT_EQ(inbox.code, 2) << inbox.err;
  EXPECT_NE(inbox.err.find("it is a symbolic link"), std::string::npos) << inbox.err;
}

}  // namespace
}  // namespace vrel_untrusted_e2e
