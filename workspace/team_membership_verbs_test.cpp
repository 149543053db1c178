#include "workspace/team_membership_verbs.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"

namespace workspace {
namespace {

// Three teams joined in one directory: a and c connected here (workspace.yaml lists them), b
// joined with `id team add` only. Every certificate is on disk.
class MembershipVerbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vrelconfig::TeamState state;
    state.active_team = "a:x.test";
    for (const char* team : {"a", "b", "c"}) {
      std::string id = std::string(team) + ":x.test";
      std::string cert = std::string("team-certs/") + team + "__x.test.pem";
      state.memberships.push_back({id, "amy", cert, "2026-01-01T00:00:00Z", "", ""});
      dir_.Write(".vrel/" + cert, "certificate");
    }
    ASSERT_TRUE(vrelconfig::SaveTeamState(dir_.path(), state).has_value());
    vrelconfig::WorktreeWorkspace ws;
    ws.telvo_url = "http://127.0.0.1:9";
    for (const char* team : {"a", "c"}) {
      ws.memberships.push_back({std::string(team) + ":x.test", "amy", "", std::string("ws-") + team,
                                std::string("team-certs/") + team + "__x.test.pem",
                                "2026-01-01T00:00:00Z"});
    }
    ASSERT_TRUE(vrelconfig::SaveWorktreeWorkspaceTo(vrelconfig::WorkspaceFile(dir_.path()), &ws)
                    .has_value());
  }
  std::string active() { return vrelconfig::LoadTeamState(dir_.path()).value().active_team; }

  testsupport::TempDir dir_{"membership-verbs"};
};

// Leaving the active team makes a connected one active, not merely the first one left.
TEST_F(MembershipVerbsTest, LeavingTheActiveTeamPrefersAConnectedOne) {
  auto left = LeaveTeam(dir_.path(), "A:x.test");
  ASSERT_TRUE(left.has_value()) << left.error().Message();
  EXPECT_EQ(left->active_team, "c:x.test");
  EXPECT_EQ(left->warning, "");
  EXPECT_EQ(active(), "c:x.test");
  EXPECT_FALSE(dir_.Exists(".vrel/team-certs/a__x.test.pem"));

  // With c gone too, b is all there is: chosen, with the command that connects it.
  left = LeaveTeam(dir_.path(), "c:x.test");
  ASSERT_TRUE(left.has_value()) << left.error().Message();
  EXPECT_EQ(left->active_team, "b:x.test");
  EXPECT_EQ(left->warning,
            "team \"b:x.test\" is not connected in this directory yet; run `vrel init` here to "
            "connect it");
}

TEST_F(MembershipVerbsTest, SwitchWarnsWhenTheTeamCannotBeUsedHereYet) {
  struct Case {
    std::string team;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"c:x.test", ""},
      {"b:x.test",
       "team \"b:x.test\" is not connected in this directory yet; run `vrel init` here to connect "
       "it"},
  };
  for (const auto& tc : cases) {
    auto r = SwitchActiveTeam(dir_.path(), tc.team);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, "switched") << tc.team;
    EXPECT_EQ(r->warning, tc.warning) << tc.team;
  }
  // A connected team whose certificate is gone cannot be used either.
  std::filesystem::remove(dir_.Join(".vrel/team-certs/c__x.test.pem"));
  auto r = SwitchActiveTeam(dir_.path(), "c:x.test");
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->warning, "");
}

}  // namespace
}  // namespace workspace
