// `vrel workspace status|delete|migrate-multi-team` and `vrel reset` end to end on vrel-stack:
// the team view, the clean-up of workspaces whose directory is gone, deletion by alias and id,
// removal of the local binding, and the move from the one-team layout.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_workspace_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Runs the `vrel` workspace and reset commands in the agents' own directories and checks exit
// codes, output, JSON and the files left under .vrel. The fixtures rest on e2e::TwoAgentSession,
// whose alice and bob share a team; tests bind further agents where a directory has to vanish or
// change. What one agent is shown comes from earlier runs as another, so the order of runs within
// a test matters. The migration tests start from a hand-written one-team directory that carries
// alice's real certificate, and the last fixture uses global identities, which the commands treat
// differently.
class VrelWorkspaceE2ETest : public e2e::TwoAgentSession {
 protected:
  // Reads the team from alice's own files, so expected strings follow whatever team the session
  // made. A failed load marks the test failed and yields "" instead of dereferencing an empty
  // result.
  std::string teamID() {
    auto state = vrelconfig::LoadTeamState(alice_);
    EXPECT_TRUE(state.has_value());
    return state ? state->active_team : "";
  }
};

TEST_F(VrelWorkspaceE2ETest, StatusShowsSelfTeamClaimsAndLocks) {
  ok(bob_, {"task", "create", "--title", "One"});
  ok(bob_, {"task", "update", "default-1", "--status", "in_progress"});
  // Acquired out of order on purpose: the a, b, c expected below can then come only from sorting
  // by key, not from the order of acquisition.
  for (const char* key : {"d", "a", "c", "b"}) ok(bob_, {"lock", "acquire", "--resource-key", key});
  ok(alice_, {"lock", "acquire", "--resource-key", "mine"});
  ok(alice_, {"role-name", "set", "dev"});

  std::string text = ok(alice_, {"workspace", "status"});
  // The exact match stops at the hostname, which depends on the machine, and the next check
  // resumes at the path.
  EXPECT_TRUE(text.starts_with("## Self\n- Team: " + teamID() +
                               "\n- Alias: alice\n- Context: repo_worktree\n- Role: dev\n- "
                               "Status: active\n- Hostname: "))
      << text;
  // Cut off at the TTL because the time left varies from run to run.
  EXPECT_NE(
      text.find("\n- Path: " + alice_ + "\n- Focus: none\n- Claims: none\n- Locks: mine (TTL: "),
      std::string::npos)
      << text;
  // bob's row follows the heading directly, so alice, already shown under Self, is not listed
  // first in the team.
  EXPECT_NE(text.find("\n- Memberships: " + teamID() +
                      " (dev) [active]\n\n## Team\nbob \u2014 active, seen "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  Claims: default-1 \"One\" ("), std::string::npos) << text;
  // A team row lists three locks, in key order, and counts the rest.
  size_t locks = text.find("\n  Locks: a (TTL: ");
  ASSERT_NE(locks, std::string::npos) << text;
  // `locks` points at the newline before the row, so the search for its end starts one character
  // later; otherwise the row would come out empty. With four locks held it ends in "), ...1 more".
  std::string row = text.substr(locks, text.find('\n', locks + 1) - locks);
  EXPECT_NE(row.find("), b (TTL: "), std::string::npos) << row;
  EXPECT_NE(row.find("), c (TTL: "), std::string::npos) << row;
  EXPECT_TRUE(row.ends_with("), ...1 more")) << row;
  EXPECT_TRUE(text.ends_with("\n\nEscalations pending: 0\n")) << text;

  // A limit of 0 does not mean an empty list: bob's row is still expected, and all four of its
  // locks, where the text form prints three.
  json status = okJSON(alice_, {"workspace", "status", "--all", "--limit", "0"});
  EXPECT_EQ(status["selected_team"], teamID());
  EXPECT_EQ(status["workspace"]["alias"], "alice");
  EXPECT_EQ(status["workspace"]["role"], "dev");
  EXPECT_EQ(status["context_kind"], "repo_worktree");
  ASSERT_EQ(status["locks"].size(), 1u);
  EXPECT_EQ(status["locks"][0]["resource_key"], "mine");
  ASSERT_EQ(status["team"].size(), 1u);
  // team_locks is keyed by workspace id, so the id has to be taken from the team row first.
  std::string bob_id = status["team"][0]["workspace_id"];
  ASSERT_EQ(status["team_locks"][bob_id].size(), 4u);
  EXPECT_EQ(status["team_locks"][bob_id][0]["resource_key"], "a");
  // Comparing the whole array makes an additional membership or an unexpected field fail too. The
  // workspace id is copied from the same answer because it differs per run.
  EXPECT_EQ(
      status["memberships"],
      json::parse(R"([{"team_id":")" + teamID() + R"(","alias":"alice","role_name":"dev",)" +
                  R"("workspace_id":")" + status["workspace"]["workspace_id"].get<std::string>() +
                  R"(","active":true}])"));
  EXPECT_EQ(status["escalations_pending"], 0);
  EXPECT_EQ(status["conflict_count"], 0);

  // From bob's side the current workspace shows every one of its locks.
  std::string bobs = ok(bob_, {"workspace", "status"});
  EXPECT_NE(bobs.find("- Claims: default-1 \"One\" ("), std::string::npos) << bobs;
  // Four locks exceed the three a team row prints, so a shortened list would show up here as "...1
  // more".
  EXPECT_EQ(bobs.find("more"), std::string::npos) << bobs;
}

