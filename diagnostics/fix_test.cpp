// Fixes: the safety gates, the framework's refusals and summary checks, and the three local
// repairs planned and applied against real files, including a change between plan and apply, and
// the rebuild of a lost teams.yaml.
#include "diagnostics/fix.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "diagnostics/fix_handlers.h"
#include "diagnostics/test_worktree.h"
#include "vrelconfig/team_state.h"

namespace {

using namespace diagnostics;
using diagtest::FindCheck;
using diagtest::TestWorktree;

TEST(DoctorFixGates, ProhibitedMutations) {
  struct Case {
    DoctorFixMutation m;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"rewrite_teams_metadata", "Set active_team.", std::nullopt, ".vrel/teams.yaml",
        "active_team", ""},
       ""},
      {{"rewrite", "Rotate it.", std::nullopt, ".vrel/signing.key", "", ""},
       "private_key_material"},
      {{"rewrite", "Replace the Private-Key material.", std::nullopt, "", "", ""},
       "private_key_material"},
      {{"cleanup", "Unclaim stale tasks.", std::nullopt, "", "", ""}, "coordination_cleanup"},
      {{"presence_delete", "", std::nullopt, "", "", ""}, "coordination_cleanup"},
      {{"rewrite", "Replace the address.", std::nullopt, "", "", ""}, "global_identity_lifecycle"},
      {{"archive", "", DoctorTarget{"did", "did:vrel:abc", ""}, "", "", ""},
       "global_identity_lifecycle"},
      {{"archive", "Archive old logs.", std::nullopt, "", "", ""}, ""},
      // Only what is changed is searched, not the folders the workspace lives in.
      {{"rewrite_teams_metadata", "Set active_team.",
        DoctorTarget{"local_path", "/home/u/signing-key-tool/.vrel/teams.yaml",
                     "~/signing-key-tool/.vrel/teams.yaml"},
        "/home/u/signing-key-tool/.vrel/teams.yaml", "active_team", ""},
       ""},
      {{"rewrite", "Replace the URL.", std::nullopt, "/srv/address-book/.vrel/workspace.yaml",
        "telvo_url", ""},
       ""},
      {{"rewrite", "", std::nullopt, "/srv/private_key/.vrel/signing.key", "", ""},
       "private_key_material"},
      // The source of truth is not part of the text that is searched.
      {{"rewrite", "", std::nullopt, "", "", "signing.key"}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.m.operation + " " + tc.m.description);
    EXPECT_EQ(ProhibitedDoctorFixMutation(tc.m), tc.want);
  }
}

TEST(DoctorFixGates, PlanGatesInOrder) {
  DoctorCheck check = LocalCheck("x", kStatusFail, "m");
  check.fix = SafeDoctorFixInfo("x");
  auto plan = [&] { return PlannedDoctorFixPlan(check); };
  EXPECT_EQ(ValidateDoctorFixPlan(check, plan()), "");
  DoctorFixPlan p = plan();
  p.safe = false;
  EXPECT_EQ(ValidateDoctorFixPlan(check, p), "unsafe");
  p = plan();
  p.high_impact = true;
  EXPECT_EQ(ValidateDoctorFixPlan(check, p), "high_impact");
  p = plan();
  p.authority = "team-admin";
  EXPECT_EQ(ValidateDoctorFixPlan(check, p), "authority");
  p = plan();
  p.preconditions.push_back({"y", false, nullptr});
  EXPECT_EQ(ValidateDoctorFixPlan(check, p), "precondition");
  DoctorCheck no_fix = LocalCheck("x", kStatusFail, "m");
  EXPECT_EQ(ValidateDoctorFixPlan(no_fix, plan()), "fix_not_advertised");
}

// A handler whose plan says what the test wants, for the framework's own paths.
class ScriptedHandler : public DoctorFixHandler {
 public:
  ScriptedHandler(std::string id, DoctorFixPlan plan)
      : id_(std::move(id)), plan_(std::move(plan)) {}
  std::string CheckID() const override { return id_; }
  base::Result<DoctorFixPlan> Plan(const base::Context&, const DoctorFixContext&,
                                   const DoctorCheck&) override {
    return plan_;
  }
  base::Result<DoctorFixPlan> Apply(const base::Context&, const DoctorFixContext&,
                                    DoctorFixPlan plan) override {
    ++applied;
    if (fail_apply) return base::Fail("disk full");
    return plan;
  }
  int applied = 0;
  bool fail_apply = false;

 private:
  std::string id_;
  DoctorFixPlan plan_;
};

