#include "vrelid/http/http.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/scoped_env.h"

namespace vrelid {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A door that server handlers wait behind until the test lets them through. The bound only keeps
// a broken test from hanging; no test relies on it passing.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A real HTTP server on 127.0.0.1. The listening socket exists once the constructor returns
// (connections queue in its backlog until the accept loop runs), so no waiting is needed.
class TestServer {
 public:
  TestServer() {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
  }
  ~TestServer() {
    gate.Open();
    // Idle connections kept by the client would hold the server's workers until their
    // keep-alive wait ends; close them so the server stops at once.
    internal::DropIdleConnectionsForTest();
    // stop() only acts on a running server; the accept loop may not have started yet.
    while (!svr_.is_running()) std::this_thread::yield();
    svr_.stop();
  }

  httplib::Server& svr() { return svr_; }
  int port() const { return port_; }
  std::string URL(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  Gate gate;

 private:
  httplib::Server svr_;
  int port_ = -1;
  std::jthread thread_;
};

using testsupport::ScopedEnv;

HTTPRequest get(std::string url) {
  HTTPRequest req;
  req.url = std::move(url);
  return req;
}

// Every request test runs twice: over the plain path for this machine and through the HTTP
// library (which is what any other host gets).
class EngineTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { internal::SetPlainHTTPForTest(GetParam()); }
  void TearDown() override { internal::SetPlainHTTPForTest(true); }
};
class HTTPClientTest : public EngineTest {};
class HTTPStreamTest : public EngineTest {};
class ConnectionReuseTest : public EngineTest {};
std::string engineName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Plain" : "Library";
}
INSTANTIATE_TEST_SUITE_P(Engines, HTTPClientTest, ::testing::Bool(), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, HTTPStreamTest, ::testing::Bool(), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, ConnectionReuseTest, ::testing::Bool(), engineName);

// ---- APITimeout ---------------------------------------------------------------------------------

TEST(APITimeoutTest, ReadsTheVariableAndWarnsOncePerProcess) {
  std::vector<std::string> warnings;
  internal::SetAPITimeoutWarningSinkForTest(
      [&](std::string_view text) { warnings.emplace_back(text); });

  struct Case {
    const char* value;  // nullptr: unset
    base::Duration want;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {nullptr, 30s, nullptr},
      {"", 30s, nullptr},
      {"2m", 2min, nullptr},
      {" 1m30s ", 90s, nullptr},
      {"250ms", 250ms, nullptr},
      {"0", 30s, "Warning: invalid TELVO_HTTP_TIMEOUT \"0\"; using default 30s\n"},
      {"-5s", 30s, "Warning: invalid TELVO_HTTP_TIMEOUT \"-5s\"; using default 30s\n"},
      {" soon ", 30s, "Warning: invalid TELVO_HTTP_TIMEOUT \"soon\"; using default 30s\n"},
      {"10", 30s, "Warning: invalid TELVO_HTTP_TIMEOUT \"10\"; using default 30s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    internal::ResetAPITimeoutWarningForTest();
    warnings.clear();
    ScopedEnv env("TELVO_HTTP_TIMEOUT", c.value);
    EXPECT_EQ(APITimeout(), c.want);
    EXPECT_EQ(APITimeout(), c.want);
    EXPECT_EQ(HTTPClient::API().Timeout(), c.want);
    if (c.warning) {
      EXPECT_THAT(warnings, ::testing::ElementsAre(c.warning));
    } else {
      EXPECT_THAT(warnings, ::testing::IsEmpty());
    }
  }

  // The latch is per process, not per value: a second bad value after the first stays silent.
  internal::ResetAPITimeoutWarningForTest();
  warnings.clear();
  {
    ScopedEnv env("TELVO_HTTP_TIMEOUT", "0");
    APITimeout();
  }
  {
    ScopedEnv env("TELVO_HTTP_TIMEOUT", "bad");
    APITimeout();
  }
  EXPECT_EQ(warnings.size(), 1u);
  internal::SetAPITimeoutWarningSinkForTest(nullptr);
}

TEST_P(HTTPClientTest, KindsHaveTheirLimits) {
  ScopedEnv env("TELVO_HTTP_TIMEOUT", "45s");
  EXPECT_EQ(HTTPClient::API().Timeout(), 45s);
  EXPECT_EQ(HTTPClient::API().HeaderTimeout(), 45s);
  EXPECT_EQ(HTTPClient::Stream().Timeout(), 0s);
  EXPECT_EQ(HTTPClient::Stream().HeaderTimeout(), 30s);
  EXPECT_EQ(HTTPClient::Default().Timeout(), 0s);
  EXPECT_EQ(HTTPClient::Default().HeaderTimeout(), 0s);
  auto c = HTTPClient::API().WithTimeout(1s).WithHeaderTimeout(0s);
  EXPECT_EQ(c.Timeout(), 1s);
  EXPECT_EQ(c.HeaderTimeout(), 0s);
}

TEST_P(HTTPClientTest, LongestTimeoutFromTheEnvironmentStillWorks) {
  // The largest duration the variable can hold ends after the clock does; the limit is held at
  // the clock's end instead of wrapping into the past.
  ScopedEnv env("TELVO_HTTP_TIMEOUT", "2562047h47m16.854775807s");
  ASSERT_EQ(APITimeout(), base::Duration::max());
  TestServer server;
  server.svr().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fine", "text/plain");
  });
  auto ctx = base::Context::Background().WithTimeout(base::Duration::max());
  auto resp = HTTPClient::API().Do(ctx, get(server.URL("/ok")), kNoBodyLimit);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->body, "fine");
}

