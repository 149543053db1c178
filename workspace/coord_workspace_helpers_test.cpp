// Workspace roles, aliases and paths.
#include "workspace/coord_workspace_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/cli_error.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

// Case and spacing are no ground for refusal: "Senior   Dev" passes although it has capitals and
// three blanks in a row, because the length and word rules apply to the normalised form.
TEST(WorkspaceRoleTest, NormaliseAndValidate) {
  EXPECT_EQ(NormalizeWorkspaceRole("  Dev Lead "), "dev lead");
  EXPECT_EQ(NormalizeWorkspaceRole("dev \t  lead"), "dev lead");
  EXPECT_EQ(NormalizeWorkspaceRole(" \n "), "");
  struct Case {
    std::string role;
    bool valid;
  };
  // The two long roles sit on either side of the limit: 50 bytes pass and 51 fail. "one two three"
  // has legal characters and fails on its word count alone.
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

TEST(WorkspaceRoleTest, ChooserPicksWhenNothingWasRequested) {
  const std::vector<std::string> roles{"Developer", "Reviewer"};
  int asked = 0;
  RoleChooser pick_second = [&](const std::vector<std::string>& offered) {
    ++asked;
    return base::Result<std::string>(offered[1]);
  };
  // The request differs from the team's name in case and blanks, yet the result is the team's
  // spelling. Interactive is true here, so the zero count below proves that a request wins over
  // the chooser.
  EXPECT_EQ(SelectRoleFromAvailableRoles(" reviewer ", roles, true, pick_second).value(),
            "Reviewer");
  EXPECT_EQ(asked, 0) << "a requested role is not asked for";
  EXPECT_EQ(SelectRoleFromAvailableRoles("", roles, true, pick_second).value(), "Reviewer");
  EXPECT_EQ(asked, 1);
  // A chooser that fails must fail the selection; falling back to one of the offered roles would
  // seat the agent in a role nobody picked.
  RoleChooser refuse = [](const std::vector<std::string>&) {
    return base::Result<std::string>(base::Fail("EOF"));
  };
  EXPECT_FALSE(SelectRoleFromAvailableRoles("", roles, true, refuse));
}

TEST(WorkspaceAliasTest, Validity) {
  struct Case {
    std::string alias;
    bool valid;
  };
  // The limit of 64 is one leading letter or digit plus 63 more characters. Blanks around the
  // alias are dropped before the check, while a blank inside it is refused.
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
  // HOME ends in a slash here and must still match "/home/u". "/home/user2/x" begins with the same
  // text but is not below that folder, so the comparison has to stop at a path separator.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {" /home/u ", "~"},
                                         {"/home/u/work/../repo/", "~/repo"},
                                         {"/home/user2/x", "/home/user2/x"},
                                         {"/srv//x/", "/srv/x"}}) {
    EXPECT_EQ(AbbreviateUserHome(c.path), c.want) << c.path;
  }
  // With an empty HOME nothing is abbreviated, but the path is still trimmed.
  testsupport::ScopedEnv no_home("HOME", "");
  EXPECT_EQ(AbbreviateUserHome(" /home/u/x "), "/home/u/x");
}

}  // namespace
}  // namespace workspace
