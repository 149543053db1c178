#include "vrelid/http/http_errors.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

namespace vrelid {
namespace {

// Replies of a registry-like server, fetched over a real connection so that the records are
// built from what the transport hands over.
class RegistryReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    svr_.Get("/v1/did/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"detail":"  identity not found "})", "application/json");
    });
    svr_.Post("/v1/namespaces", [](const httplib::Request&, httplib::Response& res) {
      res.status = 409;
      res.set_content(R"({"detail":{"code":" namespace_taken ","message":" already claimed "}})",
                      "application/json");
    });
    svr_.Get("/v1/broken",
             [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    svr_.Get("/v1/text", [](const httplib::Request&, httplib::Response& res) {
      res.status = 502;
      res.set_content("\n  bad gateway \n", "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
  }
  void TearDown() override {
    internal::DropIdleConnectionsForTest();  // or the server waits out their keep-alive
    while (!svr_.is_running()) std::this_thread::yield();
    svr_.stop();
  }

  HTTPResponse fetch(std::string method, std::string path) {
    HTTPRequest req;
    req.method = std::move(method);
    req.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    auto resp = HTTPClient::API().Do(base::Context::Background(), req, kNoBodyLimit);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp.value_or(HTTPResponse{});
  }

  httplib::Server svr_;
  int port_ = -1;
  std::jthread thread_;
};

TEST_F(RegistryReplies, TextDetail) {
  HTTPResponse resp = fetch("GET", "/v1/did/missing");
  base::Error err = base::Errorf("resolve did:vrel:x: {}", parseRegistryError(resp));
  const auto* reg = err.As<RegistryError>();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->status_code, 404);
  EXPECT_EQ(reg->detail, "  identity not found ");
  EXPECT_EQ(reg->code, "");
  EXPECT_FALSE(reg->HasCode("not_found"));
  EXPECT_EQ(err.Message(), "resolve did:vrel:x: registry http 404:   identity not found ");
  EXPECT_EQ(HTTPStatusCode(err), 404);
  EXPECT_EQ(HTTPErrorBody(err), "  identity not found ");
  EXPECT_EQ(readBodyString(&resp), "  identity not found ");
}

TEST_F(RegistryReplies, StructuredDetail) {
  HTTPResponse resp = fetch("POST", "/v1/namespaces");
  base::Error err = parseRegistryError(resp);
  const auto* reg = err.As<RegistryError>();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->status_code, 409);
  EXPECT_EQ(reg->detail, resp.body);
  EXPECT_EQ(reg->code, "namespace_taken");
  EXPECT_EQ(reg->message, "already claimed");
  EXPECT_TRUE(reg->HasCode("namespace_taken"));
  EXPECT_TRUE(reg->HasCode(" namespace_taken\n"));
  EXPECT_FALSE(reg->HasCode("NAMESPACE_TAKEN"));
  EXPECT_FALSE(reg->HasCode(""));
  EXPECT_EQ(err.Message(), "registry http 409: " + resp.body);
  EXPECT_EQ(readBodyString(&resp), resp.body);
}

TEST_F(RegistryReplies, EmptyAndPlainBodies) {
  HTTPResponse empty = fetch("GET", "/v1/broken");
  base::Error err = parseRegistryError(empty);
  EXPECT_EQ(err.Message(), "registry http 500");
  EXPECT_EQ(HTTPStatusCode(err), 500);
  EXPECT_EQ(HTTPErrorBody(err), "");
  EXPECT_TRUE(err.As<RegistryError>()->HasCode(""));

  HTTPResponse text = fetch("GET", "/v1/text");
  EXPECT_EQ(parseRegistryError(text).Message(), "registry http 502: bad gateway");
  EXPECT_EQ(readBodyString(&text), "bad gateway");
}

TEST(HTTPErrorsTest, DetailReading) {
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {R"({"detail":"x"})", "x"},
      {R"( {"detail":" spaced "} )", " spaced "},
      {R"({"detail":"   "})", R"({"detail":"   "})"},
      {R"({"detail":42})", R"({"detail":42})"},
      {R"({"message":"no detail"})", R"({"message":"no detail"})"},
      {R"(["detail"])", R"(["detail"])"},
      {"  not json  ", "not json"},
      {"", ""},
  };
  for (const Case& c : cases) {
    HTTPResponse r;
    r.body = c.body;
    EXPECT_EQ(readBodyString(&r), c.want) << c.body;
    base::Error err = parseRegistryError(r);
    EXPECT_EQ(err.As<RegistryError>()->detail, c.want) << c.body;
  }
  EXPECT_EQ(readBodyString(nullptr), "");

  // Code and message only from an object detail, and only when they are strings.
  HTTPResponse partial;
  partial.status = 400;
  partial.body = R"({"detail":{"code":7,"message":"bad input"}})";
  base::Error partial_err = parseRegistryError(partial);
  const auto* reg = partial_err.As<RegistryError>();
  EXPECT_EQ(reg->code, "");
  EXPECT_EQ(reg->message, "bad input");
}