// ---- Do -----------------------------------------------------------------------------------------

TEST_P(HTTPClientTest, SendsTheRequestAsGivenAndReadsTheReply) {
  TestServer server;
  httplib::Request seen;
  server.svr().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.status = 201;
    res.set_header("X-Latest-Client-Version", "1.2.3");
    res.set_header("X-Multi", "a");
    res.set_header("X-Multi", "b");
    res.set_content("got:" + req.body, "application/json");
  });

  HTTPRequest req;
  req.method = "POST";
  req.url = server.URL("/echo");
  req.headers.Add("X-Custom", "value one");
  req.body = R"({"a":1})";
  auto resp = HTTPClient::Default().Do(base::Context::Background(), req, kNoBodyLimit);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();

  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"(got:{"a":1})");
  EXPECT_FALSE(resp->body_truncated);
  EXPECT_EQ(resp->Header("x-latest-client-version"), "1.2.3");
  EXPECT_EQ(resp->Header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(resp->headers.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(resp->Header("X-Absent"), "");

  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.get_header_value("X-Custom"), "value one");
  EXPECT_EQ(seen.get_header_value("Content-Length"), "7");
  // Nothing the caller did not ask for.
  EXPECT_FALSE(seen.has_header("Content-Type"));
  EXPECT_FALSE(seen.has_header("Accept"));
}

TEST_P(HTTPClientTest, MethodsAndBodies) {
  TestServer server;
  auto record = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(
        fmt::format(
            "{} len={} body={}", req.method,
            (req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "-"),
            req.body),
        "text/plain");
  };
  server.svr().Get("/m", record);
  server.svr().Post("/m", record);
  server.svr().Put("/m", record);
  server.svr().Patch("/m", record);
  server.svr().Delete("/m", record);

  struct Case {
    const char* method;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"GET", "", "GET len=- body="},     {"DELETE", "", "DELETE len=- body="},
      {"POST", "", "POST len=0 body="},   {"PUT", "{}", "PUT len=2 body={}"},
      {"PATCH", "", "PATCH len=0 body="}, {"DELETE", "x", "DELETE len=1 body=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    HTTPRequest req = get(server.URL("/m"));
    req.method = c.method;
    req.body = c.body;
    auto resp = HTTPClient::Default().Do(base::Context::Background(), req, kNoBodyLimit);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->body, c.want);
  }

  HTTPRequest head = get(server.URL("/m"));
  head.method = "HEAD";
  auto resp = HTTPClient::Default().Do(base::Context::Background(), head, kNoBodyLimit);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
}

TEST_P(HTTPClientTest, BodyLimitCutsTheBody) {
  TestServer server;
  std::string big(1 << 20, 'x');
  server.svr().Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("0123456789", "text/plain");
  });
  server.svr().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  auto client = HTTPClient::API();
  auto ctx = base::Context::Background();

  auto cut = client.Do(ctx, get(server.URL("/small")), 4);
  ASSERT_TRUE(cut.has_value()) << cut.error().Message();
  EXPECT_EQ(cut->body, "0123");
  EXPECT_TRUE(cut->body_truncated);
  EXPECT_EQ(cut->status, 200);

  auto exact = client.Do(ctx, get(server.URL("/small")), 10);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body, "0123456789");
  EXPECT_FALSE(exact->body_truncated);

  auto none = client.Do(ctx, get(server.URL("/small")), 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->body, "");
  EXPECT_TRUE(none->body_truncated);

  auto big_cut = client.Do(ctx, get(server.URL("/big")), 1000);
  ASSERT_TRUE(big_cut.has_value());
  EXPECT_EQ(big_cut->body, big.substr(0, 1000));
  EXPECT_TRUE(big_cut->body_truncated);

  auto whole = client.Do(ctx, get(server.URL("/big")), 10 << 20);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body, big);
  EXPECT_FALSE(whole->body_truncated);
}

