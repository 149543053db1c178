// The workspace, team and messaging categories online, against a real HTTP server on loopback
// that answers as the test says: refusals of every read, the row and claim comparisons, and
// the probe's classification of the configured URL. Offline and auto modes make no request.
#include <gtest/gtest.h>

#include "diagnostics/checks.h"
#include "diagnostics/test_worktree.h"
#include "tests/support/recording_server.h"
#include "vrelid/identity/team_certificate.h"

namespace {

using diagtest::Detail;
using diagtest::FindCheck;
using diagtest::TestWorktree;
using json = nlohmann::json;

// Compared with the recorded path, which carries no query string, and only for presence, so
// neither order nor repeats matter. A read added to one of the three categories is not demanded by
// the first test until its path is listed here.
const std::vector<std::string> kReads = {
    "/v1/workspaces/team", "/v1/status",        "/v1/roles/active", "/v1/messages/inbox",
    "/v1/chat/pending",    "/v1/chat/sessions", "/v1/contacts",
};

// Each case answers every route but the heartbeat with one status code, so a single run shows how
// that code is turned into a check status and reason for all the reads at once. Checks that only
// interpret a read's answer are expected to point at that read as their prerequisite instead of
// repeating its reason.
TEST(ServiceChecksOnline, EveryReadRefusedIsReportedByItsStatus) {
  struct Case {
    int code;
    std::string status;
    std::string reason;
  };
  // 401 and 403 both block but keep separate reasons, 404 is a plain failure, and 503 is unknown
  // because a service that is down says nothing about the workspace itself.
  const std::vector<Case> cases = {
      {401, "blocked", "caller_not_authorized"},
      {403, "blocked", "caller_lacks_visibility"},
      {404, "fail", "not_found"},
      {503, "unknown", "telvo_unavailable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code);
    testsupport::RecordingServer server;
    server.Respond([&](const httplib::Request& req, httplib::Response& res) {
      // The heartbeat keeps answering 405, which the probe accepts as the service. If it gave the
      // case's code too, a 404 or 503 would fail the reachability check, and the reads would be
      // held back behind it instead of reporting their own refusal.
      if (req.path == "/v1/agents/heartbeat") {
        res.status = 405;
        res.set_header("X-Latest-Client-Version", "9.9.9\t");
        return;
      }
      res.status = tc.code;
      res.set_content(R"({"detail":{"request_id":"req-9"}})", "application/json");
    });
    TestWorktree w;
    w.telvo_url = server.URL();
    w.WriteGood();
    auto out = w.Run({"workspace", "team", "messaging"}, "online");

    // There are eight checks here against seven paths in kReads, so a check does not stand for
    // exactly one route. Each must still carry the same status, reason, code and request id.
    const char* failed_reads[] = {
        "server.auth.team_certificate_request", "workspace.server.team_read",
        "coordination.server.status_read",      "team.server.roles_read",
        "messaging.server.inbox_read",          "messaging.server.chat_pending_read",
        "messaging.server.chat_sessions_read",  "messaging.server.contacts_read"};
    for (const char* id : failed_reads) {
      const auto* c = FindCheck(out, id);
      ASSERT_NE(c, nullptr) << id;
      EXPECT_EQ(c->status, tc.status) << id;
      // Detail gives the value as JSON text: a string comes back with its quotes, as "not_found"
      // in quotes, while a number such as 404 comes back bare. The expected strings below are
      // built to match.
      EXPECT_EQ(Detail(c, "reason"), "\"" + tc.reason + "\"") << id;
      EXPECT_EQ(Detail(c, "status_code"), std::to_string(tc.code)) << id;
      // The server sends the id nested under "detail" in its error body; the check must lift it
      // into its own details.
      EXPECT_EQ(Detail(c, "request_id"), "\"req-9\"") << id;
    }
    for (const char* id : {"workspace.server.current_row", "workspace.server.presence_visible"}) {
      EXPECT_EQ(Detail(FindCheck(out, id), "prerequisite"), "\"workspace.server.team_read\"");
    }
    EXPECT_EQ(Detail(FindCheck(out, "coordination.server.locks_visible"), "prerequisite"),
              "\"coordination.server.status_read\"");
    EXPECT_EQ(Detail(FindCheck(out, "team.server.membership_authorized"), "prerequisite"),
              "\"team.server.roles_read\"");
    // Expected to be unknown in all four cases, so it does not follow tc.status: under 401 the
    // reads are blocked while this stays unknown.
    EXPECT_EQ(FindCheck(out, "messaging.server.policy_read")->status, "unknown");
    // The version header keeps its printable characters only.
    EXPECT_EQ(Detail(FindCheck(out, "server.telvo_url.version_header"), "latest_client_version"),
              "\"9.9.9\"");
    // The method is asserted for every request, the heartbeat included, because a diagnosis must
    // not change anything on the server. Only the paths of the other requests are gathered for the
    // comparison with kReads.
    std::vector<std::string> paths;
    for (const auto& s : server.Seen()) {
      EXPECT_EQ(s.method, "GET") << s.target;
      if (s.path != "/v1/agents/heartbeat") paths.push_back(s.path);
    }
    for (const auto& p : kReads) {
      EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
    }
  }
}

// One server answers every read with success, but with content that disagrees with the worktree in
// chosen places. The statuses therefore come from comparing the answers, not from failed requests.
TEST(ServiceChecksOnline, RowsClaimsAndTeamsCompared) {
  testsupport::RecordingServer server;
  // Routes not named below, the heartbeat among them, get 200 with an empty object. The reachable
  // check is still expected to be ok with that.
  server.Respond([](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    std::string body = "{}";
    if (req.path == "/v1/workspaces/team") {
      // The blank deleted_at, two spaces, must count as not deleted, so deleted_state stays ok.
      // Empty status and last_seen leave presence_visible unknown instead of failing it.
      body = R"({"workspaces":[{"workspace_id":"ws-1","alias":"Alice","status":"","last_seen":"",
                "deleted_at":"  ","claims":[{"task_ref":"t1"},{"task_ref":"t2"}]}],"has_more":false})";
    } else if (req.path == "/v1/status") {
      // The single conflict turns conflicts_visible to warn. has_more and the cursor must not lead
      // to a second page: the loop at the end accepts one exact target for this path, without a
      // cursor.
      body = R"({"claims":[],"conflicts":[{"task_ref":"t1"}],"escalations_pending":2,
                "has_more":true,"next_cursor":"a.x"})";
    } else if (req.path == "/v1/claims") {
      // A service that ignores the workspace filter: the other workspace's claim is not ours.
      body = R"({"claims":[{"bead_id":"t1","workspace_id":"ws-1"},
                {"bead_id":"t9","workspace_id":"other"}],"has_more":false})";
    } else if (req.path == "/v1/reservations") {
      // The same route is asked in two ways, told apart by the holder parameter. Both answers list
      // one reservation but give a larger total, so the lock counts below prove that the total is
      // used: 30007 for all holders and 7 for this workspace, with 1 actually seen.
      body = req.has_param("holder_agent_id")
                 ? R"({"reservations":[{"resource_key":"k","holder_agent_id":"ws-1"}],
                      "has_more":true,"total":7})"
                 : R"({"reservations":[{"resource_key":"a"}],"has_more":true,"total":30007})";
    } else if (req.path == "/v1/roles/active") {
      // This disagrees with the worktree twice: the selected role is lead where the workspace says
      // reviewer, which only warns, and the team id is another team's, which fails the membership
      // check.
      body = R"({"team_id":"other:example.test","version":3,"selected_role":{"role_name":"lead"}})";
    }
    res.set_content(body, "application/json");
  });
  TestWorktree w;
  w.telvo_url = server.URL();
  // The reviewer role written here is used twice: it must appear in the roles query checked at the
  // end, and it is what the server's selected role is compared with.
  w.WriteWorkspace("      role_name: reviewer\n");
  w.WriteTeams();
  w.WriteCertificate("global");
  w.WriteSigningKey(w.member_key);
  w.WriteIdentity(w.MemberDID());
  auto out = w.Run({"workspace", "team"}, "online");

  struct Want {
    std::string id, status;
  };
  for (const auto& want : std::vector<Want>{
           {"server.telvo_url.reachable", "ok"},
           {"server.auth.team_certificate_request", "ok"},
           {"workspace.server.current_row", "ok"},
           {"workspace.server.identity_matches_local", "fail"},
           {"workspace.server.deleted_state", "ok"},
           {"workspace.server.presence_visible", "unknown"},
           {"coordination.server.claims_coherent", "warn"},
           {"coordination.server.conflicts_visible", "warn"},
           {"team.server.selected_role_matches_local", "warn"},
           {"team.server.membership_authorized", "fail"},
       }) {
    const auto* c = FindCheck(out, want.id);
    ASSERT_NE(c, nullptr) << want.id;
    EXPECT_EQ(c->status, want.status) << want.id;
  }
  const auto* claims = FindCheck(out, "coordination.server.claims_coherent");
  // The row carries t1 and t2, so 2. The listing returns t1 for ws-1 and t9 for another workspace;
  // t9 is dropped, leaving 1. The listing says it is complete, so the two counts cannot both be
  // right and the check warns.
  EXPECT_EQ(Detail(claims, "workspace_team_claims"), "2");
  EXPECT_EQ(Detail(claims, "claims_seen"), "1");
  const auto* locks = FindCheck(out, "coordination.server.locks_visible");
  EXPECT_EQ(locks->status, "ok");
  EXPECT_EQ(Detail(locks, "lock_count"), "30007");
  EXPECT_EQ(Detail(locks, "own_lock_count"), "7");
  EXPECT_EQ(Detail(locks, "own_locks_seen"), "1");
  EXPECT_EQ(Detail(FindCheck(out, "coordination.server.status_read"), "escalations_pending"), "2");
  const auto* team = FindCheck(out, "team.server.membership_authorized");
  // The check is about the team the worktree is configured for, not the one the server named in
  // its answer.
  EXPECT_EQ(team->target->id, diagtest::kTeamID);
  // The expectations inside the loop say nothing when a path was not requested. This flag makes a
  // missing roles request fail the test.
  bool saw_role_query = false;
  for (const auto& s : server.Seen()) {
    // The whole target is compared, so the order of the query parameters counts as well as their
    // values.
    if (s.path == "/v1/roles/active") {
      saw_role_query = s.target == "/v1/roles/active?role_name=reviewer&only_selected=true";
    }
    // One page of each coordination listing, this workspace's own where it can be filtered.
    if (s.path == "/v1/status") {
      EXPECT_EQ(s.target, "/v1/status?workspace_id=ws-1&limit=1");
    }
    if (s.path == "/v1/claims") {
      EXPECT_EQ(s.target, "/v1/claims?workspace_id=ws-1&limit=200");
    }
    if (s.path == "/v1/reservations") {
      EXPECT_TRUE(s.target == "/v1/reservations?limit=1" ||
                  s.target == "/v1/reservations?holder_agent_id=ws-1&limit=100")
          << s.target;
    }
    if (s.path == "/v1/workspaces/team") {
      EXPECT_EQ(s.target,
                "/v1/workspaces/team?include_claims=true&include_presence=true&only_with_claims="
                "false&always_include_workspace_id=ws-1&limit=50");
    }
  }
  EXPECT_TRUE(saw_role_query);
}

