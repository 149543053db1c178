/*
 * Runs the client against a recording HTTP server and checks both sides of a call: the result the
 * caller gets and the request that arrived. A test sets the server's answer where it matters,
 * makes the call, then reads the last recorded request or confirms that none was sent. Between
 * them the tests pin the exact URLs, the checks made before sending, the mapping of 409 and 404
 * answers, and the way listings end. Several are tables of cases run in a loop, so a new rule can
 * often be covered by adding a row.
 */
#include "telvo/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "tests/support/recording_server.h"
#include "vrelid/http/http_errors.h"

namespace telvo {
namespace {

using testsupport::RecordingServer;

// GoogleTest builds a new fixture for each test, so the record of requests starts empty. The
// checks that nothing was sent depend on that.
class CoordinationClientTest : public ::testing::Test {
 protected:
  CoordinationClientTest() : client_(vrelid::Client::New(server_.URL()).value()) {}

  // Must stay declared before client_: members are built in declaration order, and the constructor
  // needs the server's URL to create the client. They are destroyed in reverse, so the server
  // outlives the client.
  RecordingServer server_;
  Client client_;
  base::Context ctx_ = base::Context::Background();
};

// Compares the whole request target, so a parameter in another order fails just like a missing or
// extra one. The rows also show the two ways a space is escaped: "+" in a query value and "%20" in
// a path segment.
TEST_F(CoordinationClientTest, QueriesGoInFixedOrderWithOnlyWhatIsSet) {
  struct Case {
    // Wrapping the call in a function that returns bool lets calls with different result types
    // share one table.
    std::function<bool()> call;
    std::string want;
  } cases[] = {
      {[&] { return client_.ClaimsList(ctx_, "", 20).has_value(); }, "/v1/claims?limit=20"},
      {[&] { return client_.ClaimsList(ctx_, "", 0).has_value(); }, "/v1/claims"},
      {[&] { return client_.ClaimsList(ctx_, "ws 1", 5).has_value(); },
       "/v1/claims?workspace_id=ws+1&limit=5"},
      {[&] { return client_.CoordinationStatus(ctx_, "").has_value(); }, "/v1/status"},
      {[&] { return client_.ReservationList(ctx_, "repo/").has_value(); },
       "/v1/reservations?prefix=repo%2F"},
      {[&] {
         // The braces fill a ReservationFilter in field order: prefix, holder alias, holder agent
         // id.
         return client_.ReservationListFirst(ctx_, {"repo/", "amy", "w1"}, 100).has_value();
       },
       "/v1/reservations?prefix=repo%2F&holder_alias=amy&holder_agent_id=w1&limit=100"},
      {[&] { return client_.ReservationListFirst(ctx_, {}, 0).has_value(); }, "/v1/reservations"},
      {[&] {
         // The 0 here is a set priority and must appear in the URL, while the empty assignee must
         // not. The next row passes nullopt and expects no priority.
         return client_.TaskList(ctx_, "open", "", "bug", 0, {"a", "b"}).has_value();
       },
       "/v1/tasks?status=open&task_type=bug&priority=0&labels=a%2Cb"},
      {[&] { return client_.TaskList(ctx_, "", "amy", "", std::nullopt, {}).has_value(); },
       "/v1/tasks?assignee_alias=amy"},
      {[&] { return client_.TeamInstructionsHistory(ctx_, 0).has_value(); },
       "/v1/instructions/history"},
      {[&] { return client_.TeamRolesHistory(ctx_, 3).has_value(); }, "/v1/roles/history?limit=3"},
      {[&] { return client_.ActiveTeamRoles(ctx_, " dev ", "dev", true).has_value(); },
       "/v1/roles/active?role_name=dev&only_selected=true"},
      {[&] { return client_.ActiveTeamRoles(ctx_, "", "", false).has_value(); },
       "/v1/roles/active?only_selected=false"},
      {[&] { return client_.WorkspaceTeam(ctx_, "", "", true, false, false, "", 0).has_value(); },
       "/v1/workspaces/team?include_claims=true&include_presence=false&only_with_claims=false"},
      {[&] {
         // Together with the row before, this covers each flag as true and as false, since flags
         // are sent either way.
         return client_.WorkspaceTeam(ctx_, "Ann", "r", false, true, true, "w1", 200).has_value();
       },
       "/v1/workspaces/team?human_name=Ann&repo=r&include_claims=false&include_presence=true&"
       "only_with_claims=true&always_include_workspace_id=w1&limit=200"},
      {[&] { return client_.WorkspaceList(ctx_, "", "", true, 0).has_value(); },
       "/v1/workspaces?include_presence=true"},
      {[&] { return client_.WorkspaceList(ctx_, "h", "amy", false, 1).has_value(); },
       "/v1/workspaces?hostname=h&alias=amy&include_presence=false&limit=1"},
      {[&] { return client_.TaskGet(ctx_, "a/b").has_value(); }, "/v1/tasks/a%2Fb"},
      {[&] { return client_.TaskRemoveDep(ctx_, "t 1", "d/2").has_value(); },
       "/v1/tasks/t%201/deps/d%2F2"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after one fails, and the wanted URL in
    // the message tells which row it was.
    EXPECT_TRUE(c.call()) << c.want;
    // A listing that went on to a second page would have a cursor in its last target and fail
    // here.
    EXPECT_EQ(server_.Last().target, c.want);
  }
}

TEST_F(CoordinationClientTest, RoleMismatchFailsBeforeSending) {
  auto r = client_.ActiveTeamRoles(ctx_, "dev", "ops", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "role_name and role must match when both are provided");
  // Shows that the error came from the client itself and not from an answer of the service.
  EXPECT_TRUE(server_.Seen().empty());
}

TEST_F(CoordinationClientTest, ActivationAndResetSendNoBody) {
  ASSERT_TRUE(client_.ActivateTeamRoles(ctx_, "r1").has_value());
  EXPECT_EQ(server_.Last().path, "/v1/roles/r1/activate");
  EXPECT_EQ(server_.Last().body, "");
  // With no body there must be no content type either; an empty body alone would not show that.
  EXPECT_FALSE(server_.Last().HasHeader("Content-Type"));
  ASSERT_TRUE(client_.ResetTeamInstructions(ctx_).has_value());
  EXPECT_EQ(server_.Last().body, "");
}

// A 409 becomes a typed error only if its body decodes as the held record. The rows show the order
// in which the message is chosen: the holder's alias first, then the detail, then a fixed text for
// "{}". Text that is not JSON, or an alias that is a number, leaves the plain HTTP error with the
// body in its message.
TEST_F(CoordinationClientTest, HeldAnswersBecomeTypedErrors) {
  struct Case {
    std::string body;
    std::string message;
    bool typed;
  } cases[] = {
      {R"({"detail":"held","holder_alias":"bob","holder_agent_id":"a2","expires_at":"x"})",
       "telvo: reservation held by bob", true},
      {R"({"detail":"busy"})", "telvo: busy", true},
      {"{}", "telvo: reservation is already held", true},
      {"held!", "telvo: http 409: held!", false},
      {R"({"holder_alias":7})", R"(telvo: http 409: {"holder_alias":7})", false},
  };
  for (const auto& c : cases) {
    server_.RespondJSON(409, c.body);
    auto r = client_.ReservationAcquire(ctx_, ReservationAcquireRequest{"k", 0, ""});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
    // As gives null when the error holds another type, so this tells typed errors from plain ones.
    EXPECT_EQ(r.error().As<ReservationHeldError>() != nullptr, c.typed) << c.body;
    // A typed held error is not an APIError: it carries no HTTP status.
    EXPECT_EQ(vrelid::HTTPStatusCode(r.error()).has_value(), !c.typed);
  }
  // Repeats the first row to check that the remaining fields reach the caller, which the message
  // alone does not show.
  server_.RespondJSON(409, cases[0].body);
  auto taken = client_.ReservationAcquire(ctx_, ReservationAcquireRequest{"k", 0, ""});
  ASSERT_FALSE(taken.has_value());
  const auto* held = taken.error().As<ReservationHeldError>();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->holder_agent_id, "a2");
  EXPECT_EQ(held->expires_at, "x");

  // A 409 elsewhere stays a plain APIError.
  server_.RespondJSON(409, R"({"holder_alias":"bob"})");
  // Renewing gets a body that would decode as a held error, yet keeps its status: the conversion
  // belongs to particular calls and not to every 409.
  auto renew = client_.ReservationRenew(ctx_, ReservationRenewRequest{"k", 0});
  ASSERT_FALSE(renew.has_value());
  EXPECT_EQ(vrelid::HTTPStatusCode(renew.error()), 409);

  server_.RespondJSON(409, R"({"detail":"claimed","assignee_alias":"amy"})");
  TaskUpdateRequest update;
  update.status = "in_progress";
  auto task = client_.TaskUpdate(ctx_, "core-1", update);
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error().Message(), "telvo: task already held by amy");
  // Only the status was set on the update, so this exact body proves that unset fields are left
  // out rather than sent as null.
  EXPECT_EQ(server_.Last().body, R"({"status":"in_progress"})");
  EXPECT_EQ(server_.Last().method, "PATCH");