TEST_P(HTTPClientTest, APIOverallLimitCoversHeadersAndBody) {
  TestServer server;
  server.svr().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    server.gate.Wait();
    res.set_content("late", "text/plain");
  });
  server.svr().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("first", 5);
      server.gate.Wait();
      sink.done();
      return true;
    });
  });
  auto client = HTTPClient::API().WithTimeout(200ms);

  auto slow = client.Do(base::Context::Background(), get(server.URL("/slow")), kNoBodyLimit);
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_TRUE(IsTimeout(slow.error()));
  EXPECT_FALSE(IsNotConnected(slow.error())) << "the request reached the server";
  EXPECT_EQ(slow.error().Message(),
            fmt::format("Get \"{}\": context deadline exceeded (Client.Timeout exceeded while "
                        "awaiting headers)",
                        server.URL("/slow")));

  auto trickle = client.Do(base::Context::Background(), get(server.URL("/trickle")), kNoBodyLimit);
  ASSERT_FALSE(trickle.has_value());
  EXPECT_TRUE(trickle.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_THAT(trickle.error().Message(), HasSubstr("while reading body"));
}

TEST_P(HTTPClientTest, HeaderLimitOfTheStreamKind) {
  TestServer server;
  server.svr().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    server.gate.Wait();
    res.set_content("late", "text/plain");
  });
  auto client = HTTPClient::Stream().WithHeaderTimeout(200ms);
  auto opened = client.Open(base::Context::Background(), get(server.URL("/slow")));
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Is(ErrTimeout()));
  EXPECT_TRUE(IsTimeout(opened.error()));
  EXPECT_FALSE(opened.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_EQ(opened.error().Message(),
            fmt::format("Get \"{}\": timeout awaiting response headers", server.URL("/slow")));
}

TEST_P(HTTPClientTest, ContextEndsARequest) {
  TestServer server;
  server.svr().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    server.gate.Wait();
    res.set_content("late", "text/plain");
  });
  auto client = HTTPClient::Default();

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto pre = client.Do(ctx, get(server.URL("/slow")), kNoBodyLimit);
  ASSERT_FALSE(pre.has_value());
  EXPECT_TRUE(pre.error().Is(base::ErrCanceled()));

  std::promise<void> reached;
  server.svr().Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    reached.set_value();
    server.gate.Wait();
    res.set_content("late", "text/plain");
  });
  auto [ctx2, cancel2] = base::Context::Background().WithCancel();
  std::jthread canceler([&] {
    reached.get_future().wait();  // the request is at the server
    cancel2();
  });
  auto mid = client.Do(ctx2, get(server.URL("/held")), kNoBodyLimit);
  ASSERT_FALSE(mid.has_value());
  EXPECT_TRUE(mid.error().Is(base::ErrCanceled()));
  EXPECT_EQ(mid.error().Message(),
            fmt::format("Get \"{}\": context canceled", server.URL("/held")));
  EXPECT_FALSE(IsTimeout(mid.error()));

  auto deadline = client.Do(base::Context::Background().WithTimeout(150ms),
                            get(server.URL("/slow")), kNoBodyLimit);
  ASSERT_FALSE(deadline.has_value());
  EXPECT_TRUE(deadline.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_EQ(deadline.error().Message(),
            fmt::format("Get \"{}\": context deadline exceeded", server.URL("/slow")));
}

TEST_P(HTTPClientTest, FollowsRedirectsAndReportsTheFinalResponse) {
  TestServer server;
  server.svr().Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Hop", "old");
    res.set_redirect("/new", 302);
    res.set_content("redirect body", "text/plain");
  });
  server.svr().Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("final", "text/plain");
  });
  auto resp =
      HTTPClient::Default().Do(base::Context::Background(), get(server.URL("/old")), kNoBodyLimit);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "final");
  EXPECT_FALSE(resp->headers.Has("X-Hop"));

  auto stream = HTTPClient::Stream().Open(base::Context::Background(), get(server.URL("/old")));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  EXPECT_EQ((*stream)->Status(), 200);
  EXPECT_EQ((*stream)->ReadAll(100).value(), "final");
}

