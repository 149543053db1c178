// The local half of `workspace status`: which memberships are listed and in what order, and the
// context kind shown for a workspace.
#include "workspace/setup_workspace_status.h"

#include <gtest/gtest.h>

namespace workspace {
namespace {

// The teams are deliberately out of order, so a sorted result cannot come from the input order.
// The padded first entry exercises trimming, and the blank role and workspace id show that such
// memberships are still listed.
vrelconfig::WorktreeWorkspace threeMemberships() {
  vrelconfig::WorktreeWorkspace ws;
  ws.memberships = {{" web:b.example ", " al ", "dev", "w-1", "", ""},
                    {"api:a.example", "bo", "", "w-2", "", ""},
                    {"ops:c.example", "cy", "lead", "", "", ""}};
  return ws;
}

std::vector<std::string> teams(const std::vector<WorkspaceMembershipItem>& items) {
  std::vector<std::string> out;
  // A trailing "*" stands for the active flag, so one list comparison checks order and flag
  // together.
  for (const auto& i : items) out.push_back(i.team_id + (i.active ? "*" : ""));
  return out;
}

TEST(WorkspaceStatusTest, MembershipsListedForTheSelectedTeamOrAllActiveFirst) {
  vrelconfig::TeamState state;
  // Differs in case from the binding's "ops:c.example", so the first case passes only if the
  // active team is matched without regard to case.
  state.active_team = "OPS:c.example";
  struct Case {
    const char* name;
    bool has_workspace;
    bool has_state;
    const char* selected;
    bool all;
    std::vector<std::string> want;
  } cases[] = {
      {"all, active first then by team",
       true,
       true,
       "",
       true,
       {"ops:c.example*", "api:a.example", "web:b.example"}},
      {"all without team state",
       true,
       false,
       "",
       true,
       {"api:a.example", "ops:c.example", "web:b.example"}},
      {"selected team only", true, true, "web:b.example", false, {"web:b.example"}},
      {"selected team not a member", true, true, "x:d.example", false, {}},
      {"no binding", false, true, "", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<vrelconfig::WorktreeWorkspace> ws;
    // Left unset for "no binding", which must give an empty list even though all memberships are
    // asked for.
    if (c.has_workspace) ws = threeMemberships();
    std::optional<vrelconfig::TeamState> st;
    if (c.has_state) st = state;
    EXPECT_EQ(teams(MembershipItemsForWorkspaceState(ws, st, c.selected, c.all)), c.want);
  }
  // The binding holds " web:b.example " with spaces, so the lookup has to find it by its trimmed
  // id.
  auto items = MembershipItemsForWorkspaceState(threeMemberships(), state, "web:b.example", false);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].alias, "al") << "values are shown trimmed";
  EXPECT_EQ(items[0].role_name, "dev");
  EXPECT_EQ(items[0].workspace_id, "w-1");
}

// The cases follow the order of precedence. The first also passes a binding with an origin, yet
// "scratch" wins, trimmed from " scratch ". The last passes a binding that is present but blank,
// which must not count as a repository.
TEST(WorkspaceStatusTest, ContextKindFromTheRecordElseFromWhatNamesARepository) {
  vrelconfig::WorktreeWorkspace bound;
  // Only the origin is set, which shows that a binding needs no workspace path to name a
  // repository.
  bound.canonical_origin = "github.example/o/r";
  struct Case {
    const char* name;
    const char* context_kind;  // the record's
    const char* branch;        // the record's
    std::optional<vrelconfig::WorktreeWorkspace> ws;
    const char* want;
  } cases[] = {
      {"record's own kind", " scratch ", "", bound, "scratch"},
      {"binding names a repository", "", "", bound, "repo_worktree"},
      {"record names a branch", "", "main", std::nullopt, "repo_worktree"},
      {"nothing", "", "", vrelconfig::WorktreeWorkspace{}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    telvo::WorkspaceInfo w;
    w.context_kind = c.context_kind;
    w.branch = c.branch;
    EXPECT_EQ(InferWorkspaceContextKind(w, c.ws), c.want);
  }
}

}  // namespace
}  // namespace workspace