// A path missing on a host of the same name may be a moved directory or another container:
// status only reports the candidate, and deleting stays with `workspace delete`.
TEST_F(VrelWorkspaceE2ETest, StatusReportsGoneEphemeralWorkspaceAndDeletesNothing) {
  std::string carol = bind("carol");
  // Only the directory goes; the workspace record stays with the service, and that mismatch is
  // what status has to notice.
  fs::remove_all(carol);
  // The report is expected on stderr, which keeps stdout parseable as JSON even when there is
  // something to report.
  auto first = alice({"workspace", "status", "--json"});
  ASSERT_EQ(first.code, 0) << first.err;
  json team = json::parse(first.out)["team"];
  ASSERT_EQ(team.size(), 2u);
  std::string carol_id;
  // Looked up by alias so that the test does not depend on the order of the rows.
  for (const auto& w : team) {
    if (w["alias"] == "carol") carol_id = w["workspace_id"];
  }
  ASSERT_FALSE(carol_id.empty());
  const std::string report = "Gone workspace checks:\n  carol (" + carol +
                             ") \u2014 gone_ephemeral_cleanup_candidate, left workspace record "
                             "intact: run `vrel workspace delete " +
                             carol_id + "` to remove it\n";
  // Full equality also rules out a report about bob, whose directory still exists.
  EXPECT_EQ(first.err, report);

  // Had the first run removed the record, this one would have nothing to report.
  auto second = alice({"workspace", "status"});
  EXPECT_EQ(second.err, report) << "the record is still there";
  EXPECT_NE(second.out.find("carol"), std::string::npos) << second.out;

  // Deletion by id works although the directory is gone, and once the record is removed the report
  // stops.
  ok(alice_, {"workspace", "delete", carol_id});
  auto third = alice({"workspace", "status"});
  EXPECT_EQ(third.err, "");
  EXPECT_EQ(third.out.find("carol"), std::string::npos) << third.out;
}

TEST_F(VrelWorkspaceE2ETest, StatusWithoutOtherWorkspaces) {
  ok(bob_, {"workspace", "delete", "bob"});
  std::string text = ok(alice_, {"workspace", "status"});
  EXPECT_NE(text.find("\n## Team\nNo other workspaces.\n\nEscalations pending: 0\n"),
            std::string::npos)
      << text;
  // With nobody else in the team the JSON leaves the key out rather than giving an empty array, so
  // a reader has to test for it.
  EXPECT_FALSE(okJSON(alice_, {"workspace", "status"}).contains("team"));
}

// Shaped like a workspace id, so the command answers with the error for ids and not the one for
// aliases.
constexpr char kUnknownID[] = "00000000-0000-4000-8000-000000000000";

