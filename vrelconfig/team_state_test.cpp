/*
 * Tests the membership rules of TeamState, the checks and text form of teams.yaml, and the
 * migration from a legacy workspace.yaml. File-based tests put YAML in a TempDir and load it
 * through LoadTeamState or LoadWorkspaceAndTeamState, so ownership check, cache, decoder and
 * validation run together. Some rewrite the same path between loads and thus also need a later
 * load to see the new content. Messages and saved YAML are compared in full, so a change in
 * wording, key order or indentation fails here.
 */
#include "vrelconfig/team_state.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "vrelconfig/fs_util.h"

namespace vrelconfig {
namespace {

using testsupport::TempDir;

// Fills in cert_path because validation requires it. Several members may share the same path,
// since only team ids have to be unique. The id is passed on untrimmed, so tests can hand in
// padded ones.
TeamMembership member(std::string id, std::string alias = "") {
  return TeamMembership{.team_id = std::move(id),
                        .alias = std::move(alias),
                        .cert_path = "team-certs/x.pem",
                        .joined_at = "",
                        .registry_url = "",
                        .telvo_url = ""};
}

TEST(TeamStateTest, AddMembershipReplacesIgnoringCaseAndKeepsActive) {
  TeamState s;
  // The padding is trimmed on insertion, and as no team was active, the first one added becomes
  // active.
  s.AddMembership(member(" Backend:ex.test ", "one"));
  EXPECT_EQ(s.active_team, "Backend:ex.test");
  s.AddMembership(member("frontend:ex.test"));
  EXPECT_EQ(s.active_team, "Backend:ex.test");
  // Differs from the first entry only in case, so it takes over slot 0 instead of becoming a third
  // entry.
  s.AddMembership(member("backend:ex.test", "two"));
  ASSERT_EQ(s.memberships.size(), 2u);
  EXPECT_EQ(s.memberships[0].team_id, "backend:ex.test");
  EXPECT_EQ(s.memberships[0].alias, "two");
  // Only the membership took the new spelling. The active team keeps its capital B and still
  // matches, as lookups ignore case.
  EXPECT_EQ(s.active_team, "Backend:ex.test");
  // A blank id is dropped without an error.
  s.AddMembership(member("  "));
  EXPECT_EQ(s.memberships.size(), 2u);
}

TEST(TeamStateTest, RemoveMembershipRepointsActive) {
  TeamState s;
  for (const char* id : {"a:ex.test", "b:ex.test", "c:ex.test"}) s.AddMembership(member(id));
  // Set by hand, because adding left the first team, a:ex.test, active.
  s.active_team = "b:ex.test";
  // The upper-case id must match both the membership and the active team; a:ex.test, now first in
  // the list, takes over.
  s.RemoveMembership("B:EX.TEST");
  EXPECT_EQ(s.active_team, "a:ex.test");
  EXPECT_EQ(s.AvailableTeamIDs(), (std::vector<std::string>{"a:ex.test", "c:ex.test"}));

  s.RemoveMembership("c:ex.test");  // not active: left alone
  EXPECT_EQ(s.active_team, "a:ex.test");

  s.AddMembership(member("d:ex.test"));
  s.active_team = "gone:ex.test";  // dangling: repaired by any removal
  // d:ex.test was not active, but the dangling name is checked after the removal and replaced by
  // the first entry left, a:ex.test.
  s.RemoveMembership("d:ex.test");
  EXPECT_EQ(s.active_team, "a:ex.test");

  s.RemoveMembership("a:ex.test");
  EXPECT_TRUE(s.memberships.empty());
  EXPECT_EQ(s.active_team, "");
  TempDir dir;
  // A state whose last team was removed cannot be saved, so callers need another way to record
  // that no team is left.
  EXPECT_EQ(SaveTeamState(dir.path(), s).error().Message(),
            "teams.yaml must contain at least one membership");
}

TEST(TeamStateTest, ValidationMessages) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Each text gets past the checks that come before the one it targets. An entry with only
  // telvo_url is dropped as empty, which gives "at least one membership", while one with only an
  // alias is kept and so lacks a team_id. For the duplicates "A:b" and "a:b" the message quotes
  // the second spelling.
  const Case cases[] = {
      {"active_team: a:b\nmemberships:\n    - telvo_url: https://x.test\n",
       "teams.yaml must contain at least one membership"},
      {"memberships:\n    - team_id: a:b\n      cert_path: c\n",
       "teams.yaml is missing active_team"},
      {"active_team: a:b\nmemberships:\n    - alias: x\n",
       "teams.yaml membership is missing team_id"},
      {"active_team: a:b\nmemberships:\n    - team_id: a:b\n",
       "teams.yaml membership \"a:b\" is missing cert_path"},
      {"active_team: a:b\nmemberships:\n    - {team_id: A:b, cert_path: c}\n"
       "    - {team_id: a:b, cert_path: d}\n",
       "teams.yaml contains duplicate membership for \"a:b\""},
      {"active_team: x:y\nmemberships:\n    - {team_id: a:b, cert_path: c}\n",
       "teams.yaml active_team \"x:y\" is not present in memberships"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // Each round overwrites the same file, so the load must report on the new text and not on what
    // an earlier round left behind.
    dir.Write(".vrel/teams.yaml", c.text);
    auto r = LoadTeamState(dir.path());
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
}

TEST(TeamStateTest, SaveAndLoadRoundTrip) {
  TempDir dir;
  TeamState s;
  TeamMembership m = member("backend:ex.test", "alice");
  // Set on one membership only, so the expected text below shows the key both written and left
  // out.
  m.registry_url = "https://registry.ex.test";
  s.AddMembership(m);
  s.AddMembership(member("frontend:ex.test"));
  ASSERT_TRUE(SaveTeamState(dir.path(), s).has_value());
  // Fixes the key order, the four-space list indent, the omission of empty fields and the single
  // newline at the end.
  EXPECT_EQ(dir.Read(".vrel/teams.yaml"),
            "active_team: backend:ex.test\n"
            "memberships:\n"
            "    - team_id: backend:ex.test\n"
            "      alias: alice\n"
            "      cert_path: team-certs/x.pem\n"
            "      registry_url: https://registry.ex.test\n"
            "    - team_id: frontend:ex.test\n"
            "      cert_path: team-certs/x.pem\n");
  EXPECT_EQ(dir.Mode(".vrel/teams.yaml"), 0600u);
  auto back = LoadTeamState(dir.path());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Compares every field through the defaulted operator==. This works because the state was
  // already trimmed when saved; a padded one would come back different.
  EXPECT_EQ(*back, s);
  ASSERT_NE(back->ActiveMembership(), nullptr);
  EXPECT_EQ(back->ActiveMembership()->alias, "alice");
}

// An existing but empty file is a valid empty state: it neither fails validation nor starts a
// migration.
TEST(TeamStateTest, EmptyFileLoadsEmptyState) {
  TempDir dir;
  dir.Write(".vrel/teams.yaml", "");
  auto s = LoadTeamState(dir.path());
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->memberships.empty());
  // A blank active team matches no membership, so callers have to expect nullptr even after a
  // successful load.
  EXPECT_EQ(s->ActiveMembership(), nullptr);
}

// Built to exercise the migration: active_team differs in case from its membership, that
// membership is not the first, role_name has no place in teams.yaml, and joined_at is an unquoted
// timestamp.
constexpr const char* kLegacyWorkspace =
    "telvo_url: https://x.test\n"
    "active_team: Backend:ex.test\n"
    "memberships:\n"
    "    - team_id: frontend:ex.test\n"
    "      cert_path: team-certs/frontend__ex.test.pem\n"
    "      role_name: reviewer\n"
    "    - team_id: backend:ex.test\n"
    "      alias: alice\n"
    "      cert_path: team-certs/backend__ex.test.pem\n"
    "      joined_at: 2025-01-02T03:04:05Z\n";

TEST(TeamStateTest, MigratesActiveTeamFromLegacyWorkspace) {
  TempDir dir;
  dir.Write(".vrel/workspace.yaml", kLegacyWorkspace);
  // This load also writes teams.yaml, which the checks below read back.
  auto s = LoadTeamState(dir.path());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->active_team, "Backend:ex.test");
  ASSERT_EQ(s->memberships.size(), 2u);
  EXPECT_EQ(s->memberships[1].alias, "alice");
  // role_name is gone and the per-team URLs are absent because they are empty. joined_at is now
  // quoted, which keeps it a string for YAML readers that would take the plain form as a
  // timestamp.
  EXPECT_EQ(dir.Read(".vrel/teams.yaml"),
            "active_team: Backend:ex.test\n"
            "memberships:\n"
            "    - team_id: frontend:ex.test\n"
            "      cert_path: team-certs/frontend__ex.test.pem\n"
            "    - team_id: backend:ex.test\n"
            "      alias: alice\n"
            "      cert_path: team-certs/backend__ex.test.pem\n"
            "      joined_at: \"2025-01-02T03:04:05Z\"\n");
  // The workspace file itself is left as it was.
  EXPECT_EQ(dir.Read(".vrel/workspace.yaml"), kLegacyWorkspace);

