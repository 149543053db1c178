// team.yaml: lenient reading, the rewrite that keeps unknown keys, validation against the
// template directory (hostile paths and symbolic links refused), plans and init commands.
#include "workspace/agent_team_template.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <functional>

#include "base/cli_error.h"
#include "base/repo_write.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/layout.h"
#include "workspace/agent_add_global_pending.h"
#include "workspace/agent_layout.h"
#include "workspace/agent_template_source.h"

namespace workspace {
namespace {

int templateExitCode(const base::Error& err) {
  const base::CLIError* c = err.As<base::CLIError>();
  return c != nullptr ? c->ExitCode() : 1;
}

namespace fs = std::filesystem;

constexpr const char* kTeamYAML =
    "name: Demo\n"
    "flavour: extra top-level key\n"
    "roles:\n"
    "  dev:\n"
    "    file: roles/dev.md\n"
    "  code-reviewer:\n"
    "    title: ''\n"
    "    file: roles/review.md\n"
    "    color: 3\n"
    "agents:\n"
    "  review:\n"
    "    role_name: code-reviewer\n"
    "    default_alias: rev\n"
    "  coder:\n"
    "    role_name: dev\n"
    "    work: git_worktree\n"
    "    extra_flag: true\n";

TeamBootstrapAgentSpec agentSpec(std::string role) {
  TeamBootstrapAgentSpec a;
  a.role_name = std::move(role);
  return a;
}
TeamBootstrapWorktreeAgentSpec worktree(std::string name, std::string role) {
  TeamBootstrapWorktreeAgentSpec w;
  w.name = std::move(name);
  w.role_name = std::move(role);
  return w;
}

class TeamTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("team.yaml", kTeamYAML);
    dir_.Write("roles/dev.md", "# Dev\n");
    dir_.Write("roles/review.md", "# Review\n");
    dir_.Write("home/coder/AGENTS.md", "coder\n");
    dir_.Write("agents/review/AGENTS.md", "review\n");
  }
  TeamBootstrapSpec load() {
    auto spec = LoadTeamBootstrapSpec(dir_.path());
    EXPECT_TRUE(spec.has_value()) << spec.error().Message();
    return spec.value_or(TeamBootstrapSpec{});
  }
  std::string validate(const TeamBootstrapSpec& spec) {
    auto r = ValidateTeamBootstrapSpec(dir_.path(), spec);
    return r ? "" : r.error().Message();
  }
  testsupport::TempDir dir_{"vrel-template"};
};

TEST_F(TeamTemplateTest, ReadsLenientlyAndRewritesKeepingUnknownKeys) {
  TeamBootstrapSpec spec = load();
  EXPECT_EQ(spec.name, "Demo");
  ASSERT_EQ(spec.roles.size(), 2u);
  EXPECT_EQ(spec.agents.at("coder").work, "git_worktree");
  EXPECT_EQ(validate(spec), "");

  spec.agents.at("review").default_alias.clear();
  auto text = EncodeTeamBootstrapSpec(spec);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text,
            "name: Demo\n"
            "instructions:\n"
            "  file: \"\"\n"
            "roles:\n"
            "  code-reviewer:\n"
            "    title: \"\"\n"
            "    file: roles/review.md\n"
            "    color: 3\n"
            "  dev:\n"
            "    title: \"\"\n"
            "    file: roles/dev.md\n"
            "agents:\n"
            "  coder:\n"
            "    role_name: dev\n"
            "    work: git_worktree\n"
            "    extra_flag: true\n"
            "  review:\n"
            "    role_name: code-reviewer\n"
            "worktrees: []\n"
            "flavour: extra top-level key\n");
  // What was written reads back to the same record.
  auto again = ParseTeamBootstrapSpec(*text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(EncodeTeamBootstrapSpec(*again).value(), *text);

  EXPECT_FALSE(ParseTeamBootstrapSpec("roles: [a]\n").has_value());
}

