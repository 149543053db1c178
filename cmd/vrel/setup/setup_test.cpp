// The git guards in real repositories, and the agent-tool wiring of project files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/exec.h"
#include "cmd/vrel/frame/identity_format.h"
#include "cmd/vrel/setup/agent_tools.h"
#include "cmd/vrel/setup/init_connect.h"
#include "cmd/vrel/setup/init_flows.h"
#include "tests/support/recording_server.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "workspace/git_runtime_state.h"
#include "workspace/init_connect.h"
#include "workspace/onboarding_state.h"

namespace vrelcli {
namespace {

namespace fs = std::filesystem;

// ---- git guards ----

class GitRepo {
 public:
  GitRepo() {
    run({"git", "init", "-q", dir.path()});
    run({"git", "-C", dir.path(), "config", "user.email", "t@example.com"});
    run({"git", "-C", dir.path(), "config", "user.name", "t"});
  }
  void run(const std::vector<std::string>& args) {
    auto r = RunCommand(base::Context::Background(), args);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  std::string exclude() const { return dir.Read(".git/info/exclude"); }
  testsupport::TempDir dir;
};

TEST(GitGuardTest, ExcludeEntryAddedOnceAndOutsideGitSilent) {
  GitRepo repo;
  fs::remove(repo.dir.Join(".git/info/exclude"));
  fs::remove(repo.dir.Join(".git/info"));
  ASSERT_TRUE(workspace::EnsureTelvoRuntimeGitIgnored(repo.dir.path()).has_value());
  EXPECT_EQ(repo.exclude(), "\n# telvo local runtime state\n.vrel/\n");
  EXPECT_EQ(repo.dir.Mode(".git/info/exclude"), 0644u);
  EXPECT_EQ(repo.dir.Mode(".git/info"), 0755u);
  ASSERT_TRUE(workspace::EnsureTelvoRuntimeGitIgnored(repo.dir.path()).has_value());
  EXPECT_EQ(repo.exclude(), "\n# telvo local runtime state\n.vrel/\n");

  repo.dir.Write(".git/info/exclude", "*.log");
  ASSERT_TRUE(workspace::EnsureTelvoRuntimeGitIgnored(repo.dir.path()).has_value());
  EXPECT_EQ(repo.exclude(), "*.log\n\n# telvo local runtime state\n.vrel/\n");

  for (std::string covering : {"  /.vrel  \n", ".vrel\r\n"}) {
    repo.dir.Write(".git/info/exclude", covering);
    ASSERT_TRUE(workspace::EnsureTelvoRuntimeGitIgnored(repo.dir.path()).has_value());
    EXPECT_EQ(repo.exclude(), covering);
  }
  EXPECT_FALSE(workspace::HasTelvoRuntimeExclude(".vrel/*\n**/.vrel/\n"));

  testsupport::TempDir plain;
  ASSERT_TRUE(workspace::EnsureTelvoRuntimeGitIgnored(plain.path()).has_value());
  EXPECT_FALSE(plain.Exists(".git"));
}

TEST(GitGuardTest, TrackedRuntimeFilesAreRefusedWithTheFixText) {
  GitRepo repo;
  repo.dir.Write(".vrel/workspace.yaml", "x");
  repo.dir.Write(".vrel/signing.key", "x");
  repo.dir.Write(".vrelrc", "x");
  repo.dir.Write("sub/.vrel/x", "x");
  repo.run({"git", "-C", repo.dir.path(), "add", "-f", "."});
  auto paths = workspace::TrackedTelvoRuntimePaths(repo.dir.path()).value();
  EXPECT_EQ(paths, (std::vector<std::string>{".vrel/signing.key", ".vrel/workspace.yaml"}));
  auto r = workspace::EnsureTelvoRuntimeUntrackedForAddWorktree(repo.dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ExitCode(r.error()), 2);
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
  repo.dir.Write(".vrel/workspace.yaml", "x");
  EXPECT_TRUE(workspace::EnsureRuntimeDirOwnedForInit(repo.dir.path()).has_value());
  testsupport::TempDir plain;
  plain.Write(".vrel/signing.key", "x");
  EXPECT_TRUE(workspace::EnsureRuntimeDirOwnedForInit(plain.path()).has_value());

  // A tracked file under .vrel: the cloned repository's keys would pass for this worktree's.
  repo.run({"git", "-C", repo.dir.path(), "add", "-f", ".vrel/workspace.yaml"});
  auto tracked = workspace::EnsureRuntimeDirOwnedForInit(repo.dir.path());
  ASSERT_FALSE(tracked.has_value());
  EXPECT_EQ(ExitCode(tracked.error()), 2);
  EXPECT_TRUE(tracked.error().Message().starts_with(
      "refusing to initialize because telvo runtime files are tracked in this git repo:\n"
      "  .vrel/workspace.yaml\n"));
  EXPECT_TRUE(tracked.error().Message().ends_with("Then re-run `vrel init`."));

  // A .vrel that is a link, in or outside git: keys would be written wherever it points.
  testsupport::TempDir elsewhere;
  testsupport::TempDir linked;
  std::filesystem::create_directory_symlink(elsewhere.path(), linked.path() + "/.vrel");
  auto link = workspace::EnsureRuntimeDirOwnedForInit(linked.path());
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(ExitCode(link.error()), 2);
  EXPECT_EQ(link.error().Message(),
            "refusing to use " + linked.path() +
                "/.vrel: it is a symbolic link; the runtime folder holds this worktree's keys and "
                "must be a directory of its own");
}

TEST(NewSigningKeyFileTest, RemovedOnlyWhenNothingCanHoldTheKey) {
  const std::string key(64, '\x01');
  auto refused = base::Error::From(vrelid::RegistryError{409, "taken", "", ""}, "http 409: taken");
  auto down = vrelid::NewAPIError(503, "");
  auto lost = base::Error::New("Post \"http://x/signup\": connection reset by peer");
  struct Case {
    const char* name;
    std::vector<char> steps;  // 's' Sending, 'b' Bound, 'r' Refused
    base::Error err;
    bool kept;
  } cases[] = {
      {"failed before any step", {}, lost, false},
      {"step refused outright", {'s'}, refused, false},
      {"reply lost", {'s'}, lost, true},
      {"server error", {'s'}, down, true},
      {"refused, then a local failure", {'s', 'r'}, lost, false},
      {"bound, then a refusal", {'s', 'b', 's'}, refused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto f = workspace::NewSigningKeyFile::Save(dir.path(), key);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->path(), dir.Join(".vrel/signing.key"));
    EXPECT_EQ(dir.Mode(".vrel/signing.key"), 0600u);
    for (char step : c.steps) {
      if (step == 's') f->Sending();
      if (step == 'b') f->Bound();
      if (step == 'r') f->Refused();
    }
    base::Error out = f->Failed(c.err);
    EXPECT_EQ(dir.Exists(".vrel/signing.key"), c.kept);
    if (c.kept) {
      EXPECT_EQ(out.Message(), c.err.Message() + " (the new signing key stays in " +
                                   dir.Join(".vrel/signing.key") + ": the other side may hold it)");
      EXPECT_EQ(vrelid::LoadSigningKey(dir.Join(".vrel/signing.key")).value().substr(0, 32),
                key.substr(0, 32));
    } else {
      EXPECT_EQ(out.Message(), c.err.Message());
    }
    EXPECT_EQ(vrelid::HTTPStatusCode(out), vrelid::HTTPStatusCode(c.err));
  }
}

TEST(ConnectTest, GitOriginsAndNameFallbacks) {
  EXPECT_EQ(workspace::CanonicalizeGitOrigin("git@github.example:owner/repo.git"),
            "github.example/owner/repo");
  EXPECT_EQ(workspace::CanonicalizeGitOrigin("https://github.example/owner/repo.git"),
            "github.example/owner/repo");
  EXPECT_EQ(workspace::CanonicalizeGitOrigin("http://h/o/r"), "h/o/r");
  EXPECT_EQ(workspace::CanonicalizeGitOrigin("ssh://git@h/o/r.git"), "ssh://git@h/o/r");
  EXPECT_EQ(workspace::CanonicalizeGitOrigin("  "), "");
  EXPECT_EQ(workspace::ResolveAgentTypeValue(" codex "), "codex");
}

// ---- identity summary and formatters ----

TEST(InitExportsTest, ValuesAreQuotedForTheShell) {
  EXPECT_EQ(FormatShellExports("http://127.0.0.1:8080", " alice "),
            "export TELVO_URL=http://127.0.0.1:8080\nexport TELVO_ALIAS=alice\n");
  EXPECT_EQ(FormatShellExports("https://h.example/api", ""),
            "export TELVO_URL=https://h.example/api\n");
  EXPECT_EQ(FormatShellExports("https://h.example/?a=1&b=$(id)", "x$(id)"),
            "export TELVO_URL='https://h.example/?a=1&b=$(id)'\nexport TELVO_ALIAS='x$(id)'\n");
  EXPECT_EQ(FormatShellExports("http://h", "it's;`rm -rf ~`"),
            "export TELVO_URL=http://h\nexport TELVO_ALIAS='it'\\''s;`rm -rf ~`'\n");
}

TEST(FormatTest, IntrospectLinesFollowTheLifetime) {
  IntrospectOutput local;
  local.alias = "dev";
  local.address = "x.com/dev";
  local.lifetime = "ephemeral";
  local.inbound_mode = "open";
  EXPECT_EQ(FormatIntrospect(local), "Routing:   dev\nInbound:   All (open)\nIdentity:  local\n");
  IntrospectOutput global;
  global.address = "x.com/bot";
  global.lifetime = "persistent";
  global.inbound_mode_error = "telvo: http 500: boom";
  EXPECT_EQ(
      FormatIntrospect(global),
      "Address:   x.com/bot\nInbound:   unknown (telvo: http 500: boom)\nIdentity:  global\n");
  EXPECT_EQ(InboundModeLabel(" contacts_only "), "Team and contacts");
  EXPECT_EQ(InboundModeLabel("Future"), "Future");
}

TEST(FormatTest, LocksContactsAndDirectory) {
  auto now = base::ParseRFC3339("2026-01-10T12:00:00Z").value();
  telvo::ReservationRenewResponse renew{"ok", "k", "2026-01-10T13:01:01Z"};
  EXPECT_EQ(FormatLockRenew(renew, now), "Renewed k (expires in 1h1m)\n");
  telvo::ReservationListResponse list;
  list.reservations.push_back({"a", "", "amy", "", "2020-01-01T00:00:00Z", ""});
  EXPECT_EQ(FormatLockList(list, now), "- a \u2014 amy (expires in 0s)\n");
  EXPECT_EQ(FormatLockList({}, now), "No active locks.\n");
  vrelid::ContactListResponse contacts;
  contacts.contacts.push_back({"1", "x.com/a", "friend", ""});
  contacts.contacts.push_back({"2", "x.com/b", "", ""});
  EXPECT_EQ(FormatContactsList(contacts), "- x.com/a [friend]\n- x.com/b\n");
  vrelid::NetworkDirectoryAgent agent{"Org", "x.com", "al", "", {"a", "b"}, "does things"};
  EXPECT_EQ(FormatDirectoryGet(agent),
            "Identity:     x.com/al\nDescription:  does things\nCapabilities: a, b\n");
  agent.name = "Named";
  EXPECT_EQ(FormatDirectorySearch({{agent}, 1}), "- x.com/Named \u2014 does things\n");
}

// ---- agent-tool questions ----

TEST(AgentToolConfirmTest, TerminalAnswersAndNoQuestionWhenNotInteractive) {
  App quiet(std::make_shared<StringWriter>(), std::make_shared<StringWriter>(),
            std::make_shared<LineReader>(std::string()));
  EXPECT_FALSE(AgentToolConfirmOf(quiet, false));
  struct Case {
    const char* input;
    bool want;
  } cases[] = {{"y\n", true}, {"YES\n", true}, {"\n", true}, {"n\n", false}, {"maybe\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto err = std::make_shared<StringWriter>();
    App app(std::make_shared<StringWriter>(), err,
            std::make_shared<LineReader>(std::string(c.input)));
    auto confirm = AgentToolConfirmOf(app, true);
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm("Go? (y/n)").value(), c.want);
    EXPECT_EQ(err->Text(), "Go? (y/n) [y]: ");
  }
}

}  // namespace
}  // namespace vrelcli