  // Through the combined loader, and the active membership comes from the binding.
  auto both = LoadWorkspaceAndTeamState(dir.path());
  ASSERT_TRUE(both.has_value()) << both.error().Message();
  EXPECT_EQ(both->root, dir.path());
  // `&*` turns each optional into the plain pointer the function takes. The result points into
  // `both`, which has to outlive it.
  const WorktreeMembership* active = ActiveMembershipFor(&*both->workspace, &*both->team_state);
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->cert_path, "team-certs/backend__ex.test.pem");
}

TEST(TeamStateTest, MigrationFailures) {
  TempDir dir;
  // Nothing at all: a not-exist error for the teams file.
  auto none = LoadTeamState(dir.path());
  ASSERT_FALSE(none.has_value());
  // Callers tell "no teams yet" from a real failure by this test, so the error must count as
  // not-exist although it comes from the migration.
  EXPECT_TRUE(IsNotExist(none.error()));
  EXPECT_EQ(none.error().Message(),
            "load teams state " + dir.Join(".vrel/teams.yaml") + ": no such file or directory");

  // A workspace without active_team: the same.
  dir.Write(".vrel/workspace.yaml",
            "telvo_url: https://x.test\nmemberships:\n    - {team_id: a:b, cert_path: c}\n");
  auto blank = LoadTeamState(dir.path());
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(IsNotExist(blank.error()));
  // A migration that finds no active team must not leave a teams file behind, as later loads would
  // read that file instead of migrating.
  EXPECT_FALSE(dir.Exists(".vrel/teams.yaml"));

  // The combined loader keeps the binding it loaded.
  WorkspaceAndTeamState partial;
  // The binding loads but the team state does not, so `partial` holds the workspace and the root
  // while the result itself is an error.
  auto both = LoadWorkspaceAndTeamState(dir.path(), &partial);
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(partial.workspace.has_value());
  EXPECT_FALSE(partial.team_state.has_value());
  EXPECT_EQ(partial.root, dir.path());

  // An active team that is not a membership.
  dir.Write(".vrel/workspace.yaml",
            "telvo_url: https://x.test\nactive_team: x:y\nmemberships:\n"
            "    - {team_id: a:b, cert_path: c}\n");
  // The strict reading lets the legacy active_team key pass; the failure comes from looking up x:y
  // among the memberships.
  EXPECT_EQ(LoadTeamState(dir.path()).error().Message(),
            "workspace.yaml legacy active_team \"x:y\" is not present in memberships");

  // A workspace that fails the strict reading is reported as such.
  dir.Write(".vrel/workspace.yaml", "telvo_url: https://x.test\nserver_url: x\n");
  // The error is passed on unchanged. Turned into not-exist, it would hide a broken workspace file
  // behind "no teams yet".
  EXPECT_EQ(LoadTeamState(dir.path()).error().Message(),
            "workspace.yaml uses removed server_url. Run `vrel init` to reinitialize this "
            "worktree.");
}