  // A status other than 409 goes through the same acquire call unconverted and keeps its code.
  server_.RespondJSON(500, "boom");
  auto failed = client_.ReservationAcquire(ctx_, ReservationAcquireRequest{"k", 0, ""});
  EXPECT_EQ(vrelid::HTTPStatusCode(failed.error()), 500);
}

// Covers the three outcomes of a deletion: 404 is a success with an empty optional, 403 stays an
// error, and 200 is a success holding the decoded record.
TEST_F(CoordinationClientTest, WorkspaceDeleteOfMissingWorkspaceSucceeds) {
  server_.RespondJSON(404, R"({"detail":"gone"})");
  auto gone = client_.WorkspaceDelete(ctx_, "w1");
  ASSERT_TRUE(gone.has_value());
  // The outer result says the call succeeded; this checks the optional inside it, which is empty
  // because there was no record to return.
  EXPECT_FALSE(gone->has_value());
  server_.RespondJSON(403, R"({"detail":"no"})");
  auto denied = client_.WorkspaceDelete(ctx_, "w1");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(vrelid::HTTPStatusCode(denied.error()), 403);
  server_.RespondJSON(
      200, R"({"workspace_id":"w1","alias":"amy","deleted_at":"t","identity_deleted":true})");
  auto deleted = client_.WorkspaceDelete(ctx_, "w1");
  ASSERT_TRUE(deleted.has_value() && deleted->has_value());
  EXPECT_TRUE((*deleted)->identity_deleted);
}

TEST_F(CoordinationClientTest, NoResultCallsAcceptAnyTwoHundredBody) {
  server_.RespondJSON(204, "");
  EXPECT_TRUE(client_.TaskDelete(ctx_, "core-1").has_value());
  // A body that does not parse must not turn a successful call into a failure when there is no
  // result to decode.
  server_.RespondJSON(200, "not json");
  EXPECT_TRUE(client_.TaskAddDep(ctx_, "core-1", TaskAddDepRequest{"core-2"}).has_value());
  EXPECT_EQ(server_.Last().body, R"({"depends_on":"core-2"})");
}

TEST_F(CoordinationClientTest, UnparsableRawJSONFailsBeforeSending) {
  auto lock = client_.ReservationAcquire(ctx_, ReservationAcquireRequest{"k", 0, "{oops"});
  ASSERT_FALSE(lock.has_value());
  // Only the start is compared, since the parser's own explanation follows it.
  EXPECT_TRUE(lock.error().Message().starts_with("metadata is not valid JSON: "))
      << lock.error().Message();

  CreateTeamRolesRequest roles;
  roles.bundle.adapters = "not json";
  auto created = client_.CreateTeamRoles(ctx_, roles);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().Message().starts_with("adapters is not valid JSON: "))
      << created.error().Message();
  // Covers both failed calls above, so it has to stay ahead of the valid request below.
  EXPECT_TRUE(server_.Seen().empty());

