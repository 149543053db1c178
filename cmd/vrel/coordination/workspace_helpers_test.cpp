// The role question of the workspace-seat steps on a terminal: the team's roles offered as a
// numbered list.
#include "cmd/vrel/coordination/workspace_helpers.h"

#include <gtest/gtest.h>

#include "cmd/vrel/frame/app.h"

namespace vrelcli {
namespace {

// The cases run in order on one writer, which gathers all output: the check for empty text covers
// the three calls before it, and the prompt text is compared whole only because nothing was
// written earlier.
TEST(WorkspaceRoleTest, SelectFromTheTeamsRoles) {
  const std::vector<std::string> roles{"Developer", "Reviewer"};
  StringWriter out;
  LineReader none("");
  // The request is matched without regard to case or surrounding spaces, and the result is the
  // team's own spelling.
  EXPECT_EQ(SelectRoleFromAvailableRoles(" DEVELOPER ", roles, false, none, out).value(),
            "Developer");
  // An unknown name is an error even when asking is allowed; the question is only for a missing
  // role.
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

  // The answer 0 is out of range, so the question is put again without repeating the list; 2 then
  // picks the second role.
  LineReader answers("0\n2\n");
  EXPECT_EQ(SelectRoleFromAvailableRoles("", roles, true, answers, out).value(), "Reviewer");
  EXPECT_EQ(out.Text(),
            "  1. Developer\n  2. Reviewer\nRole number: Enter a number between 1 and 2.\nRole "
            "number: ");
  // Input that ends before an answer must give an error, not another round of the question.
  LineReader ended("");
  EXPECT_FALSE(SelectRoleFromAvailableRoles("", roles, true, ended, out));
}

}  // namespace
}  // namespace vrelcli