struct FrameworkRun {
  DoctorOutput out;
};

DoctorOutput runFramework(std::vector<DoctorCheck> checks, bool dry_run, std::string target = "",
                          std::shared_ptr<DoctorFixHandler> handler = nullptr) {
  DoctorOptions o;
  o.fix = true;
  o.dry_run = dry_run;
  o.fix_target = std::move(target);
  DoctorFixRegistry fixes;
  fixes.Register(std::move(handler));
  DoctorRunner r(o, "/nonexistent", std::move(fixes));
  for (auto& c : checks) r.Add(std::move(c));
  r.RunFixFramework();
  return std::move(r.Report());
}

DoctorCheck advertising(std::string id) {
  DoctorCheck c = LocalCheck(id, kStatusFail, "m");
  c.fix = SafeDoctorFixInfo(id);
  c.target = DoctorTarget{"team", "t", ""};
  return c;
}

TEST(DoctorFixFramework, RefusalsAndSummaryChecks) {
  // Nothing advertised.
  auto out = runFramework({LocalCheck("doctor.contract.v1", kStatusInfo, "c")}, false);
  ASSERT_EQ(out.fixes.size(), 1u);
  EXPECT_EQ(out.fixes[0].plan_id, "fix:all");
  EXPECT_EQ(out.fixes[0].refusal_reason, "fix_not_advertised");
  EXPECT_EQ(out.checks.back().id, "doctor.fix.fix_not_advertised");
  EXPECT_EQ(out.checks.back().status, "blocked");
  EXPECT_EQ(AggregateDoctorStatus(out.checks), "blocked");

  // A target no check has.
  out = runFramework({LocalCheck("a", kStatusOK, "m")}, false, " nope ");
  EXPECT_EQ(out.fixes[0].check_id, "nope");
  EXPECT_EQ(out.fixes[0].refusal_reason, "target_not_found");
  EXPECT_FALSE(out.checks.back().target.has_value());

  // A target that advertises nothing keeps the check's source and authority.
  DoctorCheck svc = TelvoCheck("svc", kStatusFail, "m");
  out = runFramework({svc}, false, "svc");
  EXPECT_EQ(out.fixes[0].refusal_reason, "fix_not_advertised");
  EXPECT_EQ(out.fixes[0].source, "telvo");
  EXPECT_EQ(out.fixes[0].next_step, "This check does not advertise an available doctor fix.");

  // Advertised without a handler.
  out = runFramework({advertising("test.unregistered")}, false);
  EXPECT_EQ(out.checks.back().id, "doctor.fix.no_fix_registered");
  ASSERT_TRUE(out.fixes[0].target.has_value());
  EXPECT_EQ(out.fixes[0].target->id, "t");
}

TEST(DoctorFixFramework, GatesDryRunApplyAndFailure) {
  DoctorCheck check = advertising("test.scripted");
  DoctorFixPlan cleanup = PlannedDoctorFixPlan(check);
  cleanup.planned_mutations.push_back({"rewrite", "Unclaim stale work.", std::nullopt, "", "", ""});
  auto cleanup_handler = std::make_shared<ScriptedHandler>("test.scripted", cleanup);
  auto out = runFramework({check}, false, "", cleanup_handler);
  EXPECT_EQ(out.fixes[0].refusal_reason, "safety_refused");
  EXPECT_EQ(out.fixes[0].refusal_detail, "coordination_cleanup");
  EXPECT_EQ(out.checks.back().id, "doctor.fix.safety_refused");
  EXPECT_EQ(cleanup_handler->applied, 0);

  DoctorFixPlan noop = PlannedDoctorFixPlan(check);
  noop.status = "noop";
  auto noop_handler = std::make_shared<ScriptedHandler>("test.scripted", noop);
  out = runFramework({check}, true, "", noop_handler);
  EXPECT_EQ(out.fixes[0].status, "planned");
  EXPECT_TRUE(out.fixes[0].dry_run);
  EXPECT_EQ(out.checks.back().id, "doctor.fix.planned");
  EXPECT_EQ(noop_handler->applied, 0);
  out = runFramework({check}, false, "", noop_handler);
  EXPECT_EQ(out.checks.back().id, "doctor.fix.noop");
  EXPECT_EQ(out.checks.back().status, "ok");

  auto failing = std::make_shared<ScriptedHandler>("test.scripted", PlannedDoctorFixPlan(check));
  failing->fail_apply = true;
  out = runFramework({check, advertising("test.unregistered")}, false, "", failing);
  ASSERT_EQ(out.fixes.size(), 2u);
  EXPECT_EQ(out.fixes[0].status, "failed");
  EXPECT_EQ(out.fixes[0].refusal_reason, "apply_failed");
  EXPECT_EQ(out.fixes[1].refusal_reason, "no_fix_registered");
  // The error's own text is not reported.
  EXPECT_EQ(DoctorOutputJSON(out).dump().find("disk full"), std::string::npos);
  EXPECT_EQ(AggregateDoctorStatus(out.checks), "fail");
}

