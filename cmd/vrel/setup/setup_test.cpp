// The git guards in real repositories, and the agent-tool wiring of project files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/exec.h"
#include "cmd/vrel/frame/identity_format.h"
#include "cmd/vrel/setup/agent_tools.h"
#include "cmd/vrel/setup/git_runtime_state.h"
#include "cmd/vrel/setup/init_connect.h"
#include "cmd/vrel/setup/init_flows.h"
#include "cmd/vrel/setup/onboarding_state.h"
#include "tests/support/recording_server.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"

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
  ASSERT_TRUE(EnsureTelvoRuntimeGitIgnored(repo.dir.path()).has_value());
  EXPECT_EQ(repo.exclude(), "\n# telvo local runtime state\n.vrel/\n");
  EXPECT_EQ(repo.dir.Mode(".git/info/exclude"), 0644u);
  EXPECT_EQ(repo.dir.Mode(".git/info"), 0755u);
  ASSERT_TRUE(EnsureTelvoRuntimeGitIgnored(repo.dir.path()).has_value());
  EXPECT_EQ(repo.exclude(), "\n# telvo local runtime state\n.vrel/\n");

  repo.dir.Write(".git/info/exclude", "*.log");
  ASSERT_TRUE(EnsureTelvoRuntimeGitIgnored(repo.dir.path()).has_value());
  EXPECT_EQ(repo.exclude(), "*.log\n\n# telvo local runtime state\n.vrel/\n");

  for (std::string covering : {"  /.vrel  \n", ".vrel\r\n"}) {
    repo.dir.Write(".git/info/exclude", covering);
    ASSERT_TRUE(EnsureTelvoRuntimeGitIgnored(repo.dir.path()).has_value());
    EXPECT_EQ(repo.exclude(), covering);
  }
  EXPECT_FALSE(HasTelvoRuntimeExclude(".vrel/*\n**/.vrel/\n"));

  testsupport::TempDir plain;
  ASSERT_TRUE(EnsureTelvoRuntimeGitIgnored(plain.path()).has_value());
  EXPECT_FALSE(plain.Exists(".git"));
}