// Every header that speaks for the caller, each alone: a redirect to another origin (another
// port here) is refused before anything reaches it, while the same redirect within the origin
// carries the header along, and a request carrying none of them follows it.
TEST_P(HTTPClientTest, RedirectsCarryNoIdentityToAnotherOrigin) {
  TestServer origin;
  TestServer elsewhere;
  std::mutex mu;
  std::vector<std::pair<std::string, HTTPHeaders>> reached;  // path and headers, at `elsewhere`
  std::vector<HTTPHeaders> home;                             // headers of /home at `origin`
  origin.svr().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.URL("/landed"), 302);
  });
  origin.svr().Get("/stay", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/home", 302);
  });
  origin.svr().Get("/home", [&](const httplib::Request& req, httplib::Response& res) {
    HTTPHeaders h;
    for (const auto& [k, v] : req.headers) h.Add(k, v);
    std::lock_guard lock(mu);
    home.push_back(std::move(h));
    res.set_content("home", "text/plain");
  });
  elsewhere.svr().Get("/landed", [&](const httplib::Request& req, httplib::Response& res) {
    HTTPHeaders h;
    for (const auto& [k, v] : req.headers) h.Add(k, v);
    std::lock_guard lock(mu);
    reached.emplace_back(req.path, std::move(h));
    res.set_content("landed", "text/plain");
  });

  const std::pair<std::string, std::string> identities[] = {
      {"Authorization", "Bearer secret"},
      {"Proxy-Authorization", "Basic c2VjcmV0"},
      {"Cookie", "session=secret"},
      {"X-VRELID-Team-Certificate", "certificate"},
      {"X-TELVO-Timestamp", "2026-01-01T00:00:00Z"},
      {"X-TELVO-DID-VREL", "did:vrel:abc"},
      {"X-TELVO-Signed-Payload", "payload"},
      {"x-a2a-api-key", "key"},
  };
  auto ctx = base::Context::Background();
  for (const auto& [name, value] : identities) {
    SCOPED_TRACE(name);
    HTTPRequest away = get(origin.URL("/away"));
    away.headers.Set(name, value);
    auto refused = HTTPClient::API().Do(ctx, away, kNoBodyLimit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().Message(),
                HasSubstr(fmt::format("redirect to another origin \"{}\" refused",
                                      elsewhere.URL("/landed"))));
    HTTPRequest stay = get(origin.URL("/stay"));
    stay.headers.Set(name, value);
    auto kept = HTTPClient::API().Do(ctx, stay, kNoBodyLimit);
    ASSERT_TRUE(kept.has_value()) << kept.error().Message();
    EXPECT_EQ(kept->body, "home");
    std::lock_guard lock(mu);
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home.back().Get(name), value);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(reached.empty());
  }

  HTTPRequest plain = get(origin.URL("/away"));
  plain.headers.Set("Accept", "text/plain");
  auto followed = HTTPClient::API().Do(ctx, plain, kNoBodyLimit);
  ASSERT_TRUE(followed.has_value()) << followed.error().Message();
  EXPECT_EQ(followed->body, "landed");
  // A stream follows the same rule.
  HTTPRequest signed_stream = get(origin.URL("/away"));
  signed_stream.headers.Set("X-VRELID-Team-Certificate", "certificate");
  EXPECT_FALSE(HTTPClient::Stream().Open(ctx, signed_stream).has_value());
  std::lock_guard lock(mu);
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].second.Get("Accept"), "text/plain");
}

// A request whose body holds a signature (as a namespace controller's cleanup does) and no header
// that speaks for the caller: whatever the redirect code, the body never reaches another origin,
// while a redirect within the origin is still followed.
TEST_P(HTTPClientTest, ABodyNeverFollowsARedirectToAnotherOrigin) {
  TestServer origin;
  TestServer elsewhere;
  std::atomic<int> reached{0};
  std::mutex mu;
  std::vector<std::string> home_bodies;
  auto record = [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.set_content("landed", "text/plain");
  };
  elsewhere.svr().Post("/landed", record);
  elsewhere.svr().Get("/landed", record);
  origin.svr().Post("/home", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    home_bodies.push_back(req.body);
    res.set_content("home", "text/plain");
  });
  std::atomic<int> code{0};
  origin.svr().Post("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.URL("/landed"), code.load());
  });
  origin.svr().Post("/stay", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/home", code.load());
  });
  const std::string body = R"({"domain":"d.example","controller_signature":"c2ln"})";
  for (int c : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(c);
    code = c;
    HTTPRequest away;
    away.method = "POST";
    away.url = origin.URL("/away");
    away.headers.Set("Content-Type", "application/json");
    away.body = body;
    auto refused = HTTPClient::API().Do(base::Context::Background(), away, kNoBodyLimit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().Message(),
                HasSubstr(fmt::format(
                    "redirect to another origin \"{}\" refused: the request carries a body",
                    elsewhere.URL("/landed"))));
    EXPECT_EQ(reached.load(), 0);

    // 307 and 308 keep the body within the origin; the others may turn it into a GET.
    if (c != 307 && c != 308) continue;
    HTTPRequest stay = away;
    stay.url = origin.URL("/stay");
    auto kept = HTTPClient::API().Do(base::Context::Background(), stay, kNoBodyLimit);
    ASSERT_TRUE(kept.has_value()) << kept.error().Message();
    EXPECT_EQ(kept->body, "home");
    std::lock_guard lock(mu);
    ASSERT_FALSE(home_bodies.empty());
    EXPECT_EQ(home_bodies.back(), body);
  }
}