TEST(DoctorFixHandlers, SelectableActiveTeam) {
  TestWorktree w;
  w.dir.Write(".vrel/c.pem", "certificate");
  w.dir.Write(".vrel/d.pem", "certificate");
  auto membership = [](std::string team, std::string cert = "c.pem", std::string wid = "ws-1") {
    vrelconfig::WorktreeMembership m;
    m.team_id = std::move(team);
    m.cert_path = std::move(cert);
    m.workspace_id = std::move(wid);
    return m;
  };
  struct Case {
    std::vector<vrelconfig::WorktreeMembership> memberships;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{membership(" a:x.test ")}, "a:x.test"},
      {{}, "empty_memberships"},
      {{membership("a:x.test"), membership("b:x.test", "d.pem")}, "multiple_memberships"},
      {{membership("a:x.test"), membership("A:X.test")}, "duplicate_membership"},
      {{membership("a:x.test", " ")}, "malformed_membership"},
      {{membership("a:x.test", "c.pem", "bad id")}, "malformed_membership"},
      {{membership("")}, "malformed_membership"},
      // A team whose certificate is gone (left) is never the one picked.
      {{membership("a:x.test", "gone.pem")}, "no_certified_membership"},
      {{membership("a:x.test", "gone.pem"), membership("b:x.test", "d.pem")}, "b:x.test"},
  };
  for (const auto& tc : cases) {
    vrelconfig::WorktreeWorkspace ws;
    ws.memberships = tc.memberships;
    auto got = LocalSelectableActiveTeam(&ws, w.dir.path());
    std::string text = std::holds_alternative<std::string>(got)
                           ? std::get<std::string>(got)
                           : std::get<DoctorSelectableReason>(got).word;
    EXPECT_EQ(text, tc.want);
  }
  EXPECT_EQ(std::get<DoctorSelectableReason>(LocalSelectableActiveTeam(nullptr, w.dir.path())).word,
            "workspace_missing");
}

TEST(DoctorFixHandlers, ActiveTeamRepairPlansThenAppliesKeepingURLs) {
  TestWorktree w;
  w.WriteGood();
  std::string teams_before =
      "active_team: \"\"\nmemberships:\n    - team_id: backend:example.test\n      alias: alice\n"
      "      cert_path: team-certs/backend__example.test.pem\n"
      "      registry_url: http://127.0.0.1:8/registry\n      telvo_url: http://127.0.0.1:9\n";
  w.dir.Write(".vrel/teams.yaml", teams_before);

  DoctorOptions o;
  o.categories = {"local"};
  o.mode = "offline";
  o.working_dir = w.dir.path();
  o.fix = true;
  o.dry_run = true;
  DoctorOutput dry = BuildDoctorOutput(o);
  ASSERT_EQ(dry.fixes.size(), 1u) << DoctorOutputJSON(dry).dump(2);
  EXPECT_EQ(dry.fixes[0].check_id, "local.teams.active_team");
  EXPECT_EQ(dry.fixes[0].status, "planned");
  ASSERT_EQ(dry.fixes[0].preconditions.size(), 2u);
  EXPECT_EQ(dry.fixes[0].preconditions[0].detail["selected_team_id"], "backend:example.test");
  EXPECT_EQ(w.dir.Read(".vrel/teams.yaml"), teams_before);

  o.dry_run = false;
  DoctorOutput applied = BuildDoctorOutput(o);
  ASSERT_EQ(applied.fixes.size(), 1u);
  EXPECT_EQ(applied.fixes[0].status, "applied");
  auto st = vrelconfig::LoadTeamState(w.dir.path());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->active_team, "backend:example.test");
  ASSERT_EQ(st->memberships.size(), 1u);
  EXPECT_EQ(st->memberships[0].registry_url, "http://127.0.0.1:8/registry");
  EXPECT_EQ(st->memberships[0].telvo_url, "http://127.0.0.1:9");

  // Fixed now: a second run finds nothing to fix.
  DoctorOutput again = BuildDoctorOutput(o);
  EXPECT_EQ(again.fixes[0].refusal_reason, "fix_not_advertised");
}