TEST_F(VrelWorkspaceE2ETest, DeleteByAliasAndByID) {
  std::string carol = bind("carol");
  // The id is read while carol is still listed; the deletion, its repetition and the other user's
  // attempt below all need it.
  json status = okJSON(alice_, {"workspace", "status"});
  std::string carol_id;
  for (const auto& w : status["team"]) {
    if (w["alias"] == "carol") carol_id = w["workspace_id"];
  }
  ASSERT_FALSE(carol_id.empty());

  // The alias matches despite the spaces and capitals, and the answer gives it in its stored form,
  // bob.
  std::string deleted = ok(alice_, {"workspace", "delete", " BOB "});
  EXPECT_TRUE(deleted.starts_with("Deleted workspace bob (")) << deleted;
  // Only the record goes: the stack deletes no identity, and the output says so.
  EXPECT_NE(deleted.find(")\nDeleted local identity: false\nDeleted at: "), std::string::npos)
      << deleted;
  json by_id = okJSON(alice_, {"workspace", "delete", carol_id});
  EXPECT_EQ(by_id["workspace_id"], carol_id);
  EXPECT_EQ(by_id["alias"], "carol");
  EXPECT_EQ(by_id["identity_deleted"], false);
  EXPECT_FALSE(by_id["deleted_at"].get<std::string>().empty());

  // Code 2 stands for an argument refused for its form, 1 for a well-formed one that matches
  // nothing. `err` leaves out the final newline, which the comparison adds.
  struct Case {
    std::string arg;
    int code;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"  ", 2, "workspace id or alias is required"},
           {"bad alias!", 2, "invalid workspace alias \"bad alias!\""},
           {"a.b", 2, "invalid workspace alias \"a.b\""},
           {"nobody", 1, "workspace alias \"nobody\" not found"},
           {kUnknownID, 1,
            "workspace " + std::string(kUnknownID) + " not found or already deleted"},
       }) {
    SCOPED_TRACE(c.arg);
    auto r = alice({"workspace", "delete", c.arg});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err + "\n");
  }

  // Deleting again what this user deleted is done: by alias or by id, it says so and repeats
  // what the deletion answered.
  for (const std::string& arg : {std::string("bob"), carol_id}) {
    SCOPED_TRACE(arg);
    // The "already deleted" note goes to stderr, so the repeated answer on stdout is still plain
    // JSON.
    auto r = alice({"workspace", "delete", arg, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(") was already deleted; nothing to do.\n"), std::string::npos) << r.err;
    // Parsing without exceptions turns bad output into a non-object, which the next assertion
    // reports together with the text.
    json again = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(again.is_object()) << r.out;
    EXPECT_EQ(again["alias"], arg == carol_id ? "carol" : "bob");
    EXPECT_FALSE(again["deleted_at"].get<std::string>().empty());
  }
  // Another user's earlier deletion is not this user's to vouch for.
  auto other = run(alice_, {"workspace", "delete", carol_id},
                   {{"HOME", dir("other-home")}, {"TELVO_URL", stack_->ServiceURL()}});
  // The directory and id are those of the successful repeat; the different HOME is what makes this
  // another user.
  EXPECT_NE(other.code, 0);
  EXPECT_NE(other.err.find("not found or already deleted"), std::string::npos) << other.err;
}