TEST(HTTPRedirectRuleTest, HTTPSNeverBecomesHTTPAndIdentityStaysOnItsOrigin) {
  HTTPHeaders none{{"Accept", "application/json"}};
  HTTPHeaders signed_headers{{"X-TELVO-Timestamp", "t"}};
  struct Case {
    const char* from;
    const char* to;
    const HTTPHeaders* sent;
    const char* want;  // "" when the redirect may be followed
    const char* body = "";
  };
  const Case cases[] = {
      {"https://a.example/x", "http://a.example/x", &none, "redirect from https to"},
      {"https://a.example/x", "http://b.example/x", &signed_headers, "redirect from https to"},
      {"HTTPS://a.example/x", "https://b.example/y", &none, ""},
      {"https://a.example/x", "https://b.example/y", &signed_headers, "another origin"},
      {"https://a.example/x", "https://a.example:8443/y", &signed_headers, "another origin"},
      {"https://a.example/x", "https://A.example:443/y", &signed_headers, ""},
      {"http://a.example/x", "https://a.example/y", &signed_headers, "another origin"},
      {"http://a.example/x", "http://a.example:80/y?q", &signed_headers, ""},
      {"http://127.0.0.1:1/x", "http://localhost:1/x", &signed_headers, "another origin"},
      {"http://a.example/x", "http://user@b.example/", &none, ""},
      {"http://[::1]:80/x", "http://[::1]/y", &signed_headers, ""},
      // A body may carry a signature of its own: it stays on its origin too.
      {"https://a.example/x", "https://b.example/x", &none, "carries a body", "{}"},
      {"http://a.example/x", "http://a.example:8080/x", &none, "carries a body", "x"},
      {"https://a.example/x", "https://a.example:443/y", &none, "", "{\"signature\":\"s\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.from, c.to));
    auto r = internal::CheckRedirect(*c.sent, c.body, c.from, c.to);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
    }
  }
}

TEST_P(HTTPClientTest, TransportFailuresNameTheRequest) {
  int closed_port;
  {
    TestServer gone;
    closed_port = gone.port();
  }
  auto client = HTTPClient::API();
  auto ctx = base::Context::Background();

  std::string url = fmt::format("http://user:secret@127.0.0.1:{}/x", closed_port);
  auto refused = client.Do(ctx, get(url), kNoBodyLimit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(),
              HasSubstr(fmt::format("Get \"http://user:xxxxx@127.0.0.1:{}/x\": ", closed_port)));
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr("secret")));
  EXPECT_FALSE(IsTimeout(refused.error()));
  EXPECT_TRUE(IsNotConnected(refused.error())) << "nothing of the request was sent";

  auto scheme = client.Do(ctx, get("ftp://127.0.0.1/x"), kNoBodyLimit);
  ASSERT_FALSE(scheme.has_value());
  EXPECT_THAT(scheme.error().Message(), HasSubstr("unsupported protocol scheme \"ftp\""));

  auto bad = client.Do(ctx, get("not a url"), kNoBodyLimit);
  EXPECT_FALSE(bad.has_value());
}

TEST_P(HTTPClientTest, RefusesHeaderInjection) {
  TestServer server;
  int hits = 0;
  server.svr().Get("/x", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"X-Note", "ok\r\nX-Admin: 1"},
      {"X-Note", "a\nb"},
      {"X-Bad Name", "v"},
      {"X-Bad:Name", "v"},
      {"", "v"},
  };
  for (const Case& c : cases) {
    HTTPRequest req = get(server.URL("/x"));
    req.headers.Add(c.name, c.value);
    auto resp = HTTPClient::Default().Do(base::Context::Background(), req, kNoBodyLimit);
    ASSERT_FALSE(resp.has_value()) << c.name;
    EXPECT_THAT(resp.error().Message(), HasSubstr("invalid header field"));
  }
  HTTPRequest req = get(server.URL("/x"));
  req.method = "GE T";
  EXPECT_FALSE(HTTPClient::Default().Do(base::Context::Background(), req, kNoBodyLimit));
  EXPECT_EQ(hits, 0);
}

TEST_P(HTTPClientTest, LoopbackIsNeverProxied) {
  int dead_port;
  {
    TestServer gone;
    dead_port = gone.port();
  }
  TestServer server;
  server.svr().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  std::string proxy = fmt::format("http://127.0.0.1:{}", dead_port);
  ScopedEnv p1("http_proxy", proxy.c_str());
  ScopedEnv p2("all_proxy", proxy.c_str());
  ScopedEnv p3("no_proxy", nullptr);
  ScopedEnv p4("NO_PROXY", nullptr);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto resp = HTTPClient::Default().Do(base::Context::Background(),
                                         get(fmt::format("http://{}:{}/x", host, server.port())),
                                         kNoBodyLimit);
    ASSERT_TRUE(resp.has_value()) << host << ": " << resp.error().Message();
    EXPECT_EQ(resp->body, "direct");
  }
}