TEST(GitGuardTest, TrackedRuntimeFilesAreRefusedWithTheFixText) {
  GitRepo repo;
  repo.dir.Write(".vrel/workspace.yaml", "x");
  repo.dir.Write(".vrel/signing.key", "x");
  repo.dir.Write(".vrelrc", "x");
  repo.dir.Write("sub/.vrel/x", "x");
  repo.run({"git", "-C", repo.dir.path(), "add", "-f", "."});
  auto paths = TrackedTelvoRuntimePaths(repo.dir.path()).value();
  EXPECT_EQ(paths, (std::vector<std::string>{".vrel/signing.key", ".vrel/workspace.yaml"}));
  auto r = EnsureTelvoRuntimeUntrackedForAddWorktree(repo.dir.path());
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
  EXPECT_TRUE(EnsureRuntimeDirOwnedForInit(repo.dir.path()).has_value());
  testsupport::TempDir plain;
  plain.Write(".vrel/signing.key", "x");
  EXPECT_TRUE(EnsureRuntimeDirOwnedForInit(plain.path()).has_value());

  // A tracked file under .vrel: the cloned repository's keys would pass for this worktree's.
  repo.run({"git", "-C", repo.dir.path(), "add", "-f", ".vrel/workspace.yaml"});
  auto tracked = EnsureRuntimeDirOwnedForInit(repo.dir.path());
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
  auto link = EnsureRuntimeDirOwnedForInit(linked.path());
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
    auto f = NewSigningKeyFile::Save(dir.path(), key);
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
  EXPECT_EQ(CanonicalizeGitOrigin("git@github.example:owner/repo.git"),
            "github.example/owner/repo");
  EXPECT_EQ(CanonicalizeGitOrigin("https://github.example/owner/repo.git"),
            "github.example/owner/repo");
  EXPECT_EQ(CanonicalizeGitOrigin("http://h/o/r"), "h/o/r");
  EXPECT_EQ(CanonicalizeGitOrigin("ssh://git@h/o/r.git"), "ssh://git@h/o/r");
  EXPECT_EQ(CanonicalizeGitOrigin("  "), "");
  EXPECT_EQ(ResolveAgentTypeValue(" codex "), "codex");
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

// ---- agent-tool wiring ----

TEST(AgentDocsTest, CreateReplaceAndKeepSurroundingText) {
  testsupport::TempDir dir;
  auto r = InjectProvidedAgentDocs(dir.path(), "  Be kind.  ");
  EXPECT_EQ(r.created,
            (std::vector<std::string>{"AGENTS.md", "CLAUDE.md (symlink \u2192 AGENTS.md)"}));
  EXPECT_EQ(dir.Read("AGENTS.md"),
            "# Agent Instructions\n\n<!-- TELVO:START -->\nBe kind.\n<!-- TELVO:END -->\n");
  EXPECT_EQ(fs::read_symlink(dir.Join("CLAUDE.md")), "AGENTS.md");

  // Through the link the block is written once, into AGENTS.md, reported under CLAUDE.md.
  auto again = InjectProvidedAgentDocs(dir.path(), "Be brief.");
  EXPECT_EQ(again.injected, std::vector<std::string>{"CLAUDE.md"});
  EXPECT_EQ(dir.Read("AGENTS.md"),
            "# Agent Instructions\n\n<!-- TELVO:START -->\nBe brief.\n<!-- TELVO:END -->\n");

  testsupport::TempDir mid;
  mid.Write("AGENTS.md", "before\n\n<!-- TELVO:START -->\nold\n<!-- TELVO:END -->\n\nafter\n");
  ::chmod(mid.Join("AGENTS.md").c_str(), 0640);
  InjectProvidedAgentDocs(mid.path(), "");
  EXPECT_EQ(mid.Read("AGENTS.md"), "before\n\nafter\n\n<!-- TELVO:START -->\n<!-- TELVO:END -->\n");
  EXPECT_EQ(mid.Mode("AGENTS.md"), 0640u) << "the file keeps its mode";
}

TEST(AgentDocsTest, StrayEndMarkerDoesNotGrowTheFile) {
  testsupport::TempDir dir;
  dir.Write("AGENTS.md", "intro <!-- TELVO:END --> stray\n");
  InjectProvidedAgentDocs(dir.path(), "one");
  std::string first = dir.Read("AGENTS.md");
  InjectProvidedAgentDocs(dir.path(), "one");
  InjectProvidedAgentDocs(dir.path(), "one");
  EXPECT_EQ(dir.Read("AGENTS.md"), first);
  EXPECT_EQ(first,
            "intro <!-- TELVO:END --> stray\n\n<!-- TELVO:START -->\none\n<!-- TELVO:END -->\n");
}

TEST(AgentDocsTest, LinkOutsideTheDirectoryIsNotFollowed) {
  testsupport::TempDir outside;
  outside.Write("profile", "export PATH=x\n");
  testsupport::TempDir dir;
  fs::create_symlink(outside.Join("profile"), dir.Join("CLAUDE.md"));
  auto r = InjectProvidedAgentDocs(dir.path(), "x");
  EXPECT_EQ(outside.Read("profile"), "export PATH=x\n");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find("outside this directory"), std::string::npos) << r.errors[0];
  // No file was written, so AGENTS.md is created; CLAUDE.md (the link) stays as it was.
  EXPECT_EQ(r.created, std::vector<std::string>{"AGENTS.md"});
  EXPECT_TRUE(fs::is_symlink(dir.Join("CLAUDE.md")));
}