TEST(HTTPErrorsTest, APIErrorAndReaders) {
  EXPECT_EQ((APIError{401, ""}.Message()), "telvo: http 401");
  EXPECT_EQ((APIError{403, "forbidden\n"}.Message()), "telvo: http 403: forbidden\n");

  base::Error api = base::Errorf("list tasks: {}", base::Error::From(APIError{404, "nope"}));
  EXPECT_EQ(api.Message(), "list tasks: telvo: http 404: nope");
  EXPECT_EQ(HTTPStatusCode(api), 404);
  EXPECT_EQ(HTTPErrorBody(api), "nope");

  base::Error plain = base::Error::New("dial failed");
  EXPECT_EQ(HTTPStatusCode(plain), std::nullopt);
  EXPECT_EQ(HTTPErrorBody(plain), std::nullopt);

  EXPECT_EQ((RegistryError{404, " \n", "", ""}.Message()), "registry http 404");
}

TEST(HTTPErrorsTest, ServerErrorMessageAndDetailObject) {
  struct Case {
    const char* body;
    const char* message;
    const char* detail;  // the detail object as JSON text, or "" for none
  };
  const Case cases[] = {
      {"", "", ""},
      {"  plain text \n", "plain text", ""},
      {R"({"detail":" not found "})", "not found", ""},
      {R"({"detail":"  ","error":"bad token","message":"m"})", "bad token", ""},
      {R"({"detail":7,"message":"later"})", "later", ""},
      {R"({"other":"x"})", R"({"other":"x"})", ""},
      {R"(["detail"])", R"(["detail"])", ""},
      {R"({"detail":{"code":"c","recommended_next_step":"n"}})",
       R"({"detail":{"code":"c","recommended_next_step":"n"}})",
       R"({"code":"c","recommended_next_step":"n"})"},
      {R"({"detail":"{\"code\":\"c\"}"})", R"({"code":"c"})", R"({"code":"c"})"},
      {R"({"detail":"not json"})", "not json", ""},
  };
  for (const Case& c : cases) {
    base::Error err = base::Errorf("call: {}", base::Error::From(APIError{409, c.body}));
    EXPECT_EQ(HTTPErrorMessage(err), c.message) << c.body;
    auto detail = HTTPErrorDetailObject(err);
    EXPECT_EQ(detail ? detail->dump() : "", c.detail) << c.body;
  }
  // A registry refusal reads the same way; an error without a reply reads as nothing.
  EXPECT_EQ(HTTPErrorMessage(base::Error::From(RegistryError{400, R"({"error":"no"})", "", ""})),
            "no");
  EXPECT_EQ(HTTPErrorMessage(base::Error::New("dial failed")), "");
  EXPECT_EQ(HTTPErrorDetailObject(base::Error::New("dial failed")), std::nullopt);
}

TEST(HTTPErrorsTest, RetryAfterValuesAndHint) {
  using namespace std::chrono_literals;
  const base::SysTime now = base::ParseRFC3339("2026-03-01T12:00:00Z").value();
  struct Case {
    std::string value;
    std::optional<base::Duration> want;
  };
  const Case cases[] = {
      {"30", 30s},
      {" 0 ", 0s},
      {"99999999999999999999999", kMaxRetryAfter},
      {"Sun, 01 Mar 2026 12:00:45 GMT", 45s},
      {"Sun, 01 Mar 2026 11:00:00 GMT", 0s},  // already past
      {"Tue, 01 Mar 2027 12:00:00 GMT", kMaxRetryAfter},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 01 Mar 2026 12:00:45 PST", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << "'" << c.value << "'";
  }

  base::Error refused = WithRetryAfter(NewAPIError(429, "slow down"), 30s);
  EXPECT_EQ(refused.Message(), "telvo: http 429: slow down");
  EXPECT_EQ(HTTPStatusCode(refused), 429);
  EXPECT_EQ(RetryAfterOf(base::Wrapf("open", refused)), base::Duration(30s));
  EXPECT_EQ(RetryAfterOf(NewAPIError(429, "")), std::nullopt);
}