// ---- streams ------------------------------------------------------------------------------------

// Serves `first` at once, then holds the response open until the gate opens.
void serveOpenStream(TestServer& server, const std::string& path, std::string first) {
  server.svr().Get(path, [&server, first](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider("text/event-stream",
                                     [&server, first](size_t offset, httplib::DataSink& sink) {
                                       if (offset == 0)
                                         return sink.write(first.data(), first.size());
                                       server.gate.Wait();
                                       sink.done();
                                       return true;
                                     });
  });
}

TEST_P(HTTPStreamTest, ReadsLinesAsTheyArrive) {
  TestServer server;
  server.svr().Get("/lines", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("event: a\r\ndata: 1", 17);
      } else if (offset == 17) {
        sink.write("2\n\n", 3);
        sink.write("tail", 4);
      } else {
        sink.done();
      }
      return true;
    });
  });
  auto stream = HTTPClient::Stream().Open(base::Context::Background(), get(server.URL("/lines")));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  HTTPStream& s = **stream;
  EXPECT_EQ(s.Status(), 200);
  EXPECT_EQ(s.Header("content-type"), "text/plain");
  EXPECT_EQ(s.ReadLine().value(), "event: a\r\n");
  EXPECT_EQ(s.ReadLine().value(), "data: 12\n");
  EXPECT_EQ(s.ReadLine().value(), "\n");
  EXPECT_EQ(s.ReadLine().value(), "tail");
  auto end = s.ReadLine();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrEOF()));
  char buf[8];
  EXPECT_TRUE(s.Read(buf).error().Is(ErrEOF()));
}

TEST_P(HTTPStreamTest, OpenReturnsWithHeadersBeforeAnyBody) {
  TestServer server;
  server.svr().Get("/quiet", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Latest-Client-Version", "9.9.9");
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      server.gate.Wait();
      sink.write("body after the gate", 19);
      sink.done();
      return true;
    });
  });
  auto stream = HTTPClient::Stream().Open(base::Context::Background(), get(server.URL("/quiet")));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  EXPECT_EQ((*stream)->Status(), 404);
  EXPECT_EQ((*stream)->Header("X-Latest-Client-Version"), "9.9.9");
  server.gate.Open();
  EXPECT_EQ((*stream)->ReadAll(4).value(), "body");
  EXPECT_EQ((*stream)->ReadAll(1024).value(), " after the gate");
}

TEST_P(HTTPStreamTest, CloseFromAnotherThreadEndsABlockedRead) {
  TestServer server;
  serveOpenStream(server, "/events", "data: 1\n\n");
  auto stream = HTTPClient::Stream().Open(base::Context::Background(), get(server.URL("/events")));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  HTTPStream& s = **stream;

  std::promise<void> got_first;
  auto reader = std::async(std::launch::async, [&] {
    EXPECT_EQ(s.ReadLine().value(), "data: 1\n");
    EXPECT_EQ(s.ReadLine().value(), "\n");
    got_first.set_value();
    return s.ReadLine();  // blocks: the server sends nothing more
  });
  got_first.get_future().wait();
  s.Close();
  auto blocked = reader.get();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Is(ErrBodyClosed()));

  s.Close();  // idempotent
  EXPECT_TRUE(s.ReadLine().error().Is(ErrBodyClosed()));
}

TEST_P(HTTPStreamTest, CloseBeforeReadingAndDestroyWithoutReading) {
  TestServer server;
  serveOpenStream(server, "/events", "data: 1\n\n");
  auto ctx = base::Context::Background();
  auto a = HTTPClient::Stream().Open(ctx, get(server.URL("/events")));
  ASSERT_TRUE(a.has_value());
  (*a)->Close();
  char buf[4];
  EXPECT_TRUE((*a)->Read(buf).error().Is(ErrBodyClosed()));

  auto b = HTTPClient::Stream().Open(ctx, get(server.URL("/events")));
  ASSERT_TRUE(b.has_value());
  b->reset();  // destroying an unread stream ends its transfer
}

