// team.yaml edited in its text: an added agent or role is appended to its section and a removed
// agent taken out, with the user's comments, tags, quoting and order kept byte for byte; what
// cannot be kept is refused by name.
#include "workspace/agent_team_yaml_edit.h"

#include <gtest/gtest.h>

#include <functional>

namespace workspace {
namespace {

// Comments everywhere, a tagged value, quoted keys and values, four-space indentation of the
// agents and a top-level key after them.
constexpr const char* kUserYAML =
    "# The team of the docs site.\n"
    "name: 'Docs team'   # shown on the dashboard\n"
    "roles:\n"
    "  dev:             # writes the code\n"
    "    file: roles/dev.md\n"
    "    blob: !!binary aGVsbG8=\n"
    "agents:\n"
    "    # the first agent\n"
    "    \"coder\":\n"
    "        role_name: dev\n"
    "        default_alias: cody\n"
    "\n"
    "    writer:\n"
    "        role_name: dev   # for now\n"
    "        notes: !custom {a: 1}\n"
    "# kept at the end\n"
    "flavour: x\n";

TeamBootstrapSpec parsed(std::string_view text) {
  auto s = ParseTeamBootstrapSpec(text);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s.value_or(TeamBootstrapSpec{});
}

TEST(TeamYAMLEditTest, AddingAndRemovingChangesOnlyTheirEntries) {
  // Added: an agent and its role, each appended where its section ends.
  TeamBootstrapSpec want = parsed(kUserYAML);
  want.roles["ops"] = {.title = "", .file = "roles/ops.md", .extra = {}};
  want.agents["ops"] = {.role_name = "ops",
                        .default_name = "Ops",
                        .default_alias = "ops1",
                        .identity_scope = "",
                        .work = "",
                        .home_template = "",
                        .extra = {}};
  auto added = EditTeamYAMLText(kUserYAML, want);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(*added,
            "# The team of the docs site.\n"
            "name: 'Docs team'   # shown on the dashboard\n"
            "roles:\n"
            "  dev:             # writes the code\n"
            "    file: roles/dev.md\n"
            "    blob: !!binary aGVsbG8=\n"
            "  ops:\n"
            "    title: \"\"\n"
            "    file: roles/ops.md\n"
            "agents:\n"
            "    # the first agent\n"
            "    \"coder\":\n"
            "        role_name: dev\n"
            "        default_alias: cody\n"
            "\n"
            "    writer:\n"
            "        role_name: dev   # for now\n"
            "        notes: !custom {a: 1}\n"
            "    ops:\n"
            "      role_name: ops\n"
            "# kept at the end\n"
            "flavour: x\n");
  auto back = ParseTeamBootstrapSpec(*added);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->agents.at("ops").role_name, "ops");

  // Removed: the first agent with its lines, the comment above it staying; then the last.
  for (const char* gone : {"coder", "writer"}) {
    SCOPED_TRACE(gone);
    TeamBootstrapSpec less = parsed(kUserYAML);
    less.agents.erase(gone);
    auto removed = EditTeamYAMLText(kUserYAML, less);
    ASSERT_TRUE(removed.has_value()) << removed.error().Message();
    std::string expected = kUserYAML;
    std::string block =
        std::string(gone) == "coder"
            ? "    \"coder\":\n        role_name: dev\n        default_alias: cody\n"
            : "    writer:\n        role_name: dev   # for now\n"
              "        notes: !custom {a: 1}\n";
    expected.erase(expected.find(block), block.size());
    EXPECT_EQ(*removed, expected);
  }

  // Nothing to change: the same text.
  auto same = EditTeamYAMLText(kUserYAML, parsed(kUserYAML));
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  EXPECT_EQ(*same, kUserYAML);
}

TEST(TeamYAMLEditTest, WhatCannotBeKeptIsRefusedByName) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(TeamBootstrapSpec&)> change;
    const char* says;
  } cases[] = {
      {"a kept agent's field", kUserYAML,
       [](TeamBootstrapSpec& s) { s.agents["writer"].work = "git_worktree"; },
       "agent writer would change"},
      {"the team's name", kUserYAML, [](TeamBootstrapSpec& s) { s.name = "Other"; },
       "beyond its agents and roles"},
      {"agents in flow style", "name: T\nagents: {a: {role_name: dev}}\n",
       [](TeamBootstrapSpec& s) { s.agents["b"].role_name = "dev"; },
       "agents section is written on one line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TeamBootstrapSpec want = parsed(c.text);
    c.change(want);
    auto r = EditTeamYAMLText(c.text, want);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(c.says), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find("the file was left unchanged"), std::string::npos);
  }
}

}  // namespace
}  // namespace workspace