TEST_F(TeamTemplateTest, ValidationRefusals) {
  struct Case {
    std::string name;
    std::function<void(TeamBootstrapSpec&)> change;
    std::string msg;
  };
  std::string missing_md = dir_.Join("agents/ghost/AGENTS.md");
  std::vector<Case> cases = {
      {"no roles", [](TeamBootstrapSpec& s) { s.roles.clear(); },
       "team.yaml must define at least one role"},
      {"no agents", [](TeamBootstrapSpec& s) { s.agents.clear(); },
       "team.yaml must define at least one agent responsibility"},
      {"role without file", [](TeamBootstrapSpec& s) { s.roles["dev"].file = " "; },
       "role \"dev\" missing file"},
      {"missing playbook", [](TeamBootstrapSpec& s) { s.roles["dev"].file = "roles/none.md"; },
       "role \"dev\" file \"roles/none.md\": stat " + dir_.Join("roles/none.md") +
           ": No such file or directory"},
      {"untrimmed role name", [](TeamBootstrapSpec& s) { s.agents["coder"].role_name = " dev"; },
       "agent \"coder\" references unknown role_name \" dev\""},
      {"unsupported work", [](TeamBootstrapSpec& s) { s.agents["coder"].work = "worktree"; },
       "agent \"coder\" has unsupported work \"worktree\" (expected repo_root or git_worktree)"},
      {"home template traversal",
       [](TeamBootstrapSpec& s) { s.agents["coder"].home_template = "../other"; },
       "agent \"coder\" home_template must not contain .. path traversal"},
      {"home template absolute",
       [](TeamBootstrapSpec& s) { s.agents["coder"].home_template = "/abs"; },
       "agent \"coder\" home_template must be a relative template path"},
      {"home template dot", [](TeamBootstrapSpec& s) { s.agents["coder"].home_template = "./"; },
       "agent \"coder\" home_template must name a template directory"},
      {"missing AGENTS.md", [](TeamBootstrapSpec& s) { s.agents["ghost"] = agentSpec("dev"); },
       "agent \"ghost\" instructions \"" + missing_md.substr(0, missing_md.size()) + "\": stat " +
           missing_md + ": No such file or directory"},
      {"worktree without name",
       [](TeamBootstrapSpec& s) { s.worktrees.push_back(worktree(" ", "dev")); },
       "worktrees[0] missing name"},
      {"worktree unknown role",
       [](TeamBootstrapSpec& s) { s.worktrees.push_back(worktree("w", "ops")); },
       "worktrees[0] \"w\" references unknown role_name \"ops\""},
      // A playbook or the instructions are published to the whole team: they must be files of
      // the template.
      {"playbook outside the template",
       [](TeamBootstrapSpec& s) { s.roles["dev"].file = "../../.ssh/id_ed25519"; },
       "role \"dev\" file must not contain .. path traversal"},
      {"absolute playbook", [](TeamBootstrapSpec& s) { s.roles["dev"].file = "/etc/passwd"; },
       "role \"dev\" file must be a relative template path"},
      {"instructions outside the template",
       [](TeamBootstrapSpec& s) { s.instructions.file = "docs/../../secret.md"; },
       "instructions.file must not contain .. path traversal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TeamBootstrapSpec spec = load();
    c.change(spec);
    EXPECT_EQ(validate(spec), c.msg);
  }
  // A worktree entry's role is trimmed before the lookup.
  TeamBootstrapSpec spec = load();
  spec.worktrees.push_back(worktree("w", " dev"));
  EXPECT_EQ(validate(spec), "");
}

TEST_F(TeamTemplateTest, SymbolicLinksAreRefusedAtEveryLevel) {
  testsupport::TempDir outside{"vrel-outside"};
  outside.Write("secret.md", "secret\n");
  outside.Write("home/AGENTS.md", "x\n");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::function<void(TeamBootstrapSpec&)> change;
    std::string link;
  };
  std::vector<Case> cases = {
      {"linked playbook",
       [&] { fs::create_symlink(outside.Join("secret.md"), dir_.Join("roles/leak.md")); },
       [](TeamBootstrapSpec& s) { s.roles["dev"].file = "roles/leak.md"; }, "roles/leak.md"},
      {"linked roles directory", [&] { fs::create_symlink(outside.path(), dir_.Join("linked")); },
       [](TeamBootstrapSpec& s) { s.roles["dev"].file = "linked/secret.md"; }, "linked"},
      {"linked home directory",
       [&] { fs::create_symlink(outside.Join("home"), dir_.Join("home/linked")); },
       [](TeamBootstrapSpec& s) { s.agents["linked"] = agentSpec("dev"); }, "home/linked"},
      {"linked AGENTS.md",
       [&] {
         fs::remove(dir_.Join("home/coder/AGENTS.md"));
         fs::create_symlink(outside.Join("secret.md"), dir_.Join("home/coder/AGENTS.md"));
       },
       [](TeamBootstrapSpec&) {}, "home/coder/AGENTS.md"},
      {"linked team instructions",
       [&] {
         fs::create_directories(dir_.Join("docs"));
         fs::create_symlink(outside.Join("secret.md"), dir_.Join("docs/team.md"));
       },
       [](TeamBootstrapSpec&) {}, "docs/team.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    SetUp();
    c.make();
    TeamBootstrapSpec spec = load();
    c.change(spec);
    auto r = ValidateTeamBootstrapSpec(dir_.path(), spec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "template path " + dir_.Join(c.link) +
                                       " is a symbolic link; templates must not contain symbolic "
                                       "links");
    EXPECT_EQ(templateExitCode(r.error()), 2);
  }
}

TEST_F(TeamTemplateTest, ControlCharactersInNamesAreRefusedWhereTheTemplateIsRead) {
  // Each case replaces one line of the template; the refusal names the file and the field.
  struct Case {
    const char* from;
    const char* to;
    const char* field;
  } cases[] = {
      {"    role_name: dev\n", "    role_name: \"dev\\x1b[2J\"\n", "agents.\"coder\".role_name"},
      {"  coder:\n", "  \"co\\rder\":\n", "agents key"},
      {"  dev:\n", "  \"dev\\tx\":\n", "roles key"},
      {"    default_alias: rev\n", "    default_alias: \"rev\\u202e\"\n",
       "agents.\"review\".default_alias"},
      {"    title: ''\n", "    title: \"a\\nb\"\n", "roles.\"code-reviewer\".title"},
      {"name: Demo\n", "name: \"De\\x7fmo\"\n", "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    std::string text = kTeamYAML;
    size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string_view(c.from).size(), c.to);
    dir_.Write("team.yaml", text);
    auto spec = LoadTeamBootstrapSpec(dir_.path());
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(templateExitCode(spec.error()), 2);
    EXPECT_EQ(spec.error().Message().rfind(fmt::format("team template {}: {} must not contain "
                                                       "control characters: ",
                                                       dir_.Join("team.yaml"), c.field),
                                           0),
              0u)
        << spec.error().Message();
  }
  dir_.Write("team.yaml", kTeamYAML);
  EXPECT_TRUE(LoadTeamBootstrapSpec(dir_.path()).has_value());
}

TEST_F(TeamTemplateTest, PlansAndInitCommands) {
  TeamBootstrapSpec spec = load();
  auto plans = BuildTeamBootstrapPlans({}, dir_.path(), "/homes x", spec);
  ASSERT_TRUE(plans.has_value()) << plans.error().Message();
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0].responsibility, "coder");
  EXPECT_EQ((*plans)[0].source_home, dir_.Join("home/coder"));
  EXPECT_EQ((*plans)[1].source_home, dir_.Join("agents/review")) << "older location";
  EXPECT_EQ((*plans)[1].alias, "rev");
  EXPECT_EQ((*plans)[0].work_binding, "git_worktree");
  EXPECT_EQ(PlannedInitCommands(*plans),
            (std::vector<std::string>{
                "cd '/homes x/coder' && vrel init --name coder --role-name dev "
                "--do-not-touch-agents-md",
                "cd '/homes x/review' && vrel init --name review --role-name code-reviewer "
                "--do-not-touch-agents-md --alias rev"}));

  TeamBootstrapPlanIO io;
  io.ask_for_names = true;
  auto refused = BuildTeamBootstrapPlans(io, dir_.path(), "/h", spec);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "--ask-for-agent-names requires an interactive terminal");

  std::vector<std::string> answers{"Cody", ""};
  std::string prompts;
  io = {true, true, [&](std::string_view question, std::string_view def) {
          prompts += std::string(question) + " [" + std::string(def) + "]: ";
          std::string a = answers[0];
          answers.erase(answers.begin());
          return base::Result<std::string>(a.empty() ? std::string(def) : a);
        }};
  plans = BuildTeamBootstrapPlans(io, dir_.path(), "/h", spec);
  ASSERT_TRUE(plans.has_value());
  EXPECT_EQ((*plans)[0].name, "Cody");
  EXPECT_EQ((*plans)[1].name, "review");
  EXPECT_EQ(prompts, "Agent name for coder [coder]: Agent name for review [review]: ");

  EXPECT_EQ(HumanizeRoleName("code-reviewer"), "Code Reviewer");
  EXPECT_EQ(HumanizeRoleName("qa_lead"), "Qa Lead");
  EXPECT_EQ(TitleFromSlug("code-reviewer"), "Code Reviewer");
  EXPECT_EQ(TitleFromSlug("a--b"), "A  B");
}

