// YAML files that alias a node from inside itself (a template in the repository, the pin store
// of known agents) are refused with a clear error instead of crashing the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "tests/e2e/session.h"

namespace vrel_yaml_alias_e2e {
namespace {

class YAMLAliasE2ETest : public e2e::TwoAgentSession {};

TEST_F(YAMLAliasE2ETest, SelfAliasInTeamTemplateIsRefused) {
  std::string repo = dir("repo");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"init", "-q"}, {"commit", "-q", "--allow-empty", "-m", "init"}}) {
    args.insert(args.begin(),
                {"git", "-C", repo, "-c", "user.email=t@example.test", "-c", "user.name=t"});
    base::ProcessOptions o;
    o.args = args;
    o.capture_stderr = true;
    auto r = base::RunProcess(base::Context::Background(), o);
    ASSERT_TRUE(r.has_value() && r->status == 0);
  }
  work_.Write("repo/agents/team.yaml",
              "name: Demo\nroles:\n  dev:\n    file: roles/dev.md\n"
              "agents:\n  coder:\n    role_name: dev\nnotes: &n [*n]\n");
  auto r = run(repo, {"agents", "add", "qa", "--role", "dev", "--layout-only"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "parse team.yaml: yaml: line 8: alias refers to the node that contains it\n");
}

// A pin store that cannot be read (an alias of its own node, a torn write) stops the command
// with an error naming the file, which is left as it was: its pins are never dropped.
TEST_F(YAMLAliasE2ETest, UnreadablePinStoreIsAnErrorAndKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"pins: &p {x: *p}\n", "yaml: line 1: alias refers to the node that contains it"},
      {"pins:\n    did:key:z6Mkx:\n        address: \"local/al", "yaml: "},
  };
  std::string path = home_.path() + "/.config/vrel/known_agents.yaml";
  for (const auto& [text, cause] : cases) {
    home_.Write(".config/vrel/known_agents.yaml", text);
    auto r = bob({"mail", "inbox"});
    EXPECT_EQ(r.code, 1) << text << r.out << r.err;
    EXPECT_NE(r.err.find("read " + path + ": " + cause), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
    EXPECT_EQ(e2e::FileText(path), text);
  }
}

}  // namespace
}  // namespace vrel_yaml_alias_e2e