// The workspace row carries the first of its claims and says whether it was cut; the claims
// listing reads more of them in one page. Counts that cannot both be right warn; a refused
// listing is reported on its own check and leaves the lock and conflict checks standing.
TEST(ServiceChecksOnline, OwnClaimsComparedWithTheRowOverOnePage) {
  // Builds a JSON array of n claims with distinct ids: claims(2, "ws-1") gives t0 and t1, both
  // held by ws-1, and n of 0 gives an empty array. The comma goes before every element but the
  // first.
  auto claims = [](int n, const std::string& workspace) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += (i ? "," : "") + std::string(R"({"bead_id":"t)") + std::to_string(i) +
             R"(","workspace_id":")" + workspace + "\"}";
    }
    return "[" + out + "]";
  };
  struct Case {
    std::string name;
    // Number of claims the workspace row carries; row_cut is sent as its claims_has_more. listed
    // and listed_more play the same parts for the claims listing.
    int row;
    bool row_cut;
    int listed;
    bool listed_more;
    int listing_code;
    std::string coherent;  // the claims_coherent status
  };
  // A cut side gives only a lower bound. A row cut at 20 agrees with 200 or more listed, but not
  // with a complete listing of 5. A whole row of 3 cannot agree with a listing of 200 that has
  // still more. With the listing refused there is nothing to compare, so the check is blocked.
  const std::vector<Case> cases = {
      {"both whole and equal", 3, false, 3, false, 200, "ok"},
      {"row cut, listing longer and cut too", 20, true, 200, true, 200, "ok"},
      {"row cut, listing shorter", 20, true, 5, false, 200, "warn"},
      {"row whole, listing says more", 3, false, 200, true, 200, "warn"},
      {"listing refused", 3, false, 0, false, 503, "blocked"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::RecordingServer server;
    server.Respond([&](const httplib::Request& req, httplib::Response& res) {
      res.status = 200;
      std::string body = "{}";
      if (req.path == "/v1/workspaces/team") {
        body = R"({"workspaces":[{"workspace_id":"ws-1","alias":"alice","status":"active",
                  "claims":)" +
               claims(tc.row, "ws-1") + R"(,"claims_has_more":)" + (tc.row_cut ? "true" : "false") +
               "}]}";
      } else if (req.path == "/v1/status") {
        body = R"({"claims":[],"conflicts":[]})";
      } else if (req.path == "/v1/claims") {
        // The refused case still sends a well-formed body with an empty list. The status code
        // alone must decide, or the refusal would be read as zero claims and reported as a
        // mismatch with the row's 3.
        res.status = tc.listing_code;
        body = R"({"claims":)" + claims(tc.listed, "ws-1") + R"(,"has_more":)" +
               (tc.listed_more ? "true" : "false") + "}";
      } else if (req.path == "/v1/reservations") {
        body = R"({"reservations":[],"total":0})";
      }
      res.set_content(body, "application/json");
    });
    TestWorktree w;
    w.telvo_url = server.URL();
    w.WriteGood();
    auto out = w.Run({"workspace"}, "online");
    const auto* coherent = FindCheck(out, "coordination.server.claims_coherent");
    ASSERT_NE(coherent, nullptr);
    EXPECT_EQ(coherent->status, tc.coherent);
    const auto* visible = FindCheck(out, "coordination.server.claims_visible");
    // claims_seen is the number on the one page that was read, 200 in the cut cases, not a total.
    if (tc.listing_code == 200) {
      EXPECT_EQ(visible->status, "ok");
      EXPECT_EQ(Detail(visible, "claims_seen"), std::to_string(tc.listed));
    } else {
      EXPECT_EQ(visible->status, "unknown");
      EXPECT_EQ(Detail(visible, "status_code"), std::to_string(tc.listing_code));
      EXPECT_EQ(Detail(coherent, "prerequisite"), "\"coordination.server.claims_visible\"");
    }
    for (const char* id : {"coordination.server.status_read", "coordination.server.locks_visible",
                           "coordination.server.conflicts_visible"}) {
      EXPECT_EQ(FindCheck(out, id)->status, "ok") << id;
    }
  }
}