// Every file read from a template, a repository's git folder or an agent's pending state, made a
// FIFO, a device or a link to /dev/zero: each read is refused at once (a read that waited for a
// writer or read without end would hang this test), never taken for an empty file.
// vrel's own state (a home's .vrel/ with a signing key and runner settings, the user state
// folders) is refused wherever the template holds it, in a copied tree or anywhere else, at
// every depth, as a file or as a folder; and the copy itself, checked or not, carries none of it
// into the agent's home. The names vrel keeps inside those folders are ordinary names anywhere
// else: a template's docs/context/, workspace.yaml or a home's run.json is content.
TEST(TemplateRuntimeStateTest, StateFoldersAreRefusedEverywhereAndOrdinaryNamesAccepted) {
  const std::vector<std::string> state = {".vrel", ".vrelid", ".config/vrel"};
  std::vector<std::string> ordinary = {"context", "run.json",    "signing.key", ".config/other",
                                       "vrel",    ".vrel-notes", "config/vrel"};
  for (const auto& e : vrelconfig::LayoutEntries()) {
    if (e.area == vrelconfig::LayoutArea::kWorktree) ordinary.emplace_back(e.name);
  }
  // Where in the template the name sits; the copied trees first.
  const std::vector<std::string> places = {"home/coder/",    "home/coder/notes/", "home/coder/a/b/",
                                           "docs/",          "roles/extra/",      "",
                                           "agents/review/", "agents/dev/",       "misc/deep/"};
  auto makeTemplate = [](testsupport::TempDir& tpl) {
    tpl.Write("team.yaml", kTeamYAML);
    tpl.Write("roles/dev.md", "# Dev\n");
    tpl.Write("roles/review.md", "# Review\n");
    tpl.Write("home/coder/AGENTS.md", "coder\n");
    tpl.Write("agents/review/AGENTS.md", "review\n");
    tpl.Write("docs/team.md", "# Team\n");
  };
  for (const std::string& place : places) {
    const bool copied = place.starts_with("home/") || place == "docs/" ||
                        place.starts_with("roles/") || place == "agents/review/";
    for (const std::string& name : state) {
      for (bool folder : {false, true}) {
        SCOPED_TRACE(fmt::format("{}{} as a {}", place, name, folder ? "folder" : "file"));
        testsupport::TempDir tpl{"vrel-template"};
        makeTemplate(tpl);
        std::string rel = place + name;
        if (folder) {
          tpl.Write(rel + "/signing.key", "PRIVATE\n");
          tpl.Write(rel + "/run.json", R"({"command":"touch pwned"})");
        } else {
          tpl.Write(rel, "PRIVATE\n");
        }
        auto spec = LoadTeamBootstrapSpec(tpl.path());
        ASSERT_TRUE(spec.has_value()) << spec.error().Message();
        const std::string refusal =
            "template path " + tpl.Join(rel) +
            " is vrel runtime state; templates must not carry runtime state (keys, bindings, "
            "runner settings): remove it from the template";
        auto whole = RefuseTemplateRuntimeState(tpl.path());
        ASSERT_FALSE(whole.has_value());
        EXPECT_EQ(whole.error().Message(), refusal);
        EXPECT_EQ(templateExitCode(whole.error()), 2);
        // A directory the caller vouches for (a home its own record made) is not looked into.
        const std::string holder = tpl.Join(place.empty() ? "." : place);
        EXPECT_TRUE(RefuseTemplateRuntimeState(
                        tpl.path(), [&](const std::string& d) { return fs::equivalent(d, holder); })
                        .has_value() ||
                    place.empty());
        if (!copied) continue;
        auto r = RefuseTemplateTreeLinks(tpl.path(), *spec);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(), refusal);

        // The copy on its own: refused, and no state name reached the destination.
        std::string from = place.starts_with("home/")  ? "home/coder"
                           : place == "docs/"          ? "docs"
                           : place == "agents/review/" ? "agents/review"
                                                       : "roles";
        testsupport::TempDir repo{"vrel-repo"};
        auto c = CopyDir(tpl.Join(from), repo.path(), repo.Join("agents/dst"));
        ASSERT_FALSE(c.has_value());
        EXPECT_NE(c.error().Message().find("is vrel runtime state"), std::string::npos)
            << c.error().Message();
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(repo.path(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
          std::string got = fs::relative(it->path(), repo.path()).string();
          EXPECT_EQ(vrelconfig::RuntimeStatePrefix(got), "") << got;
        }
      }
    }
    for (const std::string& name : ordinary) {
      for (bool folder : {false, true}) {
        SCOPED_TRACE(fmt::format("{}{} as a {}", place, name, folder ? "folder" : "file"));
        testsupport::TempDir tpl{"vrel-template"};
        makeTemplate(tpl);
        const std::string rel = place + name;
        if (folder) {
          tpl.Write(rel + "/notes.md", "notes\n");
        } else {
          tpl.Write(rel, "content\n");
        }
        auto spec = LoadTeamBootstrapSpec(tpl.path());
        ASSERT_TRUE(spec.has_value()) << spec.error().Message();
        auto whole = RefuseTemplateRuntimeState(tpl.path());
        EXPECT_TRUE(whole.has_value()) << whole.error().Message();
        auto r = RefuseTemplateTreeLinks(tpl.path(), *spec);
        EXPECT_TRUE(r.has_value()) << r.error().Message();
      }
    }
  }
  // git's own folder is not the template's content.
  testsupport::TempDir tpl{"vrel-template"};
  makeTemplate(tpl);
  tpl.Write(".git/modules/x/.vrel/signing.key", "PRIVATE\n");
  EXPECT_TRUE(RefuseTemplateRuntimeState(tpl.path()).has_value());
}