// Which failures leave a question undecided (no answer) rather than answered: a connection
// refused by a closed port, and server failures, but no refusal of the request itself.
TEST(HTTPErrorsTest, NoAnswerIsTellingUndecidedFromRefused) {
  // A port nobody listens on: bound, then closed again.
  int closed_port = -1;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    closed_port = ntohs(addr.sin_port);
    ::close(fd);
  }
  ASSERT_GT(closed_port, 0);
  HTTPRequest req;
  req.method = "GET";
  req.url = fmt::format("http://127.0.0.1:{}/v1/did/x/key", closed_port);
  auto refused = HTTPClient::API().Do(base::Context::Background(), req, kNoBodyLimit);
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(IsNotConnected(refused.error())) << refused.error().Message();

  // A server that takes the connection and closes it without a reply (as a TLS server does with
  // a client that speaks plain HTTP to it).
  int hangup = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(hangup, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_len = sizeof at;
  ASSERT_EQ(::bind(hangup, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(hangup, reinterpret_cast<sockaddr*>(&at), &at_len), 0);
  ASSERT_EQ(::listen(hangup, 4), 0);
  std::jthread closer([hangup] {
    int c = ::accept(hangup, nullptr, nullptr);
    if (c >= 0) ::close(c);
  });
  req.url = fmt::format("http://127.0.0.1:{}/v1/did/x/key", ntohs(at.sin_port));
  auto closed = HTTPClient::API().Do(base::Context::Background(), req, kNoBodyLimit);
  closer.join();
  ::close(hangup);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(IsNoReply(closed.error())) << closed.error().Message();
  EXPECT_FALSE(IsNotConnected(closed.error())) << "the connection was made";

  // A TLS failure as a request reports it: the transfer's words inside the request's own.
  auto tlsFailure = [](std::string words) {
    base::Error transfer = base::Error::Wrap(words, ErrNoReply());
    return base::Error::Wrap("GET \"https://registry.test/v1/x\": " + words, transfer);
  };
  struct Case {
    const char* name;
    base::Error err;
    bool no_answer;
    // What a reader is told happened instead of an answer; nullopt where the transfer's own
    // words vary (a peer's close reads as an empty reply or a reset): they follow the registry.
    std::optional<std::string> reason;
  };
  const std::string r = "registry http://registry.test";
  const Case cases[] = {
      {"connection refused", refused.error(), true, r + " did not answer"},
      {"connection closed before a reply", closed.error(), true, std::nullopt},
      {"time-out", base::Error::Wrap("waiting", ErrTimeout()), true, r + " did not answer"},
      {"TLS handshake failed", tlsFailure("SSL certificate problem: self-signed certificate"), true,
       r + ": SSL certificate problem: self-signed certificate"},
      {"no reply, without words", ErrNoReply(), true, r + " gave no reply"},
      // Words of any length are cut to a bound, on a character boundary.
      {"no reply, at length", tlsFailure(std::string(199, 'x') + "\xC3\xA9 and more"), true,
       r + ": " + std::string(199, 'x') + "..."},
      {"500", NewAPIError(500, "boom"), true, r + " failed (http 500)"},
      {"503", NewAPIError(503, ""), true, r + " failed (http 503)"},
      {"408", NewAPIError(408, ""), true, r + " asked to be tried later (http 408)"},
      {"429", NewAPIError(429, ""), true, r + " asked to be tried later (http 429)"},
      {"404", NewAPIError(404, "not found"), false, ""},
      {"401", NewAPIError(401, ""), false, ""},
      {"400", NewAPIError(400, "bad"), false, ""},
      {"a body that does not parse", base::Error::New("decode: unexpected end"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsNoAnswer(c.err), c.no_answer);
    base::Error marked = MarkRegistryNoAnswer("http://registry.test", c.err);
    // The text a user sees is unchanged; only an undecided one names the registry, and why.
    EXPECT_EQ(marked.Message(), c.err.Message());
    EXPECT_EQ(NoAnswerRegistry(marked), c.no_answer ? "http://registry.test" : "");
    if (c.reason) {
      EXPECT_EQ(NoAnswerReason(marked), *c.reason);
    } else {
      EXPECT_TRUE(NoAnswerReason(marked).starts_with(r + ": ")) << NoAnswerReason(marked);
    }
    // Wrapped further up, the registry is still found, and the first one named stays.
    base::Error wrapped = base::Wrapf("read team", MarkRegistryNoAnswer("http://other", marked));
    EXPECT_EQ(NoAnswerRegistry(wrapped), c.no_answer ? "http://registry.test" : "");
    EXPECT_EQ(NoAnswerReason(wrapped), NoAnswerReason(marked));
  }
}

}  // namespace
}  // namespace vrelid
