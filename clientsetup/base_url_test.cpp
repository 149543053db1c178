// Base-URL handling and the fallback transport.
#include "clientsetup/base_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/recording_server.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/workspace.h"

namespace clientsetup {
namespace {

// Checks the pure text functions without a server: cleaning, candidate order, rebasing, joining
// and the retry rule.
TEST(BaseURLTest, CleanCandidatesAndRebase) {
  // Surrounding blanks, the slash before the query, the query and the fragment all go in one pass.
  EXPECT_EQ(CleanBaseURL(" https://h.example/api/?q=1#f ").value(), "https://h.example/api");
  EXPECT_EQ(CleanBaseURL("http://h:8080/").value(), "http://h:8080");
  EXPECT_EQ(CleanBaseURL("h.example").error().Message(), "invalid base url \"h.example\"");
  EXPECT_EQ(CleanBaseURL("  ").error().Message(), "empty base url");

  using V = std::vector<std::string>;
  EXPECT_EQ(BaseURLCandidates("http://h"), (V{"http://h", "http://h/api"}));
  EXPECT_EQ(BaseURLCandidates("http://h/api"), (V{"http://h/api", "http://h"}));
  // A base ending in "/v1" is the case with three candidates. The order matters as much as the
  // content, since the first one that works wins.
  EXPECT_EQ(BaseURLCandidates("http://h/api/v1"),
            (V{"http://h/api/v1", "http://h/api", "http://h/api/v1/api"}));

  // The two cases move in opposite directions: the first loses the "/api" of the old base, the
  // second gains the "/api" of the new one along with another host and port.
  EXPECT_EQ(RebaseRequestURL("http://h/api/v1/agents?x=1", "http://h/api", "http://h").value(),
            "http://h/v1/agents?x=1");
  EXPECT_EQ(RebaseRequestURL("http://h/v1/agents", "http://h", "http://g:9/api").value(),
            "http://g:9/api/v1/agents");
  EXPECT_EQ(JoinURLPath("/api/", "v1"), "/api/v1");
  EXPECT_EQ(JoinURLPath("", ""), "/");

  vrelid::HTTPResponse r404;
  r404.status = 404;
  base::Error conn = base::Error::New("Post \"x\": refused");
  // The lower-case method shows that the comparison ignores case. The same error with POST is
  // refused, while a 404 allows even POST.
  EXPECT_TRUE(ShouldRetryBaseURLRequest("get", nullptr, &conn));
  EXPECT_FALSE(ShouldRetryBaseURLRequest("POST", nullptr, &conn));
  EXPECT_TRUE(ShouldRetryBaseURLRequest("POST", &r404, nullptr));
}

// The root answers 200 but with HTML, and "/api" answers 401 with JSON. The page must be rejected
// in spite of its status and the refusal accepted in spite of its own.
TEST(BaseURLTest, ProbeAcceptsAnyAnswerButNotFoundAndHTML) {
  testsupport::RecordingServer svc;
  svc.Respond([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v1/agents/heartbeat") {
      res.status = 200;
      res.set_content("<html></html>", "text/html");
    } else if (req.path == "/api/v1/agents/heartbeat") {
      res.status = 401;
      res.set_content("{}", "application/json");
    } else {
      res.status = 404;
    }
  });
  auto ctx = base::Context::Background();
  // The trailing slash is cleaned away first, so the candidates are the root and then "/api", and
  // the second is selected.
  EXPECT_EQ(ResolveWorkingBaseURL(ctx, nullptr, svc.URL("/")).value(), svc.URL("/api"));
  // Both candidates under "/x" get a 404. These are answers and not transport errors, so the
  // message ends after the list, with no cause and no hint.
  auto none = ResolveWorkingBaseURL(ctx, nullptr, svc.URL("/x"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no telvo API detected at \"" + svc.URL("/x") + "\" (tried [" +
                                        svc.URL("/x") + " " + svc.URL("/x/api") + "])");
}

TEST(BaseURLTest, FallbackRetriesOnceAtTheNewBaseAndPersistsIt) {
  testsupport::RecordingServer svc;
  svc.Respond([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/", 0) == 0) {
      // The probe sends a GET and gets 405, which is enough to show that the route exists. Other
      // requests get their own body back, so the test can see what the retry carried.
      res.status = req.path == "/api/v1/agents/heartbeat" ? 405 : 200;
      res.set_content(req.body.empty() ? "{}" : req.body, "application/json");
    } else {
      res.status = 404;
    }
  });
  testsupport::TempDir dir;
  std::string ws_path = dir.Join(".vrel/workspace.yaml");
  vrelconfig::WorktreeWorkspace ws;
  ws.telvo_url = svc.URL();
  ws.memberships.push_back({"core:x.com", "a", "", "", "team-certs/core__x.com.pem", ""});
  ASSERT_TRUE(vrelconfig::SaveWorktreeWorkspaceTo(ws_path, &ws).has_value());