// The configured URL does not answer as the service itself in either case. What differs is whether
// the service is found one step below it, under /api, which decides between a recommendation and a
// plain failure.
TEST(ServiceChecksOnline, ProbeFindsTheRuntimeUnderAPI) {
  struct Case {
    std::string name;
    int base_status;
    std::string base_type;
    // An empty runtime means the runtime_path check must be absent from the report, not that its
    // status is empty.
    std::string runtime, reachable, reason;
  };
  const std::vector<Case> cases = {
      {"runtime under /api", 404, "application/json", "warn", "unknown",
       "configured_runtime_unreachable"},
      {"HTML everywhere", 200, "text/html", "", "fail", "wrong_server"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::RecordingServer server;
    server.Respond([&](const httplib::Request& req, httplib::Response& res) {
      // A 401 from the heartbeat under /api is enough to recognise the service there. The HTML
      // case is kept out of this branch so that /api answers with a page too and there is nothing
      // to recommend.
      if (req.path == "/api/v1/agents/heartbeat" && tc.base_type != "text/html") {
        res.status = 401;
        return;
      }
      res.status = tc.base_status;
      // The body is the same in both cases; only the content type differs. With the JSON type and
      // a 404 the result is not wrong_server, while text/html with 200 is.
      res.set_content("<html></html>", tc.base_type);
    });
    TestWorktree w;
    w.telvo_url = server.URL();
    w.WriteGood();
    auto out = w.Run({"workspace"}, "online");
    const auto* runtime = FindCheck(out, "server.telvo_url.runtime_path");
    if (tc.runtime.empty()) {
      EXPECT_EQ(runtime, nullptr);
    } else {
      ASSERT_NE(runtime, nullptr);
      EXPECT_EQ(runtime->status, tc.runtime);
      EXPECT_EQ(Detail(runtime, "recommended_telvo_url"), "\"" + server.URL("/api") + "\"");
    }
    const auto* reach = FindCheck(out, "server.telvo_url.reachable");
    EXPECT_EQ(reach->status, tc.reachable);
    EXPECT_EQ(Detail(reach, "reason"), "\"" + tc.reason + "\"");
    if (tc.base_type == "text/html") {
      EXPECT_NE(Detail(reach, "answered").find("HTML page"), std::string::npos);
    }
    EXPECT_EQ(FindCheck(out, "server.telvo_url.version_header")->status, "blocked");
    int blocked = 0;
    for (const auto& c : out.checks) {
      if (Detail(&c, "prerequisite") == "\"server.telvo_url.reachable\"") ++blocked;
    }
    // An exact count: 11 when the runtime path is reported and 12 when it is not. Adding or
    // removing a workspace check that waits on reachability changes these numbers.
    EXPECT_EQ(blocked, 11 + (tc.runtime.empty() ? 1 : 0));
  }
}

// Offline, nothing is asked; in the default mode only whether the service answers at all, with
// one unsigned GET (the rest waits for --online).
TEST(ServiceChecksOffline, NoRequestOutsideOnlineModeButTheQuickProbe) {
  for (std::string mode : {"offline", "auto"}) {
    SCOPED_TRACE(mode);
    // No answer function is set, so the server's default reply is what the quick probe must accept
    // as ok in auto mode.
    testsupport::RecordingServer server;
    TestWorktree w;
    w.telvo_url = server.URL();
    w.WriteGood();
    auto out = w.Run({"workspace", "team", "registry", "messaging"}, mode);
    const auto* inbox = FindCheck(out, "messaging.server.inbox_read");
    EXPECT_EQ(inbox->status, "unknown");
    // The reason is made from the mode's name, "offline_mode" or "auto_mode", so a reader can tell
    // a skipped read from a failed one.
    EXPECT_EQ(Detail(inbox, "reason"), "\"" + mode + "_mode\"");
    EXPECT_EQ(Detail(FindCheck(out, "vrelid.did.resolve"), "reason"), "\"" + mode + "_mode\"");
    // The signature dry run needs no server, so it must succeed in both modes while the reads
    // around it are skipped.
    EXPECT_EQ(FindCheck(out, "messaging.local.mail_signature_dry_run")->status, "ok");
    const auto* reach = FindCheck(out, "server.telvo_url.reachable");
    ASSERT_NE(reach, nullptr);
    if (mode == "offline") {
      EXPECT_TRUE(server.Seen().empty());
      EXPECT_EQ(reach->status, "unknown");
      continue;
    }
    EXPECT_EQ(reach->status, "ok");
    for (const auto& seen : server.Seen()) {
      EXPECT_EQ(seen.method, "GET") << seen.target;
      EXPECT_EQ(seen.headers.count("Authorization"), 0u) << seen.target;
    }
  }
}

// The default mode's quick probe of a service where nothing listens: a failure that names the
// URL and what to start or export.
TEST(ServiceChecksOffline, AServiceThatDoesNotAnswerFails) {
  TestWorktree w;
  // Relies on nothing listening on loopback port 1, so the connection is refused at once and the
  // test does not wait for a timeout.
  w.telvo_url = "http://127.0.0.1:1";
  w.WriteGood();
  for (std::string mode : {"auto", "online"}) {
    SCOPED_TRACE(mode);
    auto out = w.Run({"workspace"}, mode);
    const auto* reach = FindCheck(out, "server.telvo_url.reachable");
    ASSERT_NE(reach, nullptr);
    EXPECT_EQ(reach->status, "fail");
    EXPECT_EQ(Detail(reach, "reason"), "\"no_answer\"");
    EXPECT_NE(reach->message.find("http://127.0.0.1:1"), std::string::npos) << reach->message;
    EXPECT_NE(reach->next_step.find("`vrel-stack`"), std::string::npos) << reach->next_step;
    EXPECT_NE(reach->next_step.find("TELVO_URL"), std::string::npos) << reach->next_step;
  }
}

// The default mode's quick look at the two servers: each counts only when the server there
// answers as one, recognised the way its clients recognise it (the service by its heartbeat
// route, the registry by its health answer naming a version); the registry must know the
// directory's team and still hold its member. Anything else fails the run.
TEST(ServiceChecksAuto, OnlyAServerAnsweringAsItselfPasses) {
  // The defaults describe a healthy pair of servers, so an unchanged Answers is the passing case.
  // A 405 to the heartbeat GET is healthy: the route exists but does not take that method.
  struct Answers {
    int heartbeat = 405;
    std::string heartbeat_type = "application/json";
    int health = 200;
    std::string health_body = R"({"status":"ok","version":"1.0.0"})";
    std::string health_type = "application/json";
    int team = 200;
    bool revoked = false;
  };
  struct Case {
    std::string name;
    Answers a;
    // "status reason" of each check ("ok" alone when it passes), "" when it is not listed.
    std::string service, registry, team, member;
  };
  // Applies a change to a fresh copy of the healthy defaults, so each case states only what is
  // wrong in it.
  auto with = [](auto change) {
    Answers a;
    change(a);
    return a;
  };
  // The later columns depend on the earlier ones. The team is looked up only in a registry that
  // was recognised, and the member only in a team that was found. The member check is also left
  // out when the member is current, which is why the healthy case expects "" there.
  const std::vector<Case> cases = {
      {"both themselves", {}, "ok", "ok", "ok", ""},
      {"nothing but 404", with([](Answers& a) { a.heartbeat = a.health = 404; }),
       "fail wrong_server", "fail wrong_server", "", ""},
      {"HTML pages", with([](Answers& a) {
         a.heartbeat = 200;
         a.heartbeat_type = a.health_type = "text/html";
         a.health_body = "<html><body>Welcome</body></html>";
       }),
       "fail wrong_server", "fail wrong_server", "", ""},
      {"failing", with([](Answers& a) { a.heartbeat = a.health = 503; }), "fail no_answer",
       "fail no_answer", "", ""},
      {"a health answer naming no version",
       with([](Answers& a) { a.health_body = R"({"status":"ok"})"; }), "ok", "fail wrong_server",
       "", ""},
      {"a registry without the team", with([](Answers& a) { a.team = 404; }), "ok", "ok",
       "fail team_unknown", ""},
      {"the member removed", with([](Answers& a) { a.revoked = true; }), "ok", "ok", "ok",
       "fail member_removed"},
  };
  const std::string team_path = "/reg/v1/namespaces/example.test/teams/backend";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestWorktree w;
    testsupport::RecordingServer server;
    w.telvo_url = server.URL();
    w.WriteGood("local");
    auto cert = vrelid::LoadTeamCertificate(w.Path(std::string(".vrel/") + diagtest::kCertRel));
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    // Replaces the teams file that WriteGood left, so that both URLs lead to this test's server.
    // The certificate is already loaded by then, and the registry answers below are built from it.
    w.dir.Write(".vrel/teams.yaml",
                std::string("active_team: ") + diagtest::kTeamID +
                    "\nmemberships:\n    - team_id: " + diagtest::kTeamID +
                    "\n      alias: alice\n      cert_path: " + diagtest::kCertRel +
                    "\n      registry_url: " + server.URL("/reg") +
                    "\n      telvo_url: " + server.URL() + "\n");
    const Answers a = tc.a;
    server.Respond([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/v1/agents/heartbeat") {
        res.status = a.heartbeat;
        res.set_content("{}", a.heartbeat_type);
      } else if (req.path == "/reg/health") {
        // One server plays both parts. The registry lives under the /reg prefix, so its base URL
        // differs from the service's and a message can be checked for naming the right one.
        res.status = a.health;
        res.set_content(a.health_body, a.health_type);
      } else if (req.path == team_path) {
        res.status = a.team;
        res.set_content(
            json{{"team_id", diagtest::kTeamID}, {"team_did_key", cert->team_did_key}}.dump(),
            "application/json");
      } else if (req.path == team_path + "/certificates" && a.team == 200) {
        // The id and member key are taken from the worktree's own certificate, so the row is this
        // member's and revoked_at alone separates the removed member from the current one.
        json row = {{"certificate_id", cert->certificate_id},
                    {"team_id", diagtest::kTeamID},
                    {"member_did_key", cert->member_did_key},
                    {"alias", "alice"}};
        if (a.revoked) row["revoked_at"] = "2026-12-13T17:00:00Z";
        res.set_content(json{{"certificates", json::array({row})}}.dump(), "application/json");
      } else {
        res.status = 404;
      }
    });
    auto out = w.Run({"workspace"}, "auto");
    bool fails = false;
    for (const auto& [id, want] : {std::pair{"server.telvo_url.reachable", tc.service},
                                   std::pair{"registry.url.reachable", tc.registry},
                                   std::pair{"registry.team.known", tc.team},
                                   std::pair{"registry.team.member_current", tc.member}}) {
      SCOPED_TRACE(id);
      const auto* c = FindCheck(out, id);
      if (want.empty()) {
        EXPECT_EQ(c, nullptr);
        continue;
      }
      ASSERT_NE(c, nullptr);
      // Gives "ok" alone, or the status and reason as in "fail wrong_server". A check without a
      // reason would leave a trailing space and so not match any expected text.
      std::string got = c->status;
      if (c->status != "ok") got += " " + c->detail.value("reason", std::string());
      EXPECT_EQ(got, want) << c->message;
      fails = fails || diagnostics::FailsEveryCommand(*c);
      // A failure to reach or recognise a server, or to find the team, must name the URL that was
      // asked and offer a next step. The id prefix picks which URL. The removed member is exempt
      // because the registry did answer properly there.
      if (c->status == "fail" && c->id != "registry.team.member_current") {
        EXPECT_NE(c->message.find(c->id.starts_with("server") ? w.telvo_url : server.URL("/reg")),
                  std::string::npos)
            << "names the server: " << c->message;
        EXPECT_FALSE(c->next_step.empty());
      }
    }
    // At least one of the four checks must be of the kind that fails every command in each broken
    // case, and none in the healthy one.
    EXPECT_EQ(fails, tc.name != "both themselves");
  }
}

// Calls the helpers directly, with no server or worktree, since both work on the given text alone.
TEST(ServiceChecks, RuntimePathAndVersionHeader) {
  // A doubled /api is found despite the trailing slash, and it fails where a missing one on the
  // hosted address only warns.
  EXPECT_EQ(diagnostics::LocalRuntimePathCheck("https://svc.example/api/api/").status, "fail");
  auto hosted = diagnostics::LocalRuntimePathCheck("https://app.telvo.dev");
  EXPECT_EQ(hosted.status, "warn");
  EXPECT_EQ(Detail(&hosted, "recommended_telvo_url"), "\"https://app.telvo.dev/api\"");
  EXPECT_EQ(diagnostics::LocalRuntimePathCheck("https://app.telvo.dev/api").status, "ok");
  // The header comes from the server, so its length is capped: 200 characters are cut to 80.
  EXPECT_EQ(diagnostics::SanitizeDoctorVersionHeader(std::string(200, 'v')).size(), 80u);
  // The tab and newline inside the value are dropped and the parts joined, and the spaces at both
  // ends go too.
  EXPECT_EQ(diagnostics::SanitizeDoctorVersionHeader(" 1.2\t.3\n "), "1.2.3");
}

}  // namespace