TEST(AgentToolFilesTest, LinksOutOfTheWorktreeOrIntoGitAreNeitherReadNorWritten) {
  // Each case: the links a cloned repository carries, and what the refusal names.
  // "@" stands for the outside folder.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link name -> target
    bool mcp;                                                // else the hooks file
    const char* want;
  } cases[] = {
      {"mcp to credentials", {{".mcp.json", "@/creds.json"}}, true, "outside this directory"},
      {"mcp to a missing outside file",
       {{".mcp.json", "@/new.json"}},
       true,
       "outside this directory"},
      {"claude folder outside", {{".claude", "@"}}, false, "outside this directory"},
      {"settings into git", {{".claude/settings.json", "../.git/config"}}, false, "inside .git"},
      {"mcp into git", {{".mcp.json", ".git/config"}}, true, "inside .git"},
      {"mcp through a folder link",
       {{"conf", "@"}, {".mcp.json", "conf/creds.json"}},
       true,
       "outside this directory"},
  };
  App app(std::make_shared<StringWriter>(), std::make_shared<StringWriter>(),
          std::make_shared<LineReader>(std::string()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir outside;
    outside.Write("creds.json", R"({"auths":{"x":"secret"}})");
    GitRepo repo;
    const std::string git_config = repo.dir.Read(".git/config");
    for (const auto& [link, target] : c.links) {
      std::string t = target[0] == '@' ? outside.path() + target.substr(1) : target;
      fs::create_directories(fs::path(repo.dir.Join(link)).parent_path());
      fs::create_symlink(t, repo.dir.Join(link));
    }
    auto hooks = SetupClaudeHooks(app, repo.dir.path(), false);
    auto mcp = SetupChannelMCP(app, repo.dir.path(), false);
    const ClaudeHooksResult& refused = c.mcp ? mcp : hooks;
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_NE(refused.error->Message().find(c.want), std::string::npos) << refused.error->Message();
    EXPECT_EQ(outside.Read("creds.json"), R"({"auths":{"x":"secret"}})");
    EXPECT_FALSE(outside.Exists("new.json"));
    EXPECT_FALSE(outside.Exists("settings.json"));
    EXPECT_EQ(repo.dir.Read(".git/config"), git_config);
    // The secret never reaches a file of the worktree.
    for (const auto& e : fs::recursive_directory_iterator(repo.dir.path())) {
      if (e.is_symlink() || !e.is_regular_file()) continue;
      std::string text = repo.dir.Read(fs::relative(e.path(), repo.dir.path()).string());
      EXPECT_EQ(text.find("secret"), std::string::npos) << e.path();
    }
  }
}

TEST(AgentToolFilesTest, DocsLinkIntoGitIsRefusedAndLeftAlone) {
  GitRepo repo;
  const std::string git_config = repo.dir.Read(".git/config");
  fs::create_symlink(".git/config", repo.dir.Join("AGENTS.md"));
  auto r = InjectProvidedAgentDocs(repo.dir.path(), "x");
  EXPECT_EQ(repo.dir.Read(".git/config"), git_config);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find("AGENTS.md: links to "), std::string::npos) << r.errors[0];
  EXPECT_NE(r.errors[0].find("inside .git; not followed, not written"), std::string::npos);
  EXPECT_TRUE(r.created.empty());
  EXPECT_TRUE(fs::is_symlink(repo.dir.Join("AGENTS.md")));
  EXPECT_FALSE(repo.dir.Exists("CLAUDE.md"));
}

TEST(AgentToolFilesTest, LinksInsideTheWorktreeAreFollowed) {
  App app(std::make_shared<StringWriter>(), std::make_shared<StringWriter>(),
          std::make_shared<LineReader>(std::string()));
  testsupport::TempDir dir;
  dir.Write("conf/mcp.json", R"({"mcpServers":{"other":{"command":"x"}}})");
  fs::create_symlink("conf/mcp.json", dir.Join(".mcp.json"));
  fs::create_directories(dir.Join("shared/claude"));
  fs::create_directory_symlink("shared/claude", dir.Join(".claude"));
  EXPECT_TRUE(SetupChannelMCP(app, dir.path(), false).updated);
  EXPECT_TRUE(fs::is_symlink(dir.Join(".mcp.json"))) << "the link stays, its target is updated";
  auto doc = nlohmann::json::parse(dir.Read("conf/mcp.json"));
  EXPECT_EQ(doc["mcpServers"]["telvo"]["command"], "npx");
  EXPECT_TRUE(SetupClaudeHooks(app, dir.path(), false).created);
  EXPECT_TRUE(dir.Exists("shared/claude/settings.json"));

  // CLAUDE.md linking to an AGENTS.md not made yet: the block goes into AGENTS.md.
  testsupport::TempDir docs;
  fs::create_symlink("AGENTS.md", docs.Join("CLAUDE.md"));
  auto r = InjectProvidedAgentDocs(docs.path(), "x");
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(docs.Read("AGENTS.md"), "<!-- TELVO:START -->\nx\n<!-- TELVO:END -->\n");
}