  std::vector<std::string> persisted;
  // The callback notes the base and also runs the real write, so both the number of calls and the
  // stored file can be checked.
  auto state =
      std::make_shared<BaseURLFallbackState>(nullptr, svc.URL(), [&](const std::string& b) {
        persisted.push_back(b);
        ASSERT_TRUE(PersistResolvedTelvoURL(ws_path, b).has_value());
      });
  auto client =
      vrelid::HTTPClient::API().WithTransport(std::make_shared<BaseURLFallbackTransport>(state));

  // The POST to the root gets 404, the probe of the root gets 404, the probe of "/api" gets 405,
  // and the POST is then sent to "/api/v1/messages" and gets 200.
  vrelid::HTTPRequest post;
  post.method = "POST";
  post.url = svc.URL("/v1/messages");
  post.body = R"({"hello":1})";
  auto r = client.Do(base::Context::Background(), post, 1 << 20);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"hello":1})") << "the body is sent again";
  EXPECT_EQ(state->Current(), svc.URL("/api"));
  EXPECT_EQ(persisted, std::vector<std::string>{svc.URL("/api")});
  EXPECT_EQ(vrelconfig::LoadWorktreeWorkspaceFrom(ws_path).value().telvo_url, svc.URL("/api"));

  // Later requests go straight to the new base; no second probe.
  size_t seen = svc.Seen().size();
  vrelid::HTTPRequest get;
  get.url = svc.URL("/v1/agents");
  EXPECT_EQ(client.Do(base::Context::Background(), get, 1 << 20).value().status, 200);
  // Exactly one more request arrived, which rules out both a first attempt at the old base and
  // another probe.
  EXPECT_EQ(svc.Seen().size(), seen + 1);
  EXPECT_EQ(svc.Last().path, "/api/v1/agents");
}

// The server answers 404 to everything, so Refresh finds no base, the first answer comes back with
// its body and the state stays where it was.
TEST(BaseURLTest, NoRecoveredBaseReturnsTheFirstAnswerAndPostsAreNotResent) {
  testsupport::RecordingServer svc;
  svc.RespondJSON(404, R"({"detail":"nope"})");
  auto state = std::make_shared<BaseURLFallbackState>(nullptr, svc.URL(), nullptr);
  auto client =
      vrelid::HTTPClient::API().WithTransport(std::make_shared<BaseURLFallbackTransport>(state));
  vrelid::HTTPRequest get;
  get.url = svc.URL("/v1/agents");
  auto r = client.Do(base::Context::Background(), get, 1 << 20);
  EXPECT_EQ(r.value().status, 404);
  EXPECT_EQ(r->body, R"({"detail":"nope"})");
  EXPECT_EQ(state->Current(), svc.URL());

  // A POST that meets a connection error is never sent twice.
  int probes = 0;
  // Uses a port where no server is expected to listen, so that requests end in a connection error
  // and not in a status.
  auto dead = std::make_shared<BaseURLFallbackState>(nullptr, "http://127.0.0.1:1", nullptr);
  // Stands in for the probe to count how often it is asked, and offers a base that does answer.
  dead->resolve = [&](const base::Context&, const std::string&) -> base::Result<std::string> {
    ++probes;
    return svc.URL();
  };
  auto dead_client =
      vrelid::HTTPClient::API().WithTransport(std::make_shared<BaseURLFallbackTransport>(dead));
  vrelid::HTTPRequest post;
  post.method = "POST";
  post.url = "http://127.0.0.1:1/v1/messages";
  EXPECT_FALSE(dead_client.Do(base::Context::Background(), post, 1 << 20).has_value());
  // Zero shows that the retry rule turned the POST away before a new base was even looked for.
  EXPECT_EQ(probes, 0);
  vrelid::HTTPRequest get2;
  get2.url = "http://127.0.0.1:1/v1/agents";
  // The GET may be repeated: it fails, asks for a base once and is sent to the other server. The
  // 404 from there is returned as it is, since the retry itself is not retried.
  EXPECT_EQ(dead_client.Do(base::Context::Background(), get2, 1 << 20).value().status, 404);
  EXPECT_EQ(probes, 1);
}

}  // namespace
}  // namespace clientsetup