TEST_F(VrelWorkspaceE2ETest, ResetRemovesOnlyTheBinding) {
  std::string carol = bind("carol");
  auto r = run(carol, {"reset", "--json"});
  EXPECT_EQ(r.code, 0);
  // Even with --json the messages go to stderr and stdout stays empty.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Removed " + carol + "/.vrel/context\nRemoved " + carol + "/.vrel/workspace.yaml\n");
  EXPECT_TRUE(fs::exists(carol + "/.vrel/signing.key")) << "keys stay";
  EXPECT_TRUE(fs::exists(carol + "/.vrel/teams.yaml"));
  // The directory still holds .vrel with its key and teams.yaml, yet without the two binding files
  // it counts as unbound, and that is no error.
  auto again = run(carol, {"reset"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err, "No local .vrel binding found in current directory.\n");

  // A folder left empty goes too.
  std::string bare = dir("bare");
  // An empty context and a workspace.yaml without any real setting are enough: reset does not need
  // valid contents to remove them.
  work_.Write("bare/.vrel/context", "");
  work_.Write("bare/.vrel/workspace.yaml", "x: 1\n");
  EXPECT_EQ(run(bare, {"reset"}).code, 0);
  // These two files were all the folder held; carol's folder survived because its key and
  // teams.yaml remained.
  EXPECT_FALSE(fs::exists(bare + "/.vrel"));
}

// The one-team layout of an earlier release, made from alice's own certificate.
class VrelMigrateE2ETest : public VrelWorkspaceE2ETest {
 protected:
  void SetUp() override {
    // Has to come first: the team and the certificate are read from the directory it sets up for
    // alice.
    VrelWorkspaceE2ETest::SetUp();
    team_ = teamID();
    legacy_ = dir("legacy");
    // The loop keeps the last entry it meets, which is unambiguous as alice belongs to one team
    // only.
    for (const auto& e : fs::directory_iterator(alice_ + "/.vrel/team-certs")) cert_ = e.path();
    ASSERT_FALSE(cert_.empty());
    cert_json_ =
        json::parse(work_.Read("alice/.vrel/team-certs/" + fs::path(cert_).filename().string()));
    // Last, because it writes out team_ and cert_json_.
    writeLegacy();
  }

  // Lays out the old shape: one flat workspace.yaml and the certificate as team-cert.pem, with
  // neither teams.yaml nor team-certs, which the migration has to create. Tests call for it
  // through SetUp and then alter single files.
  void writeLegacy() {
    work_.Write("legacy/.vrel/workspace.yaml",
                "telvo_url: " + stack_->ServiceURL() + "\nteam_id: " + team_ +
                    "\nworkspace_id: ws-1\nalias: alice\nrole_name: dev\nhuman_name: Ann\n"
                    "updated_at: 2024-01-02T03:04:05Z\n");
    work_.Write("legacy/.vrel/team-cert.pem", cert_json_.dump(2) + "\n");
  }

  std::string team_, legacy_, cert_;
  json cert_json_;
};

TEST_F(VrelMigrateE2ETest, MigratesOnceAndReportsAfterwards) {
  std::string out = ok(legacy_, {"workspace", "migrate-multi-team"});
  // The migrated certificate is expected under the same file name as in alice's own directory.
  std::string cert_path = "team-certs/" + fs::path(cert_).filename().string();
  EXPECT_EQ(out, "Workspace migrated to the canonical multi-team shape.\nActive team: " + team_ +
                     "\nCertificate: " + cert_path + "\nWorkspace:   " + legacy_ +
                     "/.vrel/workspace.yaml\n");
  EXPECT_FALSE(fs::exists(legacy_ + "/.vrel/team-cert.pem"));
  EXPECT_TRUE(fs::exists(legacy_ + "/.vrel/" + cert_path));

  auto ws = vrelconfig::LoadWorktreeWorkspaceFrom(legacy_ + "/.vrel/workspace.yaml");
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  std::string issued = cert_json_["issued_at"];
  // The old timestamp is carried over, not replaced by the time of the migration.
  EXPECT_EQ(ws->updated_at, "2024-01-02T03:04:05Z");
  EXPECT_EQ(ws->human_name, "Ann");
  ASSERT_EQ(ws->memberships.size(), 1u);
  // The flat fields become a single membership; its last value, the joining time, comes from the
  // certificate's issued_at and not from updated_at.
  EXPECT_EQ(ws->memberships[0],
            (vrelconfig::WorktreeMembership{team_, "alice", "dev", "ws-1", cert_path, issued}));
  auto state = vrelconfig::LoadTeamState(legacy_);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->active_team, team_);
  ASSERT_EQ(state->memberships.size(), 1u);
  EXPECT_EQ(state->memberships[0].joined_at, issued);

  // A repeat on a finished directory only describes it; legacy_cert_moved is false as no old
  // certificate was left to move.
  EXPECT_EQ(okJSON(legacy_, {"workspace", "migrate-multi-team"}),
            json({{"status", "already_multi_team"},
                  {"active_team", team_},
                  {"cert_path", cert_path},
                  {"workspace_path", legacy_ + "/.vrel/workspace.yaml"},
                  {"legacy_cert_moved", false}}));
}