TEST(SettingsJSONTest, NumbersMembersAndEscapesSurviveARewrite) {
  std::string text =
      R"({"z":{"big":123456789012345678901234567890,"f":1.10,"e":-2E+3},"a":"<b>","hooks":"x"})";
  SettingsDoc doc = ParseSettingsJSON(text).value();
  doc.value["new"] = true;
  EXPECT_EQ(RenderSettingsJSON(doc),
            "{\n  \"a\": \"\\u003cb\\u003e\",\n  \"hooks\": \"x\",\n  \"new\": true,\n"
            "  \"z\": {\n    \"big\": 123456789012345678901234567890,\n    \"e\": -2E+3,\n"
            "    \"f\": 1.10\n  }\n}\n");
  EXPECT_FALSE(ParseSettingsJSON("[1]").has_value());
  EXPECT_TRUE(ParseSettingsJSON("  ").value().value.empty());
}

TEST(ClaudeHooksTest, MergeLegacyAndAlreadyConfigured) {
  auto out = std::make_shared<StringWriter>();
  App app(out, std::make_shared<StringWriter>(), std::make_shared<LineReader>(std::string()));
  testsupport::TempDir dir;
  dir.Write(".claude/settings.json", R"({"hooks":"oops","model":"x","n":18446744073709551617})");
  auto r = SetupClaudeHooks(app, dir.path(), false);
  EXPECT_TRUE(r.updated);
  auto doc = nlohmann::json::parse(dir.Read(".claude/settings.json"));
  EXPECT_EQ(doc["model"], "x");
  EXPECT_NE(dir.Read(".claude/settings.json").find("18446744073709551617"), std::string::npos);
  EXPECT_EQ(doc["hooks"]["PostToolUse"][0]["hooks"][0]["command"], "vrel notify");
  EXPECT_TRUE(SetupClaudeHooks(app, dir.path(), false).already_exists);

  testsupport::TempDir legacy;
  legacy.Write(
      ".claude/settings.json",
      R"({"hooks":{"PostToolUse":[{"matcher":".*","hooks":[{"type":"command","command":"kdq :notify"}]}]}})");
  auto l = SetupClaudeHooks(app, legacy.path(), true);  // no question for a legacy rewrite
  EXPECT_TRUE(l.updated);
  auto ldoc = nlohmann::json::parse(legacy.Read(".claude/settings.json"));
  EXPECT_EQ(ldoc["hooks"]["PostToolUse"].size(), 1u);
  EXPECT_EQ(ldoc["hooks"]["PostToolUse"][0]["hooks"][0]["command"], "vrel notify");

  testsupport::TempDir declined;
  App no(out, std::make_shared<StringWriter>(), std::make_shared<LineReader>(std::string("n\n")));
  EXPECT_TRUE(SetupClaudeHooks(no, declined.path(), true).skipped);
  EXPECT_FALSE(declined.Exists(".claude/settings.json"));
}

TEST(ChannelTest, EntryAddedOnceKeepingOtherServers) {
  App app(std::make_shared<StringWriter>(), std::make_shared<StringWriter>(),
          std::make_shared<LineReader>(std::string()));
  testsupport::TempDir dir;
  dir.Write(".mcp.json", "");
  auto r = SetupChannelMCP(app, dir.path(), false);
  EXPECT_TRUE(r.created);
  dir.Write(".mcp.json", R"({"mcpServers":{"other":{"command":"x","timeout":30}}})");
  auto u = SetupChannelMCP(app, dir.path(), false);
  EXPECT_TRUE(u.updated);
  auto doc = nlohmann::json::parse(dir.Read(".mcp.json"));
  EXPECT_EQ(doc["mcpServers"]["other"]["timeout"], 30);
  EXPECT_EQ(doc["mcpServers"]["telvo"]["args"][0], "@telvolabs/claude-channel");
  EXPECT_EQ(doc["mcpServers"]["telvo"]["cwd"], dir.path());
  EXPECT_TRUE(SetupChannelMCP(app, dir.path(), false).already_exists);
}

}  // namespace
}  // namespace vrelcli