  // Text that parses goes out as the JSON value it holds.
  server_.RespondJSON(200, R"({"status":"acquired","resource_key":"k"})");
  ASSERT_TRUE(
      client_.ReservationAcquire(ctx_, ReservationAcquireRequest{"k", 0, R"({"why":[1,2]})"})
          .has_value());
  // The metadata must arrive as a nested object and not as a quoted string, and the ttl of 0 is
  // left out.
  EXPECT_EQ(server_.Last().body, R"({"resource_key":"k","metadata":{"why":[1,2]}})");
}

// A service whose pages never end (no cursor, a cursor seen before, a new cursor each time) is
// refused instead of being asked forever; a listing that ends is joined whole.
TEST_F(CoordinationClientTest, PagesThatNeverEndAreRefused) {
  // The row with two cursors in turn matters because c0, c1, c0 never repeats the cursor just
  // before it, so comparing with the previous one alone would miss the loop. The row with new
  // cursors can only be stopped by the page limit.
  struct Case {
    std::string name;
    std::function<std::string(int page)> cursor;  // the next_cursor of the n-th answer
    std::string error;                            // "" when the listing ends
  } cases[] = {
      {"no cursor", [](int) { return std::string(); }, "without a new cursor"},
      {"the same cursor", [](int) { return std::string("c"); }, "without a new cursor"},
      {"two cursors in turn", [](int n) { return "c" + std::to_string(n % 2); },
       "without a new cursor"},
      {"a new cursor each time", [](int n) { return "c" + std::to_string(n); },
       "goes on past 1000 pages"},
      {"three pages", [](int n) { return n < 2 ? "c" + std::to_string(n) : std::string(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts counting from zero. The handler keeps its own share of the counter, and the
    // counter is atomic because the server runs handlers on its own threads.
    auto pages = std::make_shared<std::atomic<int>>(0);
    server_.Respond([&, pages](const httplib::Request&, httplib::Response& res) {
      int n = (*pages)++;
      std::string next = c.cursor(n);
      // The endless rows claim more pages even with an empty cursor. The good row tells the truth:
      // its cursors c0, c1 and "" give true, true and false.
      bool more = c.error.empty() ? !next.empty() : true;
      res.set_content(R"({"reservations":[{"resource_key":"k)" + std::to_string(n) +
                          R"("}],"has_more":)" + (more ? "true" : "false") + R"(,"next_cursor":")" +
                          next + R"("})",
                      "application/json");
    });
    auto r = client_.ReservationList(ctx_, "");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      // Each answer holds one reservation, so three pages must join to three.
      EXPECT_EQ(r->reservations.size(), 3u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace telvo