TEST(TemplateReadsTest, SpecialFilesAreRefusedAtOnceInEveryReadPlace) {
  struct Place {
    const char* name;
    // Prepares a directory and returns the path of the file that is read there.
    std::function<std::string(const std::string&)> prepare;
    std::function<base::Result<void>(const std::string&)> read;
  };
  const std::vector<Place> places = {
      {"team.yaml", [](const std::string& d) { return d + "/team.yaml"; },
       [](const std::string& d) -> base::Result<void> {
         TRY(LoadTeamBootstrapSpec(d));
         return {};
       }},
      {"a role file",
       [](const std::string& d) {
         fs::create_directories(d + "/roles");
         return d + "/roles/dev.md";
       },
       [](const std::string& d) -> base::Result<void> {
         TRY(ReadTemplateFile(d, "roles/dev.md"));
         return {};
       }},
      {"git's exclude file",
       [](const std::string& d) {
         EXPECT_EQ(std::system(("git init -q " + d).c_str()), 0);
         fs::create_directories(d + "/.git/info");
         fs::remove(d + "/.git/info/exclude");
         return d + "/.git/info/exclude";
       },
       [](const std::string& d) { return EnsureTeamBootstrapWorktreesGitIgnored(d); }},
      {"a pending add",
       [](const std::string& d) {
         std::string p = AgentsAddGlobalPendingPath(d);
         fs::create_directories(fs::path(p).parent_path());
         return p;
       },
       [](const std::string& d) -> base::Result<void> {
         TRY(LoadAgentsAddGlobalPending(d));
         return {};
       }},
  };
  enum class Kind { kFifo, kDevice, kZeroLink };
  for (const Place& place : places) {
    for (Kind kind : {Kind::kFifo, Kind::kDevice, Kind::kZeroLink}) {
      SCOPED_TRACE(fmt::format("{} as {}", place.name,
                               kind == Kind::kFifo     ? "a FIFO"
                               : kind == Kind::kDevice ? "a device"
                                                       : "a link to /dev/zero"));
      testsupport::TempDir dir{"vrel-special"};
      std::string path = place.prepare(dir.path());
      if (kind == Kind::kFifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else if (kind == Kind::kDevice) {
        // Only a privileged user can make a device node; others meet one through the link.
        if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) continue;
      } else {
        fs::create_symlink("/dev/zero", path);
      }
      auto r = place.read(dir.path());
      ASSERT_FALSE(r.has_value());
      const std::string& msg = r.error().Message();
      EXPECT_TRUE(msg.find("not a regular file") != std::string::npos ||
                  msg.find("symbolic link") != std::string::npos ||
                  r.error().Is(base::ErrLinkLeavesRoot()))
          << msg;
    }
  }
}

}  // namespace
}  // namespace workspace