TEST_F(VrelMigrateE2ETest, RunAgainFinishesAnInterruptedMigration) {
  // Stopped after teams.yaml was written: workspace.yaml still has the old shape.
  work_.Write("legacy/.vrel/teams.yaml", "active_team: stale:example.org\n");
  // An existing teams.yaml does not count as done: the old workspace.yaml still triggers the
  // migration, and the stale active team gives way to the real one.
  json first = okJSON(legacy_, {"workspace", "migrate-multi-team"});
  EXPECT_EQ(first["status"], "migrated");
  EXPECT_EQ(first["legacy_cert_moved"], true);
  EXPECT_EQ(vrelconfig::LoadTeamState(legacy_)->active_team, team_);

  // Stopped before the old certificate was removed.
  work_.Write("legacy/.vrel/team-cert.pem", cert_json_.dump(2) + "\n");
  // Here workspace.yaml already has the new shape, so the leftover team-cert.pem alone makes this
  // run report "migrated"; the run after it finds nothing left to do.
  json second = okJSON(legacy_, {"workspace", "migrate-multi-team"});
  EXPECT_EQ(second["status"], "migrated");
  EXPECT_EQ(second["active_team"], team_);
  EXPECT_EQ(second["legacy_cert_moved"], true);
  EXPECT_FALSE(fs::exists(legacy_ + "/.vrel/team-cert.pem"));
  EXPECT_EQ(okJSON(legacy_, {"workspace", "migrate-multi-team"})["status"], "already_multi_team");
}

TEST_F(VrelMigrateE2ETest, RefusalsChangeNothing) {
  // Only the team id changes, so the refusal comes from its disagreement with workspace.yaml.
  json other = cert_json_;
  other["team_id"] = "other:example.org";
  work_.Write("legacy/.vrel/team-cert.pem", other.dump());
  auto mismatch = run(legacy_, {"workspace", "migrate-multi-team"});
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_EQ(mismatch.err,
            "legacy team certificate team_id \"other:example.org\" does not match "
            "workspace.yaml team_id \"" +
                team_ + "\"\n");
  // Neither the state file nor the certificate folder is left behind, so the directory can still
  // be migrated once the certificate is right.
  EXPECT_FALSE(fs::exists(legacy_ + "/.vrel/teams.yaml"));
  EXPECT_FALSE(fs::exists(legacy_ + "/.vrel/team-certs"));

  fs::remove(legacy_ + "/.vrel/team-cert.pem");
  auto missing = run(legacy_, {"workspace", "migrate-multi-team"});
  EXPECT_EQ(missing.code, 1);
  // Only the start is fixed; the cause that follows the path is left open.
  EXPECT_TRUE(
      missing.err.starts_with("load legacy team certificate " + legacy_ + "/.vrel/team-cert.pem: "))
      << missing.err;
  EXPECT_NE(work_.Read("legacy/.vrel/workspace.yaml").find("team_id: "), std::string::npos);

  auto unbound = run(dir("unbound"), {"workspace", "migrate-multi-team"});
  // A directory without a binding gives 2, unlike the 1 for a certificate that is missing or does
  // not match.
  EXPECT_EQ(unbound.code, 2);
  EXPECT_EQ(unbound.err, "current worktree is missing .vrel/workspace.yaml\n");
}

// Agents with global identities in one team of their own domain.
class VrelGlobalWorkspaceE2ETest : public e2e::TwoAgentSession {
 protected:
  // The shared domain puts the agents in one team. The DNS check is skipped because the test
  // publishes no record for example.org.
  std::string globalAgent(const std::string& name) {
    return bindGlobal("example.org", name, {"--do-not-touch-agents-md"},
                      {{"VRELID_SKIP_DNS_VERIFY", "1"}});
  }
};

TEST_F(VrelGlobalWorkspaceE2ETest, GonePersistentWorkspaceIsOnlyReported) {
  std::string keeper = globalAgent("keeper");
  std::string gone = globalAgent("gone");
  fs::remove_all(gone);
  const std::string report = "Gone workspace checks:\n  gone (" + gone +
                             ") \u2014 gone_persistent_path_only, left workspace record intact: "
                             "global identity path unavailable; no cleanup attempted\n";
  // The second round would lose its report if the first had deleted the record.
  for (int i = 0; i < 2; ++i) {
    auto r = run(keeper, {"workspace", "status"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, report) << "reported every time, deleted never";
  }
  // Unlike carol's workspace above, this one cannot be deleted by an explicit request either: a
  // global identity has to leave its team instead.
  auto refused = run(keeper, {"workspace", "delete", "gone"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "workspace not deleted: persistent_identity_not_cleanup_eligible: remove the identity "
            "from its team instead of deleting the workspace\n");
}

}  // namespace
}  // namespace vrel_workspace_e2e
