// The record of an agents setup under way: what it keeps reads back, and it speaks only for the
// agents directory its run made, never for one made by hand at the same path.
#include "workspace/agent_setup_record.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

TEST(AgentSetupRecordTest, NamesAndProgressReadBackAndGiveThePlansTheirNames) {
  testsupport::TempDir home{"record-home"};
  testsupport::ScopedEnv env("HOME", home.path());
  const std::string root = home.Join("repo/agents");
  auto none = LoadAgentsSetupRecord(root);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  AgentsSetupRecord r;
  r.command = "bootstrap";
  r.agents_root = root + "/";
  r.gitignore_captured = true;
  r.gitignore = "build/\n";
  r.roles_installed = true;
  auto plan = [](std::string resp, std::string alias, std::string worktree) {
    TeamBootstrapAgentPlan p;
    p.responsibility = std::move(resp);
    p.name = p.alias = std::move(alias);
    p.identity_scope = "local";
    p.worktree_name = std::move(worktree);
    return p;
  };
  TeamBootstrapAgentPlan coder = plan("coder", "kb-charlie", "");
  TeamBootstrapAgentPlan reviewer = plan("reviewer", "kb-dave", "reviewer");
  RecordAgentNames(r, {coder, reviewer});
  ASSERT_TRUE(SaveAgentsSetupRecord(r).has_value());

  auto back = LoadAgentsSetupRecord(root);
  ASSERT_TRUE(back.has_value() && back->has_value());
  const AgentsSetupRecord& b = **back;
  EXPECT_EQ(b.command, "bootstrap");
  EXPECT_EQ(b.agents_root, root);
  EXPECT_TRUE(b.gitignore_captured);
  EXPECT_EQ(b.gitignore, "build/\n");
  EXPECT_TRUE(b.roles_installed);
  EXPECT_FALSE(b.instructions_installed);
  EXPECT_FALSE(LoadAgentsSetupRecord(home.Join("repo/other"))->has_value());

  // A rerun's plans, named afresh by a team that now knows the first names as taken, get the
  // recorded names back; plans of other agents are refused.
  std::vector<TeamBootstrapAgentPlan> plans = {coder, reviewer};
  plans[0].alias = plans[0].name = "kb-eve";
  plans[1].worktree_name = "reviewer-2";
  ASSERT_TRUE(ApplyRecordedAgentNames(b, plans).has_value());
  EXPECT_EQ(plans[0].alias, "kb-charlie");
  EXPECT_EQ(plans[1].alias, "kb-dave");
  EXPECT_EQ(plans[1].worktree_name, "reviewer");
  std::vector<TeamBootstrapAgentPlan> other = {coder};
  auto refused = ApplyRecordedAgentNames(b, other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("team.yaml changed since"), std::string::npos);

  ASSERT_TRUE(RemoveAgentsSetupRecord(root).has_value());
  EXPECT_FALSE(LoadAgentsSetupRecord(root)->has_value());
}

TEST(AgentSetupRecordTest, SpeaksOnlyForTheDirectoryItsRunMade) {
  testsupport::TempDir home{"record-home"};
  testsupport::ScopedEnv env("HOME", home.path());
  const std::string root = home.Join("agents");
  AgentsSetupRecord r;
  r.command = "bootstrap";
  r.agents_root = root;

  // Not made yet: nothing to take up.
  EXPECT_FALSE(AgentsRootMadeByRecordedBootstrap(r));
  // Made, and killed before the record named it: only an empty directory is taken for it.
  fs::create_directories(root);
  EXPECT_TRUE(AgentsRootMadeByRecordedBootstrap(r));
  home.Write("agents/team.yaml", "name: mine\n");
  EXPECT_FALSE(AgentsRootMadeByRecordedBootstrap(r));
  fs::remove(root + "/team.yaml");

  ASSERT_TRUE(RecordAgentsRootMade(r).has_value());
  home.Write("agents/team.yaml", "name: made\n");
  EXPECT_TRUE(AgentsRootMadeByRecordedBootstrap(r));
  EXPECT_TRUE((*LoadAgentsSetupRecord(root))->root_inode != 0);
  // The same path made again by hand (the made one moved aside) is another directory.
  fs::rename(root, root + "-moved");
  fs::create_directories(root);
  EXPECT_FALSE(AgentsRootMadeByRecordedBootstrap(r));
  // A provision's record never adopts a directory.
  r.command = "provision";
  r.root_inode = 0;
  EXPECT_FALSE(AgentsRootMadeByRecordedBootstrap(r));
}

}  // namespace
}  // namespace workspace