TEST(DoctorFixHandlers, ChangeBetweenPlanAndApplyIsRefused) {
  TestWorktree w;
  w.WriteGood();
  w.dir.Write(".vrel/teams.yaml", "memberships: []\n");
  DoctorFixRegistry fixes = BuiltinDoctorFixRegistry();
  DoctorFixHandler* handler = fixes.Find("local.teams.active_team");
  ASSERT_NE(handler, nullptr);
  DoctorFixContext fc{w.dir.path(), "offline", false, ""};
  DoctorCheck check = LocalCheck("local.teams.active_team", kStatusFail, "m");
  check.fix = SafeDoctorFixInfo(check.id);
  base::Context ctx = base::Context::Background();
  auto plan = handler->Plan(ctx, fc, check);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->status, "planned");
  // Same size, other content.
  std::string text = w.dir.Read(".vrel/workspace.yaml");
  text.replace(text.find("alice"), 5, "alicf");
  w.dir.Write(".vrel/workspace.yaml", text);
  auto applied = handler->Apply(ctx, fc, *plan);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->status, "refused");
  EXPECT_EQ(applied->refusal_reason, "state_changed");
  EXPECT_EQ(applied->refusal_detail, "workspace_yaml_changed");
  EXPECT_EQ(w.dir.Read(".vrel/teams.yaml"), "memberships: []\n");
}

TEST(DoctorFixHandlers, URLRepairs) {
  TestWorktree w;
  w.telvo_url = "https://user:secret@svc.example:8443/api?k=v#top";
  w.WriteGood();
  w.WriteIdentity(w.MemberDID(), diagtest::kAddress, "persistent", "https://registry.example/?t=1");
  DoctorOptions o;
  o.categories = {"local"};
  o.mode = "offline";
  o.working_dir = w.dir.path();
  o.fix = true;
  o.dry_run = true;
  DoctorOutput dry = BuildDoctorOutput(o);
  ASSERT_EQ(dry.fixes.size(), 2u) << DoctorOutputJSON(dry).dump(2);
  EXPECT_EQ(dry.fixes[0].check_id, "local.workspace.telvo_url_syntax");
  EXPECT_EQ(dry.fixes[0].preconditions[0].detail["desired_url"], "https://svc.example:8443/api");
  EXPECT_EQ(dry.fixes[0].preconditions[0].detail["removed_userinfo"], true);
  EXPECT_EQ(dry.fixes[1].check_id, "local.identity_yaml.registry_url_syntax");
  EXPECT_EQ(dry.fixes[1].preconditions.size(), 3u);

  o.dry_run = false;
  DoctorOutput applied = BuildDoctorOutput(o);
  ASSERT_EQ(applied.fixes.size(), 2u);
  EXPECT_EQ(applied.fixes[0].status, "applied");
  EXPECT_EQ(applied.fixes[1].status, "applied");
  std::string ws = w.dir.Read(".vrel/workspace.yaml");
  EXPECT_NE(ws.find("telvo_url: https://svc.example:8443/api\n"), std::string::npos) << ws;
  EXPECT_EQ(ws.find("secret"), std::string::npos);
  EXPECT_EQ(w.dir.Mode(".vrel/workspace.yaml"), 0600u);
  std::string id = w.dir.Read(".vrel/identity.yaml");
  EXPECT_NE(id.find("registry_url: https://registry.example/\n"), std::string::npos) << id;
}

}  // namespace

// A teams.yaml key this version does not know fails the strict check, but the active team is set:
// the repair has nothing to do and says so on every run, instead of "state changed".
TEST(DoctorFixHandlers, UnknownTeamsKeyIsANoopNotAStateChange) {
  TestWorktree w;
  w.WriteGood();
  std::string teams =
      "active_team: backend:example.test\nmemberships:\n    - team_id: backend:example.test\n"
      "      alias: alice\n      cert_path: team-certs/backend__example.test.pem\n"
      "      registry_url: http://127.0.0.1:8/registry\n      telvo_url: http://127.0.0.1:9\n"
      "future_field: 1\n";
  w.dir.Write(".vrel/teams.yaml", teams);
  DoctorOptions o;
  o.categories = {"local"};
  o.mode = "offline";
  o.working_dir = w.dir.path();
  o.fix = true;
  for (int run = 0; run < 2; ++run) {
    DoctorOutput out = BuildDoctorOutput(o);
    ASSERT_EQ(out.fixes.size(), 1u) << DoctorOutputJSON(out).dump(2);
    EXPECT_EQ(out.fixes[0].check_id, "local.teams.active_team");
    EXPECT_EQ(out.fixes[0].status, "noop") << DoctorOutputJSON(out).dump(2);
    EXPECT_EQ(out.fixes[0].refusal_reason, "");
  }
  EXPECT_EQ(w.dir.Read(".vrel/teams.yaml"), teams);
}