TEST(TeamStateTest, ActiveMembershipForUsesTheBinding) {
  WorktreeWorkspace w;
  w.telvo_url = "https://x.test";
  w.memberships.push_back({.team_id = "a:b",
                           .alias = "from-binding",
                           .role_name = "",
                           .workspace_id = "",
                           .cert_path = "c",
                           .joined_at = ""});
  TeamState s;
  s.AddMembership(member("z:b"));
  // z:b is active in the team state but the binding knows only a:b, so there is no match and no
  // fallback to the state's own entry.
  EXPECT_EQ(ActiveMembershipFor(&w, &s), nullptr);
  s.AddMembership(member("a:b", "from-teams"));
  // Assigned directly, past the trimming in AddMembership, to show that the lookup handles padding
  // and case itself.
  s.active_team = " A:B ";
  ASSERT_NE(ActiveMembershipFor(&w, &s), nullptr);
  // Both records hold a:b, and the alias tells which one the pointer came from.
  EXPECT_EQ(ActiveMembershipFor(&w, &s)->alias, "from-binding");
  EXPECT_EQ(ActiveMembershipFor(nullptr, &s), nullptr);
  EXPECT_EQ(ActiveMembershipFor(&w, nullptr), nullptr);
}

}  // namespace
}  // namespace vrelconfig