TEST_P(HTTPStreamTest, ContextEndsABlockedRead) {
  TestServer server;
  serveOpenStream(server, "/events", "data: 1\n");

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto stream = HTTPClient::Stream().Open(ctx, get(server.URL("/events")));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  HTTPStream& s = **stream;
  EXPECT_EQ(s.ReadLine().value(), "data: 1\n");
  std::jthread canceler([&] { cancel(); });
  auto blocked = s.ReadLine();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Is(base::ErrCanceled()));
  EXPECT_TRUE(s.ReadLine().error().Is(base::ErrCanceled()));

  auto timed = HTTPClient::Stream().Open(base::Context::Background().WithTimeout(300ms),
                                         get(server.URL("/events")));
  ASSERT_TRUE(timed.has_value()) << timed.error().Message();
  EXPECT_EQ((*timed)->ReadLine().value(), "data: 1\n");
  auto expired = (*timed)->ReadLine();
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().Is(base::ErrDeadlineExceeded()));
}

TEST_P(HTTPStreamTest, BodyCutShortByTheServerIsAnError) {
  TestServer server;
  server.svr().Get("/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Length", "100");
    res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("only this", 9);
      return false;  // drops the connection
    });
  });
  auto stream = HTTPClient::Stream().Open(base::Context::Background(), get(server.URL("/short")));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  auto all = (*stream)->ReadAll(1000);
  ASSERT_FALSE(all.has_value());
  EXPECT_FALSE(all.error().Is(ErrEOF()));
}

// ---- escaping -----------------------------------------------------------------------------------

TEST(EscapeTest, PathSegment) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"did:vrel:3xYz/x", "did:vrel:3xYz%2Fx"},
      {"did:key:z6MkabcDEF123", "did:key:z6MkabcDEF123"},
      {"a b", "a%20b"},
      {"a;b,c?d#e%f", "a%3Bb%2Cc%3Fd%23e%25f"},
      {"-_.~$&+=:@", "-_.~$&+=:@"},
      {"é", "%C3%A9"},
      {"\x01\x7f\xff", "%01%7F%FF"},
      {"!*'()[]", "%21%2A%27%28%29%5B%5D"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.want) << c.in;
}

TEST(EscapeTest, QueryEscapeAndBuilder) {
  EXPECT_EQ(QueryEscape("a b&c=d/e:f"), "a+b%26c%3Dd%2Fe%3Af");
  EXPECT_EQ(QueryEscape("2025-03-14T09:26:53Z"), "2025-03-14T09%3A26%3A53Z");
  EXPECT_EQ(QueryEscape("-_.~é+"), "-_.~%C3%A9%2B");

  EXPECT_EQ(QueryBuilder().Encode(), "");
  EXPECT_EQ(QueryBuilder().Add("a", "").Add("b", " \t ").Encode(), "");
  QueryBuilder q;
  q.Add("status", " open ").Add("skip", "  ").Add("assignee", "did:vrel:x y").Add("limit", "10");
  q.Add("a key", "v&w");
  EXPECT_EQ(q.Encode(), "?status=open&assignee=did%3Avrel%3Ax+y&limit=10&a+key=v%26w");
}

TEST(HTTPHeadersTest, CaseInsensitiveAndOrdered) {
  HTTPHeaders h{{"Accept", "a"}, {"X-One", "1"}, {"accept", "b"}};
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"a", "b"}));
  h.Set("AcCePt", "c");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.Fields()[0], (HTTPHeaders::Field{"AcCePt", "c"}));
  EXPECT_EQ(h.Fields()[1], (HTTPHeaders::Field{"X-One", "1"}));
  h.Set("X-Two", "2");
  EXPECT_EQ(h.Fields()[2].first, "X-Two");
  h.Del("x-one");
  EXPECT_FALSE(h.Has("X-One"));
  EXPECT_EQ(h.Get("X-One"), "");
}

// ---- connection reuse ---------------------------------------------------------------------------

// A server that tells its connections apart by the client's port and can hold requests until a
// given number of them are in flight at once.
class CountingServer {
 public:
  CountingServer() {
    server_.svr().set_keep_alive_max_count(1000);
    server_.svr().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lock(mu_);
        ports_.insert(req.remote_port);
        // Held requests wait until `hold_` of them have arrived.
        if (++arrived_ >= hold_) cv_.notify_all();
        cv_.wait_for(lock, 30s, [this] { return arrived_ >= hold_; });
      }
      res.set_content("ok", "text/plain");
    });
  }

  std::string URL(std::string_view path = "/") const { return server_.URL(path); }
  void HoldUntil(int n) {
    std::lock_guard lock(mu_);
    hold_ = n;
    arrived_ = 0;
  }
  size_t Connections() {
    std::lock_guard lock(mu_);
    return ports_.size();
  }

  // Sends `n` requests at once, each on its own thread, and waits for all of them.
  void Burst(int n) {
    HoldUntil(n);
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        auto resp = HTTPClient::Default().Do(base::Context::Background(), get(URL()), 1024);
        EXPECT_TRUE(resp.has_value() && resp->status == 200);
      });
    }
    threads.clear();  // joins
    HoldUntil(0);
  }

 private:
  TestServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> ports_;
  int arrived_ = 0;
  int hold_ = 0;
};

