// Workspace roles against a team's roles, aliases and paths.
#include "cmd/vrel/coordination/workspace_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/vrel/frame/app.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vrelcli {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceRoleTest, NormaliseAndValidate) {
  EXPECT_EQ(NormalizeWorkspaceRole("  Dev Lead "), "dev lead");
  EXPECT_EQ(NormalizeWorkspaceRole("dev \t  lead"), "dev lead");
  EXPECT_EQ(NormalizeWorkspaceRole(" \n "), "");
  struct Case {
    std::string role;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{"Senior   Dev", true},
                                         {"qa_2-x", true},
                                         {"one two three", false},
                                         {std::string(50, 'a'), true},
                                         {std::string(51, 'a'), false},
                                         {"dev!", false},
                                         {"", false}}) {
    EXPECT_EQ(IsValidWorkspaceRole(c.role), c.valid) << c.role;
  }
}

TEST(WorkspaceRoleTest, SelectFromTheTeamsRoles) {
  const std::vector<std::string> roles{"Developer", "Reviewer"};
  StringWriter out;
  LineReader none("");
  EXPECT_EQ(SelectRoleFromAvailableRoles(" DEVELOPER ", roles, false, none, out).value(),
            "Developer");
  auto unknown = SelectRoleFromAvailableRoles("tester", roles, true, none, out);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "invalid role \"tester\"; available roles: Developer, Reviewer");
  EXPECT_EQ(ExitCode(unknown.error()), 2);
  auto missing = SelectRoleFromAvailableRoles("", roles, false, none, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no role specified; available roles: Developer, Reviewer");
  EXPECT_EQ(ExitCode(missing.error()), 2);
  EXPECT_EQ(out.Text(), "") << "nothing asked without a terminal";

  LineReader answers("0\n2\n");
  EXPECT_EQ(SelectRoleFromAvailableRoles("", roles, true, answers, out).value(), "Reviewer");
  EXPECT_EQ(out.Text(),
            "  1. Developer\n  2. Reviewer\nRole number: Enter a number between 1 and 2.\nRole "
            "number: ");
  LineReader ended("");
  EXPECT_FALSE(SelectRoleFromAvailableRoles("", roles, true, ended, out));
}

TEST(WorkspaceAliasTest, Validity) {
  struct Case {
    std::string alias;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{"a", true},
                                         {" bob-2_x ", true},
                                         {"_a", false},
                                         {"-a", false},
                                         {"a.b", false},
                                         {"a b", false},
                                         {std::string(64, 'a'), true},
                                         {std::string(65, 'a'), false},
                                         {"", false}}) {
    EXPECT_EQ(IsValidWorkspaceAlias(c.alias), c.valid) << c.alias;
  }
}

TEST(WorkspacePathTest, AbbreviateUserHome) {
  testsupport::ScopedEnv home("HOME", "/home/u/");
  struct Case {
    std::string path, want;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {" /home/u ", "~"},
                                         {"/home/u/work/../repo/", "~/repo"},
                                         {"/home/user2/x", "/home/user2/x"},
                                         {"/srv//x/", "/srv/x"}}) {
    EXPECT_EQ(AbbreviateUserHome(c.path), c.want) << c.path;
  }
  testsupport::ScopedEnv no_home("HOME", "");
  EXPECT_EQ(AbbreviateUserHome(" /home/u/x "), "/home/u/x");
}

}  // namespace
}  // namespace vrelcli