namespace {

// A certificate of `team` for `member_key`, saved as `.vrel/team-certs/<file>`.
void writeCert(const TestWorktree& w, const std::string& team, const std::string& member_key,
               const std::string& file) {
  auto cert = vrelid::SignTeamCertificate(w.team_key, team, diagtest::DIDOf(member_key), "", "",
                                          "alice", "local", "");
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  ASSERT_TRUE(vrelid::SaveTeamCertificate(w.Path(".vrel/team-certs/" + file), *cert));
}

TEST(DoctorFixHandlers, LostTeamsFileIsRebuiltFromTheCertificatesThatBelongHere) {
  TestWorktree w;
  w.WriteGood("local");
  ASSERT_NO_FATAL_FAILURE(writeCert(w, "t2:example.test", w.member_key, "t2__example.test.pem"));
  // Left out, each named: another member's certificate, one under another team's file name, and
  // a file that is no certificate.
  ASSERT_NO_FATAL_FAILURE(
      writeCert(w, "t3:example.test", testsupport::TestKey('o'), "t3__example.test.pem"));
  ASSERT_NO_FATAL_FAILURE(writeCert(w, "t4:example.test", w.member_key, "t5__example.test.pem"));
  w.dir.Write(".vrel/team-certs/t6__example.test.pem", "{not json");
  std::filesystem::remove(w.Path(".vrel/teams.yaml"));

  DoctorOptions o;
  o.categories = {"local"};
  o.mode = "offline";
  o.working_dir = w.dir.path();
  o.fix = true;
  DoctorOutput out = BuildDoctorOutput(o);
  ASSERT_EQ(out.fixes.size(), 1u) << DoctorOutputJSON(out).dump(2);
  EXPECT_EQ(out.fixes[0].status, "applied") << DoctorOutputJSON(out).dump(2);
  ASSERT_EQ(out.fixes[0].planned_mutations.size(), 1u);
  EXPECT_EQ(out.fixes[0].planned_mutations[0].description,
            "Rebuilt teams.yaml (missing) from workspace.yaml and the certificates in team-certs/: "
            "memberships \"backend:example.test\", \"t2:example.test\"; active_team "
            "\"backend:example.test\". Certificates left out: t3__example.test.pem (issued to "
            "another member key), t5__example.test.pem (not named after its team), "
            "t6__example.test.pem (unreadable).");
  auto st = vrelconfig::LoadTeamState(w.dir.path());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->active_team, "backend:example.test");
  ASSERT_EQ(st->memberships.size(), 2u);
  EXPECT_EQ(st->memberships[1].team_id, "t2:example.test");
  EXPECT_EQ(st->memberships[1].alias, "alice");
  EXPECT_EQ(st->memberships[1].cert_path, "team-certs/t2__example.test.pem");
  EXPECT_FALSE(st->memberships[1].joined_at.empty());
}

TEST(DoctorFixHandlers, TeamsFileChangedAfterPlanningIsLeftAlone) {
  TestWorktree w;
  w.WriteGood("local");
  w.dir.Write(".vrel/teams.yaml", "{broken");
  DoctorFixRegistry fixes = BuiltinDoctorFixRegistry();
  DoctorFixHandler* handler = fixes.Find("local.teams.active_team");
  ASSERT_NE(handler, nullptr);
  DoctorFixContext fc{w.dir.path(), "offline", false, ""};
  DoctorCheck check = LocalCheck("local.teams.active_team", kStatusFail, "m");
  check.fix = SafeDoctorFixInfo(check.id);
  base::Context ctx = base::Context::Background();
  auto plan = handler->Plan(ctx, fc, check);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->status, "planned");
  w.dir.Write(".vrel/teams.yaml", "{broken, other");
  auto applied = handler->Apply(ctx, fc, *plan);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->status, "refused");
  EXPECT_EQ(applied->refusal_detail, "teams_yaml_changed");
  EXPECT_EQ(w.dir.Read(".vrel/teams.yaml"), "{broken, other");
  for (const auto& e : std::filesystem::directory_iterator(w.Path(".vrel"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with("teams.yaml.bad-")) << e.path();
  }
}

}  // namespace