TEST_P(ConnectionReuseTest, SequentialRequestsShareOneConnection) {
  internal::DropIdleConnectionsForTest();
  CountingServer server;
  auto ctx = base::Context::Background();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(HTTPClient::Default().Do(ctx, get(server.URL()), 1024).has_value());
    ASSERT_TRUE(HTTPClient::API().Do(ctx, get(server.URL("/x")), 1024).has_value());
    auto stream = HTTPClient::Stream().Open(ctx, get(server.URL()));
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*stream)->ReadAll(1024).has_value());  // read to the end: reusable
  }
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_EQ(internal::IdleConnectionsForTest(), 1u);

  // A stream closed before its end takes its connection with it.
  auto open = HTTPClient::Stream().Open(ctx, get(server.URL()));
  ASSERT_TRUE(open.has_value());
  (*open)->Close();
  open->reset();
  EXPECT_EQ(internal::IdleConnectionsForTest(), 0u);
  ASSERT_TRUE(HTTPClient::Default().Do(ctx, get(server.URL()), 1024).has_value());
  EXPECT_EQ(server.Connections(), 2u);
}

// A connection opened ahead is the one the next request to that host uses; only plain
// loopback URLs are opened ahead, and a host that takes no connection is the error.
TEST_P(ConnectionReuseTest, PreconnectedLoopbackConnectionServesTheNextRequest) {
  internal::DropIdleConnectionsForTest();
  CountingServer server;
  auto ctx = base::Context::Background();
  auto opened = PreconnectLoopback(ctx, server.URL("/v1"));
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(*opened, GetParam());
  if (!GetParam()) {
    EXPECT_EQ(internal::IdleConnectionsForTest(), 0u);
    return;
  }
  EXPECT_EQ(internal::IdleConnectionsForTest(), 1u);
  ASSERT_TRUE(PreconnectLoopback(ctx, server.URL("/other")).value());  // the same one, kept
  EXPECT_EQ(internal::IdleConnectionsForTest(), 1u);
  ASSERT_TRUE(HTTPClient::API().Do(ctx, get(server.URL("/x")), 1024).has_value());
  ASSERT_TRUE(HTTPClient::API().Do(ctx, get(server.URL("/y")), 1024).has_value());
  EXPECT_EQ(server.Connections(), 1u);

  EXPECT_FALSE(PreconnectLoopback(ctx, "https://127.0.0.1:1/").value());
  EXPECT_FALSE(PreconnectLoopback(ctx, "http://example.com/").value());
  auto refused = PreconnectLoopback(ctx, "http://127.0.0.1:1/api");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "dial tcp 127.0.0.1:1: connect: Connection refused");
}

TEST_P(ConnectionReuseTest, IdleLimitsPerHostInAllAndInTime) {
  internal::DropIdleConnectionsForTest();
  CountingServer a;
  // Six at once need six connections; four of them are kept afterwards.
  a.Burst(6);
  EXPECT_EQ(a.Connections(), 6u);
  EXPECT_EQ(internal::IdleConnectionsForTest(), 4u);
  // The next six at once reuse those four and open two more.
  a.Burst(6);
  EXPECT_EQ(a.Connections(), 8u);

  // Three hosts with four idle each would be twelve: ten are kept.
  CountingServer b, c;
  b.Burst(4);
  c.Burst(4);
  EXPECT_EQ(internal::IdleConnectionsForTest(), 10u);

  // After 15 s of idleness a connection is closed, not reused.
  std::atomic<int64_t> skew_ms{0};
  internal::SetConnectionClockForTest(
      [&] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(skew_ms.load()); });
  skew_ms = 15'001;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(HTTPClient::Default().Do(ctx, get(c.URL()), 1024).has_value());
  EXPECT_EQ(c.Connections(), 5u);
  EXPECT_EQ(internal::IdleConnectionsForTest(), 1u);
  internal::SetConnectionClockForTest(nullptr);
  internal::DropIdleConnectionsForTest();
}

TEST_P(HTTPClientTest, DotSegmentsReachTheServerAsWritten) {
  TestServer server;
  std::mutex mu;
  std::string seen;
  server.svr().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen = req.target;
    res.set_content("ok", "text/plain");
  });
  for (std::string path :
       {"/v1/tasks/" + EscapePathSegment("..") + "/x", "/v1/tasks/" + EscapePathSegment(".") + "/x",
        std::string("/v1/tasks/.."), std::string("/a/./b/../c"), std::string("/v1/%2E%2E/x")}) {
    SCOPED_TRACE(path);
    auto resp = HTTPClient::Default().Do(base::Context::Background(), get(server.URL(path)), 1024);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, path);
  }
}

}  // namespace
}  // namespace vrelid
