#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "gateway/cards.h"
#include "gateway/task_json.h"
#include "vrelid/http/http_errors.h"

namespace gateway {
namespace core_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

CardText cardText(std::string name = "Agent") {
  CardText c;
  c.name = name;
  c.description = "Answers questions.";
  c.provider = {"Example", "https://example.test"};
  c.skills.push_back({"answer", "Answer", "Answers", {"qa"}, {}, {}, {}, {}});
  return c;
}

Route route(std::string id, std::string auth = "", std::string secret = "") {
  Route r;
  r.route_id = std::move(id);
  r.address = "example.test/bob";
  r.card = cardText();
  r.auth.mode = auth;
  if (base::ToLowerASCII(auth) == "bearer") r.auth.bearer_token = secret;
  if (auth == "static_api_key") r.auth.static_api_key = secret;
  return r;
}

class RecordingAudit : public AuditSink {
 public:
  void RecordA2A(const AuditEvent& e) override {
    std::lock_guard l(mu);
    events.push_back(e);
  }
  std::vector<std::string> stages() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.stage + "/" + e.outcome + "/" + e.code);
    return out;
  }
  std::mutex mu;
  std::vector<AuditEvent> events;
};

// A bridge that records tasks and can answer them at once (before the working mark).
class FakeBridge : public Bridge {
 public:
  base::Result<void> SendTask(const base::Context&, const BridgeTask& t) override {
    std::lock_guard l(mu);
    sent.push_back(t);
    if (refuse) {
      if (auto no = refuse(t)) return base::Fail(*no);
    }
    if (fail) return base::Fail(failure ? *failure : base::Error::New("service down"));
    if (out_of_memory) throw std::bad_alloc();
    if (answer && applier) {
      BridgeReply r{t.task_id, t.context_id, answer_state, answer_text, {}};
      (void)applier->ApplyBridgeReply(r);
    }
    return {};
  }
  base::Result<void> CancelTask(const base::Context&, const BridgeCancel& c) override {
    std::lock_guard l(mu);
    canceled.push_back(c);
    return {};
  }
  std::mutex mu;
  std::vector<BridgeTask> sent;
  std::vector<BridgeCancel> canceled;
  bool fail = false;
  std::optional<base::Error> failure;  // what a failing send says; unset: "service down"
  // Refuses some tasks only (by what they carry), before `fail` is looked at.
  std::function<std::optional<base::Error>(const BridgeTask&)> refuse;
  bool out_of_memory = false;  // the send fails by throwing, as an allocation would
  bool answer = false;
  std::string answer_state = "completed";
  std::string answer_text = "early answer";
  ReplyApplier* applier = nullptr;
};

// Polls a condition that another thread makes true (for at most ten seconds).
bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Response get(const Gateway& g, std::string path) {
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  return g.Serve(r);
}

struct Call {
  std::string body;
  vrelid::HTTPHeaders headers{{"Content-Type", "application/json"}};
  std::string remote_address;
};

Response post(const Gateway& g, std::string path, Call c) {
  Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.headers = c.headers;
  r.remote_address = c.remote_address;
  r.read_body = [body = c.body](size_t limit) -> base::Result<std::string> {
    return body.substr(0, limit + 1);
  };
  Response resp = g.Serve(r);
  // What a streamed answer writes, as a client reads it.
  if (resp.streamed) resp.body = BodyText(resp);
  return resp;
}

json rpc(const Gateway& g, std::string route_id, std::string method, json params,
         vrelid::HTTPHeaders extra = {}, std::string remote_address = "") {
  Call c;
  c.remote_address = std::move(remote_address);
  for (const auto& [k, v] : extra) c.headers.Set(k, v);
  c.body = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
  Response r = post(g, "/a2a/agents/" + route_id + "/rpc", c);
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body);
}

json sendParams(std::string text = "hi", bool immediately = true) {
  return json{
      {"message", {{"messageId", "m1"}, {"role", "ROLE_USER"}, {"parts", {{{"text", text}}}}}},
      {"configuration", {{"returnImmediately", immediately}}}};
}

TEST(GatewayBuild, ErrorsInCheckOrder) {
  // One-character values are assigned as std::string(" "), not " ": GCC 12 at -O3 warns
  // falsely (-Wrestrict) on assigning a one-character literal.
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;
  } cases[] = {
      {"no host", [](Config& c) { c.host = std::string(" "); }, "host is required"},
      {"blank route id", [](Config& c) { c.routes = {route(" ")}; }, "route_id is required"},
      {"duplicate after trim",
       [](Config& c) {
         c.routes = {route("a"), route(" a ")};
       },
       "duplicate route_id \"a\""},
      {"bearer without token", [](Config& c) { c.routes = {route("a", "bearer")}; },
       "route a: bearer mode requires Auth.BearerToken"},
      {"unknown auth", [](Config& c) { c.routes = {route("a", "oauth")}; },
       "route a: unsupported auth mode \"oauth\""},
      {"bad rate limit",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].limits.rate_limit = " 10/x ";
       },
       "route a: invalid rate limit \"10/x\": rate limit window must be s, m, or h"},
      {"message limit above what a body may take",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].limits.max_message_bytes = (64 << 20) + 1;
       },
       "route a: limits.max_message_bytes 67108865 is above 67108864 (64 MiB), the most a "
       "request body may take"},
      {"bad route id", [](Config& c) { c.routes = {route("a/b")}; },
       "route \"a/b\" card: route_id must be a non-empty path-safe segment"},
      // A route id is shown escaped wherever an error names it.
      {"route id with an escape sequence",
       [](Config& c) { c.routes = {route("a\x1b[2J", "bearer")}; },
       "route \"a\\x1b[2J\": bearer mode requires Auth.BearerToken"},
      // A route that is served must name an agent that can receive mail.
      {"no address",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].address = " ";
       },
       "route a: address is required"},
      {"address without a domain",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].address = "bob";
       },
       "route a: address cannot receive tasks: "},
      {"address with a control character",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].address = "example.test/bob\a";
       },
       "route a: address cannot receive tasks: "},
      {"disabled route with a control character in its address",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].disabled = true;
         c.routes[0].address = "example.test/\x1b]0;owned\a";
       },
       "route a: address \"example.test/\\x1b]0;owned\\a\" holds a control character"},
      {"negative concurrency",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].limits.max_concurrent_tasks = -1;
       },
       "route a: limits.max_concurrent_tasks -1 is negative"},
      {"task lifetime past the longest",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].limits.task_ttl = std::chrono::hours(24 * 31);
       },
       "route a: limits.task_ttl 744h0m0s is outside 0 to 720h0m0s"},
      {"wait past the longest",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].response_timeout = Duration::max();
       },
       "route a: response_timeout 2562047h47m16.854775807s is outside 0 to 24h0m0s"},
      {"stored bytes below one message",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].limits.max_stored_bytes = 1000;
       },
       "route a: limits.max_stored_bytes 1000 is below the route's message limit 1048576"},
      {"stored tasks past the store's",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].limits.max_stored_tasks = 10'001;
       },
       "route a: limits.max_stored_tasks 10001 is above 10000"},
      // Card text reaches clients and terminals: no control characters, and a provider URL a
      // client may open.
      {"escape in a card name",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].card.name = "Bob\x1b[31m";
       },
       "route a card: agent card name holds a control character: \"Bob\\x1b[31m\""},
      {"bell in a card description",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].card.description = "Answers\a";
       },
       "route a card: agent card description holds a control character"},
      {"escape in a skill tag",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].card.skills[0].tags = {"qa\x1b"};
       },
       "route a card: agent card skill tag holds a control character"},
      {"script as provider URL",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].card.provider.url = "javascript:alert(1)";
       },
       "route a card: agent card provider url \"javascript:alert(1)\" is not an http or https "
       "URL"},
      {"file as provider URL",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].card.provider.url = "file:///etc/passwd";
       },
       "route a card: agent card provider url \"file:///etc/passwd\" is not an http or https "
       "URL"},
      {"router card with an escape",
       [](Config& c) {
         c.router_card.provider.organization =
             "Ex\x9b"
             "ample";
       },
       "agent card provider organization holds a control character"},
      {"protocol-like version",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].card.version = "1.0";
       },
       "route a card validation: "},
      {"digest mismatch",
       [](Config& c) {
         c.routes = {route("a")};
         c.routes[0].publication = PublicationExpectation{"x", "sha256:00", true};
       },
       "route a card digest sha256:"},
      {"two routes no mode",
       [](Config& c) {
         c.routes = {route("a"), route("b")};
       },
       "root_card mode is required when multiple routes are configured"},
      {"capital mode", [](Config& c) { c.root_card_mode = "Router"; },
       "unsupported root_card mode \"Router\""},
      {"router without skills",
       [](Config& c) {
         c.router_card = cardText();
         c.router_card.skills.clear();
       },
       "at least one skill is required"},
      {"unknown default",
       [](Config& c) {
         c.routes = {route("a"), route("b")};
         c.root_card_mode = "default_agent";
         c.default_route_id = "c";
       },
       "default_route_id \"c\" is not a configured route"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.host = "gw.example.test";
    cfg.router_card = cardText("Router");
    c.change(cfg);
    auto g = Gateway::New(nullptr, cfg);
    ASSERT_FALSE(g.has_value()) << c.name;
    EXPECT_TRUE(g.error().Message().starts_with(c.error)) << c.name << ": " << g.error().Message();
  }
  // Accepted: capital bearer with a token; a disabled bearer route without one and without an
  // address; a digest that differs only by surrounding spaces; a description over lines; an
  // http provider; the longest lifetime and wait.
  Config ok;
  ok.host = "gw.example.test:8443";
  ok.routes = {route("a", "BEARER", "t"), route("b", "bearer")};
  ok.routes[1].disabled = true;
  ok.routes[1].address = "";
  ok.routes[0].card.description = "Answers questions.\n\tAbout the build.";
  ok.routes[0].card.provider.url = "http://example.test/about";
  ok.routes[0].limits.task_ttl = kMaxTaskTTL;
  ok.routes[0].response_timeout = kMaxResponseTimeout;
  ok.root_card_mode = "router";
  ok.router_card = cardText("Router");
  auto built = Gateway::New(nullptr, ok);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  auto card = a2a::FromJSONText<a2a::Card>(get(**built, "/a2a/agents/a/agent-card.json").body);
  ASSERT_TRUE(card);
  auto digest = a2a::CardDigest(*card);
  ok.routes[0].publication = PublicationExpectation{"x", " " + digest->digest + " ", true};
  EXPECT_TRUE(Gateway::New(nullptr, ok).has_value());
}

TEST(Cards, HostAndRouteIDRules) {
  struct Case {
    std::string host, route_id, error;
  } cases[] = {
      {" gw.example.test ", "a", ""},
      {"gw.example.test:8443", "a", ""},
      {"gw.example.test/x", "a", "host must be a bare hostname"},
      {"https://gw.example.test", "a", "host must be a bare hostname"},
      {"gw\\x", "a", "host must be a bare hostname"},
      {"gw.example.test?q", "a", "host must be a bare hostname"},
      {"gw.example.test#f", "a", "host must be a bare hostname"},
      {"user@gw.example.test", "a", "host must be a bare hostname"},
      {"g w", "a", "host is invalid: "},
      {"gw", ".", "route_id must be a non-empty path-safe segment"},
      {"gw", "a..b", "route_id must be a non-empty path-safe segment"},
      {"gw", "ä", "route_id must be a non-empty path-safe segment"},
      {"gw", "a b", "route_id must be a non-empty path-safe segment"},
      {"gw", ".hidden_1-x.y", ""},
  };
  for (const auto& c : cases) {
    auto card = PerAddressCard({c.host, c.route_id, cardText()});
    if (c.error.empty()) {
      ASSERT_TRUE(card.has_value()) << c.host << " " << c.route_id;
      EXPECT_EQ(card->supported_interfaces.at(0).url,
                "https://" + base::Trimmed(c.host) + "/a2a/agents/" + c.route_id + "/rpc");
    } else {
      ASSERT_FALSE(card.has_value()) << c.host << " " << c.route_id;
      EXPECT_TRUE(card.error().Message().starts_with(c.error))
          << c.host << ": " << card.error().Message();
    }
  }
}

TEST(Cards, RouteCardJSON) {
  CardText t = cardText(" Bob ");
  t.version = " 2.1 ";
  auto card = PerAddressCard({"gw.test", "bob", t});
  ASSERT_TRUE(card);
  EXPECT_EQ(a2a::ToJSONText(*card),
            "{\"name\":\"Bob\",\"description\":\"Answers questions.\",\"provider\":{"
            "\"organization\":\"Example\",\"url\":\"https://example.test\"},\"version\":\"2.1\","
            "\"capabilities\":{\"streaming\":false,\"pushNotifications\":false,\"extensions\":[{"
            "\"uri\":\"https://telvo.dev/a2a/ext/vrelid-publication/v1\",\"description\":\"VRELID "
            "publication and delegation metadata\"}]},\"defaultInputModes\":[\"text/plain\"],"
            "\"defaultOutputModes\":[\"text/plain\"],\"supportedInterfaces\":[{\"url\":\"https://"
            "gw.test/a2a/agents/bob/rpc\",\"protocolBinding\":\"JSONRPC\",\"protocolVersion\":"
            "\"1.0\"}],\"skills\":[{\"id\":\"answer\",\"name\":\"Answer\",\"description\":"
            "\"Answers\",\"tags\":[\"qa\"]}]}");
}

class GatewayRoutes : public ::testing::Test {
 protected:
  std::shared_ptr<Gateway> build(std::vector<Route> routes, std::string mode = "",
                                 std::string default_id = "bob") {
    Config cfg;
    cfg.host = "gw.example.test";
    cfg.routes = std::move(routes);
    cfg.root_card_mode = mode;
    if (mode == "default_agent") cfg.default_route_id = default_id;
    cfg.router_card = cardText("Router");
    cfg.bridge = bridge;
    cfg.audit = audit;
    auto g = Gateway::New(nullptr, cfg);
    EXPECT_TRUE(g.has_value()) << g.error().Message();
    bridge->applier = g->get();
    return *g;
  }
  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
};

TEST_F(GatewayRoutes, RouteTable) {
  auto one = build({route("bob")});
  EXPECT_EQ(get(*one, "/.well-known/agent-card.json").body,
            get(*one, "/a2a/agents/bob/agent-card.json").body);
  EXPECT_EQ(get(*one, "/config").body,
            "{\"host\":\"gw.example.test\",\"root_card_mode\":\"default_agent\","
            "\"default_route_id\":\"bob\",\"task_execution\":true,\"routes\":[{\"route_id\":"
            "\"bob\",\"address\":\"example.test/bob\",\"card_path\":\"/a2a/agents/bob/agent-card."
            "json\",\"rpc_path\":\"/a2a/agents/bob/rpc\",\"vrelid_required\":false,"
            "\"verification_tier\":\"unsigned\"}]}\n");
  EXPECT_EQ(get(*one, "/health").body,
            "{\"status\":\"ok\",\"host\":\"gw.example.test\",\"root_card_mode\":\"default_agent\","
            "\"routes\":1,\"task_execution\":true}\n");

  Route off = route("amy");
  off.disabled = true;
  auto two = build({route("bob"), off}, "default_agent");
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/a2a/agents/x/agent-card.json", 404, "{\"error\":\"route_not_found\"}\n"},
      {"/a2a/agents/x", 404, "{\"error\":\"not_found\"}\n"},
      {"/health/", 404, "{\"error\":\"not_found\"}\n"},
      {"/a2a/agents/amy/agent-card.json", 503, "{\"error\":\"route_disabled\"}\n"},
      {"/a2a/agents/a/b/agent-card.json", 404, "{\"error\":\"route_not_found\"}\n"},
      {"/a2a/agents/x/rpc", 404, "{\"error\":\"route_not_found\"}\n"},
  };
  for (const auto& c : cases) {
    Response r = get(*two, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  }
  // /config lists the disabled route, sorted by id.
  json cfg = json::parse(get(*two, "/config").body);
  EXPECT_EQ(cfg["routes"][0]["route_id"], "amy");
  EXPECT_EQ(cfg["routes"][0]["disabled"], true);

  auto disabled_default = build({route("bob"), off}, "default_agent");
  Config c = disabled_default->GetConfig();
  c.default_route_id = "amy";
  auto g = Gateway::New(disabled_default.get(), c);
  ASSERT_TRUE(g);
  EXPECT_EQ(get(**g, "/.well-known/agent-card.json").status, 503);
  EXPECT_EQ(get(*build({route("bob"), off}, "router"), "/.well-known/agent-card.json").status, 200);
}

TEST_F(GatewayRoutes, RouterCardNamesAServedEndpoint) {
  auto g = build({route("bob"), route("amy")}, "router");
  auto card = a2a::FromJSONText<a2a::Card>(get(*g, "/.well-known/agent-card.json").body);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->supported_interfaces.at(0).url, "https://gw.example.test/a2a/rpc");
  Call c;
  c.body = R"({"jsonrpc":"2.0","id":3,"method":"GetTask","params":{"id":"x"}})";
  Response r = post(*g, "/a2a/rpc", c);
  EXPECT_EQ(r.status, 200);
  json body = json::parse(r.body);
  EXPECT_EQ(body["error"]["data"]["code"], "route_required");
  EXPECT_EQ(body["error"]["data"]["routes"], json({"/a2a/agents/amy/rpc", "/a2a/agents/bob/rpc"}));
}

TEST_F(GatewayRoutes, EnvelopeAndHTTPErrors) {
  Route small = route("bob");
  small.limits.max_message_bytes = 64;
  Route off = route("amy");
  off.disabled = true;
  off.limits.rate_limit = "1/h";
  auto g = build({small, off}, "router");

  Request get_rpc;
  get_rpc.method = "GET";
  get_rpc.path = "/a2a/agents/bob/rpc";
  get_rpc.headers.Set("X-Request-ID", "  abc  ");
  Response r = g->Serve(get_rpc);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "{\"error\":\"method_not_allowed\",\"request_id\":\"abc\"}\n");
  EXPECT_EQ(r.headers.Get("X-Request-ID"), "abc");

  // Request ids are echoed only in a safe form; anything else is replaced by a fresh UUID.
  struct IDCase {
    std::string sent;
    bool kept;
  } ids[] = {
      {"0af7651916cd43dd8448eb211c80319c", true},
      {"trace:01/span=7+x@host~a.b_c-d", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"a\x1b[31mb", false},
      {"r```1", false},
      {"two words", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : ids) {
    get_rpc.headers.Set("X-Request-ID", c.sent);
    std::string echoed = g->Serve(get_rpc).headers.Get("X-Request-ID");
    if (c.kept) {
      EXPECT_EQ(echoed, c.sent);
    } else {
      EXPECT_EQ(echoed.size(), 36u) << c.sent;
      EXPECT_NE(echoed, c.sent);
    }
  }

  Call no_type;
  no_type.headers = {};
  no_type.body = "{}";
  EXPECT_EQ(post(*g, "/a2a/agents/bob/rpc", no_type).status, 415);
  Call charset;
  charset.headers = {{"Content-Type", "Application/JSON; charset=utf-8"}};
  charset.body = R"({"jsonrpc":"2.0","id":1,"method":"Nope"})";
  EXPECT_EQ(json::parse(post(*g, "/a2a/agents/bob/rpc", charset).body)["error"]["code"], -32601);

  struct Case {
    std::string route, body;
    int status;
    std::string want;  // the error code and id, or the HTTP error word
  } cases[] = {
      {"bob", std::string(64, ' '), 200, "-32700 null"},
      {"bob", std::string(65, ' '), 413, "request_too_large"},
      {"bob", "", 200, "-32700 null"},
      {"bob", "[]", 200, "-32600 null"},
      {"bob", R"([{"jsonrpc":"2.0","id":1,"method":"GetTask"}])", 200, "-32600 null"},
      {"bob", R"("GetTask")", 200, "-32600 null"},
      {"bob", R"({"jsonrpc":2})", 200, "-32600 null"},
      {"bob", R"({"jsonrpc":"2.0","id":3,"method":5})", 200, "-32600 3"},
      {"bob", R"({"jsonrpc":"2.0","id":{"a":1},"method":"GetTask"})", 200, "-32600 null"},
      {"bob", R"({"jsonrpc":"2.0","id":true,"method":"GetTask"})", 200, "-32600 null"},
      {"bob", R"({"jsonrpc":"2.0"})", 200, "-32600 null"},
      {"bob", R"({"jsonrpc":"1.0","id":7,"method":"GetTask"})", 200, "-32600 7"},
      {"bob", R"({"jsonrpc":"2.0","id":"x","method":"sendMessage"})", 200, "-32601 \"x\""},
      {"amy", R"({"jsonrpc":"2.0","id":2,"method":"GetTask"})", 200, "-32000 2"},
      {"amy", "{", 200, "-32700 null"},
  };
  for (const auto& c : cases) {
    Call call;
    call.body = c.body;
    Response resp = post(*g, "/a2a/agents/" + c.route + "/rpc", call);
    EXPECT_EQ(resp.status, c.status) << c.body;
    json j = json::parse(resp.body);
    if (c.status != 200) {
      EXPECT_EQ(j["error"], c.want);
      continue;
    }
    EXPECT_EQ(j["error"]["code"].dump() + " " + j["id"].dump(), c.want) << c.body;
    EXPECT_TRUE(j["error"]["data"]["request_id"].is_string());
  }
  // The disabled route's refusals never use up its rate limit.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rpc(*g, "amy", "GetTask", {{"id", "x"}})["error"]["data"]["code"], "route_disabled");
  }
  auto stages = audit->stages();
  EXPECT_EQ(stages[0], "gateway_ingress/accepted/");
  EXPECT_NE(std::find(stages.begin(), stages.end(), "gateway_response/error/request_too_large"),
            stages.end());
}

TEST_F(GatewayRoutes, AnonymousRouteUsesTaskTokens) {
  bridge->answer = false;
  auto g = build({route("bob")});
  json sent = rpc(*g, "bob", "SendMessage", sendParams());
  json task = sent["result"]["task"];
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_WORKING");
  std::string id = task["id"], token = task["metadata"]["task_bearer_token"];
  ASSERT_EQ(bridge->sent.size(), 1u);
  EXPECT_EQ(bridge->sent[0].caller_scope, "anonymous:unscoped");
  EXPECT_EQ(bridge->sent[0].text, "hi");

  EXPECT_EQ(rpc(*g, "bob", "GetTask", {{"id", id}})["error"]["code"], -32001);
  json got =
      rpc(*g, "bob", "GetTask", {{"id", id}, {"historyLength", 0}}, {{"X-A2A-Task-Token", token}});
  EXPECT_EQ(got["result"]["id"], id);
  EXPECT_FALSE(got["result"].contains("history"));
  EXPECT_EQ(rpc(*g, "bob", "GetTask", {{"id", id}, {"historyLength", 5}},
                {{"X-A2A-Task-Token", token}})["result"]["history"]
                .size(),
            1u);
  EXPECT_EQ(rpc(*g, "bob", "ListTasks", nullptr)["error"]["data"]["code"],
            "list_tasks_scope_required");
  json canceled = rpc(*g, "bob", "CancelTask", {{"id", id}}, {{"X-A2A-Task-Token", token}});
  EXPECT_EQ(canceled["result"]["status"]["state"], "TASK_STATE_CANCELED");
  // The cancel mail goes out on a worker after the answer.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(bridge->mu);
    return bridge->canceled.size() == 1u;
  }));
  EXPECT_EQ(
      rpc(*g, "bob", "CancelTask", {{"id", id}}, {{"X-A2A-Task-Token", token}})["error"]["message"],
      "task not found");
}

// Stored tasks are counted per caller on each route: an unauthenticated client by its address
// (an IPv6 client by its /64 network), a caller with credentials by them. Past a caller's limit a
// new task is refused with a JSON-RPC error; a finished task makes room, the oldest first.
TEST_F(GatewayRoutes, StoredTasksAreBoundedPerCaller) {
  bridge->answer = false;
  Route open = route("bob");
  open.limits.max_stored_tasks = 2;
  Route keyed = route("k", "static_api_key", "key1");
  keyed.limits.max_stored_tasks = 2;
  auto g = build({open, keyed}, "router");
  auto send = [&](const std::string& route_id, const std::string& remote,
                  vrelid::HTTPHeaders h = {}) {
    return rpc(*g, route_id, "SendMessage", sendParams(), h, remote);
  };
  auto kept = [&](const json& answer) { return answer["result"].contains("task"); };
  auto refusedForCaller = [&](const json& answer) {
    return answer["error"]["code"] == -32000 &&
           answer["error"]["message"] == "too many stored tasks for this caller" &&
           answer["error"]["data"]["code"] == "caller_task_limit";
  };

  json first = send("bob", "198.51.100.7")["result"]["task"];
  ASSERT_TRUE(kept(send("bob", "198.51.100.7")));
  json refused = send("bob", "198.51.100.7");
  EXPECT_TRUE(refusedForCaller(refused)) << refused.dump();
  EXPECT_NE(refused["error"]["data"].value("detail", "").find("at most 2 tasks"), std::string::npos)
      << refused.dump();
  EXPECT_TRUE(refusedForCaller(send("bob", "::ffff:198.51.100.7")));  // the same IPv4 client
  EXPECT_TRUE(kept(send("bob", "198.51.100.8")));

  // IPv6 clients of one /64 network count as one.
  EXPECT_TRUE(kept(send("bob", "2001:db8:1:2::1")));
  EXPECT_TRUE(kept(send("bob", "2001:db8:1:2:ffff::9")));
  EXPECT_TRUE(refusedForCaller(send("bob", "2001:db8:1:2::2")));
  EXPECT_TRUE(kept(send("bob", "2001:db8:1:3::1")));

  // A credential counts as one caller from any address; the same address on another route has
  // room of its own.
  vrelid::HTTPHeaders key{{"X-A2A-API-Key", "key1"}};
  EXPECT_TRUE(kept(send("k", "198.51.100.7", key)));
  EXPECT_TRUE(kept(send("k", "203.0.113.1", key)));
  EXPECT_TRUE(refusedForCaller(send("k", "203.0.113.2", key)));

  // The first task finishes (canceled): the next one takes its room, and it is gone.
  std::string token = first["metadata"]["task_bearer_token"];
  vrelid::HTTPHeaders with_token{{"X-A2A-Task-Token", token}};
  ASSERT_TRUE(
      rpc(*g, "bob", "CancelTask", {{"id", first["id"]}}, with_token)["result"].is_object());
  EXPECT_TRUE(kept(send("bob", "198.51.100.7")));
  EXPECT_EQ(rpc(*g, "bob", "GetTask", {{"id", first["id"]}}, with_token)["error"]["data"]["code"],
            "task_not_found");
  EXPECT_TRUE(refusedForCaller(send("bob", "198.51.100.7")));
}

// An answer is kept only within its caller's room: one that does not fit fails the task, and the
// waiting SendMessage and a later GetTask both read the failure naming the caller's limit. Alike
// for a caller without credentials and one with them.
TEST_F(GatewayRoutes, AnAnswerPastTheCallersRoomFailsItsTaskForEveryReader) {
  bridge->answer = true;
  Route open = route("bob");
  Route keyed = route("k", "static_api_key", "key1");
  for (Route* r : {&open, &keyed}) {
    r->limits.max_message_bytes = 4096;
    r->limits.max_stored_bytes = 8192;
  }
  auto g = build({open, keyed}, "router");
  struct Case {
    std::string route;
    vrelid::HTTPHeaders credentials;
  } cases[] = {{"bob", {}}, {"k", {{"X-A2A-API-Key", "key1"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    bridge->answer_text = std::string(1'000, 'a');
    json kept = rpc(*g, c.route, "SendMessage", sendParams("q", false), c.credentials,
                    "198.51.100.7")["result"]["task"];
    EXPECT_EQ(kept["status"]["state"], "TASK_STATE_COMPLETED") << kept.dump();

    bridge->answer_text = std::string(5'000, 'a');
    json task = rpc(*g, c.route, "SendMessage", sendParams("q", false), c.credentials,
                    "198.51.100.7")["result"]["task"];
    EXPECT_EQ(task["status"]["state"], "TASK_STATE_FAILED") << task.dump();
    std::string why = task["status"]["message"]["parts"][0]["text"];
    EXPECT_NE(why.find("The agent's answer was not kept"), std::string::npos) << why;
    EXPECT_NE(why.find("limit of 8192 bytes"), std::string::npos) << why;
    EXPECT_FALSE(task.contains("artifacts")) << task.dump();
    vrelid::HTTPHeaders reader = c.credentials;
    if (task["metadata"].contains("task_bearer_token")) {
      reader.Set("X-A2A-Task-Token", task["metadata"]["task_bearer_token"]);
    }
    json later = rpc(*g, c.route, "GetTask", {{"id", task["id"]}}, reader)["result"];
    EXPECT_EQ(later["status"], task["status"]);
  }
}

TEST_F(GatewayRoutes, AuthenticatedRoutes) {
  auto g = build({route("b", "bearer", "s3cret"), route("k", "static_api_key", "key1")}, "router");
  // No or wrong credentials: an auth-required task that is never mailed, and never kept.
  for (auto headers : std::vector<vrelid::HTTPHeaders>{
           {}, {{"Authorization", "bearer s3cret"}}, {{"Authorization", "Bearer wrong"}}}) {
    json t = rpc(*g, "b", "SendMessage", sendParams(), headers)["result"]["task"];
    EXPECT_EQ(t["status"]["state"], "TASK_STATE_AUTH_REQUIRED");
    EXPECT_EQ(t["status"]["message"]["parts"][0]["text"],
              "This route requires caller authentication.");
    EXPECT_FALSE(t["metadata"].contains("task_bearer_token"));
    EXPECT_EQ(rpc(*g, "b", "GetTask", {{"id", t["id"]}}, headers)["error"]["data"]["code"],
              "task_not_found");
  }
  for (int i = 0; i < 100; ++i) (void)rpc(*g, "b", "SendMessage", sendParams());
  EXPECT_EQ(g->Tasks()->Size(), 0u);
  EXPECT_TRUE(bridge->sent.empty());

  vrelid::HTTPHeaders alice{{"Authorization", "Bearer s3cret"}};
  json t = rpc(*g, "b", "SendMessage", sendParams(), alice)["result"]["task"];
  EXPECT_EQ(t["status"]["state"], "TASK_STATE_WORKING");
  EXPECT_FALSE(t["metadata"].contains("task_bearer_token"));
  ASSERT_EQ(bridge->sent.size(), 1u);
  EXPECT_EQ(bridge->sent[0].caller_scope, "auth:" + AuditHash("bearer:s3cret"));
  EXPECT_EQ(rpc(*g, "b", "ListTasks", {{"pageSize", 500}}, alice)["result"],
            json::parse("{\"nextPageToken\":\"\",\"pageSize\":50,\"tasks\":[" +
                        rpc(*g, "b", "GetTask", {{"id", t["id"]}}, alice)["result"].dump() +
                        "],\"totalSize\":1}"));

  vrelid::HTTPHeaders k1{{"X-A2A-API-Key", "key1"}};
  json kt = rpc(*g, "k", "SendMessage", sendParams(), k1)["result"]["task"];
  EXPECT_EQ(kt["status"]["state"], "TASK_STATE_WORKING");
  // The task of one route is not found through another, whatever the credential.
  EXPECT_EQ(rpc(*g, "b", "GetTask", {{"id", kt["id"]}}, alice)["error"]["data"]["code"],
            "task_not_found");
}

TEST_F(GatewayRoutes, SendMessageLimitsAndFailures) {
  Route capped = route("bob");
  capped.limits.max_concurrent_tasks = 1;
  capped.limits.rate_limit = "3/m";
  auto g = build({capped});
  EXPECT_EQ(rpc(*g, "bob", "SendMessage", sendParams())["result"]["task"]["status"]["state"],
            "TASK_STATE_WORKING");
  json second = rpc(*g, "bob", "SendMessage", sendParams());
  EXPECT_EQ(second["error"]["message"], "too many active tasks");
  EXPECT_EQ(second["error"]["data"]["code"], "max_concurrent_tasks");
  EXPECT_EQ(rpc(*g, "bob", "GetTask", {{"id", "x"}})["error"]["code"], -32001);
  EXPECT_EQ(rpc(*g, "bob", "GetTask", {{"id", "x"}})["error"]["code"], -32029);

  struct Case {
    json params;
    std::string message, detail;
  } cases[] = {
      {nullptr, "invalid params", "params object is required"},
      {{{"message", {{"role", "ROLE_USER"}, {"parts", {{{"text", "x"}}}}}}},
       "invalid message",
       "message.messageId is required"},
      {{{"message", {{"messageId", "m"}, {"role", "agent"}, {"parts", {{{"text", "x"}}}}}}},
       "invalid message",
       "message.role must be ROLE_USER"},
      {{{"message", {{"messageId", "m"}, {"parts", json::array()}}}},
       "invalid message",
       "message.parts must be non-empty"},
      {{{"message",
         {{"messageId", "m"}, {"parts", {{{"text", "x"}, {"mediaType", "text/markdown"}}}}}}},
       "invalid message",
       "unsupported part mediaType \"text/markdown\""},
      {{{"message", {{"messageId", "m"}, {"parts", {{{"text", ""}}}}}}},
       "invalid message",
       "text part must not be empty"},
      // A message id is echoed in every answer about its task: bounded as request ids are,
      // in bytes.
      {{{"message", {{"messageId", std::string(129, 'm')}, {"parts", {{{"text", "x"}}}}}}},
       "invalid message",
       "message.messageId must be at most 128 bytes"},
      {{{"message",
         {{"messageId", std::string(127, 'm') + "\u00e9"}, {"parts", {{{"text", "x"}}}}}}},
       "invalid message",
       "message.messageId must be at most 128 bytes"},
  };
  auto open = build({route("bob")});
  for (const auto& c : cases) {
    json e = rpc(*open, "bob", "SendMessage", c.params)["error"];
    EXPECT_EQ(e["code"], -32602) << c.params;
    EXPECT_EQ(e["message"], c.message);
    EXPECT_EQ(e["data"]["detail"], c.detail);
  }

  // At the bound, any characters: the id is the caller's.
  json longest = sendParams();
  longest["message"]["messageId"] = "m 1\n" + std::string(124, 'm');
  json kept = rpc(*open, "bob", "SendMessage", longest)["result"]["task"];
  EXPECT_EQ(kept["history"][0]["messageId"], longest["message"]["messageId"]) << kept.dump();

  bridge->fail = true;
  json failed = rpc(*open, "bob", "SendMessage", sendParams());
  EXPECT_EQ(failed["error"]["message"], "bridge send failed");
  // The service's own text is for the operator (health), never for the caller.
  EXPECT_EQ(failed["error"]["data"]["detail"],
            "the task could not be handed to the agent; try again later");
  bridge->fail = false;

  // No bridge configured at all.
  Config none;
  none.host = "gw.example.test";
  none.routes = {route("bob")};
  auto idle = Gateway::New(nullptr, none);
  EXPECT_EQ(rpc(**idle, "bob", "SendMessage", sendParams())["error"]["data"]["code"],
            "bridge_not_configured");

  // After the deadline new tasks are refused; reading goes on.
  open->SetAcceptNewTasksUntil(base::SystemNow() - 1s);
  EXPECT_EQ(rpc(*open, "bob", "SendMessage", sendParams())["error"]["data"]["code"],
            "tc_config_expired");
}

TEST_F(GatewayRoutes, EarlyAndLateReplies) {
  // A reply applied before the working mark is what the caller gets back.
  bridge->answer = true;
  auto g = build({route("bob")});
  json task = rpc(*g, "bob", "SendMessage", sendParams("q", false))["result"]["task"];
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_COMPLETED");
  EXPECT_EQ(task["artifacts"][0]["parts"][0]["text"], "early answer");

  bridge->answer_state = "input_required";
  task = rpc(*g, "bob", "SendMessage", sendParams("q", true))["result"]["task"];
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_INPUT_REQUIRED");

  // No reply within the response timeout: the task fails with the timeout text.
  bridge->answer = false;
  Route quick = route("bob");
  quick.response_timeout = 20ms;
  auto q = build({quick});
  task = rpc(*q, "bob", "SendMessage", sendParams("q", false))["result"]["task"];
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_FAILED");
  EXPECT_EQ(task["status"]["message"]["parts"][0]["text"],
            "A2A route timed out before the agent produced a terminal or interrupted reply.");

  // Nobody waits for a task sent with returnImmediately, but its answer is looked for only as
  // long: the bridge is told so, and past the response time the task fails alike.
  task = rpc(*q, "bob", "SendMessage", sendParams("q", true))["result"]["task"];
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_WORKING");
  {
    std::lock_guard l(bridge->mu);
    ASSERT_FALSE(bridge->sent.empty());
    EXPECT_EQ(bridge->sent.back().reply_within, Duration(20ms));
  }
  vrelid::HTTPHeaders token{{"X-A2A-Task-Token", task["metadata"]["task_bearer_token"]}};
  json later;
  EXPECT_TRUE(eventually([&] {
    later = rpc(*q, "bob", "GetTask", {{"id", task["id"]}}, token)["result"];
    return later["status"]["state"] == "TASK_STATE_FAILED";
  })) << later.dump();
  EXPECT_EQ(later["status"]["message"]["parts"][0]["text"],
            "A2A route timed out before the agent produced a terminal or interrupted reply.");
}

// A route without a rate of its own still limits how often one caller (here one address) has
// its agent mailed; the refusal names the rate, and other callers are not held up by it.
TEST_F(GatewayRoutes, DefaultSendRateIsPerCaller) {
  bridge->answer = true;
  auto g = build({route("bob")});
  json refused;
  for (int i = 0; i < 1000 && !refused.contains("error"); ++i) {
    refused = rpc(*g, "bob", "SendMessage", sendParams(), {}, "198.51.100.7");
  }
  ASSERT_TRUE(refused.contains("error")) << "never limited";
  EXPECT_EQ(refused["error"]["code"], -32029);
  EXPECT_EQ(refused["error"]["data"]["code"], "rate_limited");
  EXPECT_NE(refused["error"]["data"].value("detail", "").find("10/s"), std::string::npos)
      << refused.dump();
  EXPECT_TRUE(
      rpc(*g, "bob", "SendMessage", sendParams(), {}, "198.51.100.8")["result"].contains("task"));
  // Reading is not limited by it.
  EXPECT_FALSE(rpc(*g, "bob", "GetTask", {{"id", "no-such"}}, {},
                   "198.51.100.7")["error"]["code"] == -32029);
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Sends a SendMessage without waiting; its answers are counted.
struct AsyncCalls {
  std::mutex mu;
  std::vector<json> answers;
  size_t size() {
    std::lock_guard l(mu);
    return answers.size();
  }
  void send(const Gateway& g, const std::string& route_id, json params) {
    Request r;
    r.method = "POST";
    r.path = "/a2a/agents/" + route_id + "/rpc";
    r.headers.Set("Content-Type", "application/json");
    std::string body =
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "SendMessage"}, {"params", params}}.dump();
    r.read_body = [body](size_t limit) -> base::Result<std::string> {
      return body.substr(0, limit + 1);
    };
    g.ServeAsync(std::move(r), [this](Response resp) {
      std::lock_guard l(mu);
      answers.push_back(json::parse(resp.body));
    });
  }
};

TEST_F(GatewayRoutes, WaitingSendsHoldNoThreadAndAreAnsweredOnce) {
  Route slow = route("bob");
  slow.response_timeout = 1h;
  slow.limits.rate_limit = "1000/s";  // one caller's burst, past the default rate
  auto g = build({slow});
  // The workers start with the gateway; waiting sends add none.
  size_t threads = threadCount();
  AsyncCalls calls;
  for (int i = 0; i < 200; ++i) calls.send(*g, "bob", sendParams("q", false));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(bridge->mu);
    return bridge->sent.size() == 200u;
  }));
  // (At most: a thread of an earlier test's gateway may still be on its way out.)
  EXPECT_LE(threadCount(), threads);
  EXPECT_EQ(calls.size(), 0u);

  // A reply answers its own call at once.
  std::string first;
  {
    std::lock_guard l(bridge->mu);
    first = bridge->sent[0].task_id;
  }
  ASSERT_TRUE(g->ApplyBridgeReply({first, "", "completed", "yes", {}}).applied);
  ASSERT_TRUE(eventually([&] { return calls.size() == 1u; }));
  {
    std::lock_guard l(calls.mu);
    EXPECT_EQ(calls.answers[0]["result"]["task"]["id"], first);
    EXPECT_EQ(calls.answers[0]["result"]["task"]["status"]["state"], "TASK_STATE_COMPLETED");
  }

  // Stopping tells every other waiting call so (its task goes with the process), not that it
  // is still working nor that it timed out, and takes no new task.
  g->BeginShutdown();
  ASSERT_TRUE(eventually([&] { return calls.size() == 200u; }));
  {
    std::lock_guard l(calls.mu);
    for (size_t i = 1; i < calls.answers.size(); ++i) {
      EXPECT_EQ(calls.answers[i]["error"]["code"], -32000) << calls.answers[i].dump();
      EXPECT_EQ(calls.answers[i]["error"]["data"]["code"], "gateway_shutting_down");
    }
  }
  json refused = rpc(*g, "bob", "SendMessage", sendParams());
  EXPECT_EQ(refused["error"]["code"], -32000);
  EXPECT_EQ(refused["error"]["data"]["code"], "gateway_shutting_down");
  EXPECT_EQ(calls.size(), 200u);
}

// What a call hands the gateway to answer through (on a server: the connection) is let go once
// the answer is given, not when the task's response time ends; and a call whose mail has not
// gone out when the gateway stops is told it is shutting down.
TEST_F(GatewayRoutes, AnAnswerLetsGoOfItsCallbackOnceGiven) {
  Route slow = route("bob");
  slow.response_timeout = 1h;
  slow.limits.rate_limit = "1000/s";
  auto g = build({slow});
  auto serve = [&](json params, std::weak_ptr<int>* held, std::promise<json>* answered,
                   std::shared_ptr<RequestHold> hold = nullptr) {
    auto connection = std::make_shared<int>(0);
    *held = connection;
    Request r;
    r.hold = std::move(hold);
    r.method = "POST";
    r.path = "/a2a/agents/bob/rpc";
    r.headers.Set("Content-Type", "application/json");
    std::string body =
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "SendMessage"}, {"params", params}}.dump();
    r.read_body = [body](size_t limit) -> base::Result<std::string> {
      return body.substr(0, limit + 1);
    };
    int calls = 0;
    g->ServeAsync(std::move(r), [connection, answered, calls](Response resp) mutable {
      EXPECT_EQ(++calls, 1);
      answered->set_value(json::parse(resp.body));
    });
  };
  // Answered at once, looked for for an hour: nothing of the call is held meanwhile.
  std::weak_ptr<int> immediate;
  std::promise<json> first;
  serve(sendParams("q", true), &immediate, &first);
  EXPECT_EQ(first.get_future().get()["result"]["task"]["status"]["state"], "TASK_STATE_WORKING");
  EXPECT_TRUE(eventually([&] { return immediate.expired(); }));

  // A waiting call answered by its reply lets go at once too.
  std::weak_ptr<int> waiting;
  std::promise<json> second;
  auto second_answer = second.get_future();
  serve(sendParams("q", false), &waiting, &second);
  std::string id;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(bridge->mu);
    if (bridge->sent.size() < 2) return false;
    id = bridge->sent[1].task_id;
    return true;
  }));
  ASSERT_TRUE(g->ApplyBridgeReply({id, "", "completed", "yes", {}}).applied);
  EXPECT_EQ(second_answer.get()["result"]["task"]["status"]["state"], "TASK_STATE_COMPLETED");
  EXPECT_TRUE(eventually([&] { return waiting.expired(); }));

  // A server that keeps what the call holds: once its connection ends (the server empties the
  // hold), nothing of the call is left, though the task is still waited for; its reply then
  // answers nobody.
  auto hold = std::make_shared<RequestHold>();
  std::weak_ptr<int> gone;
  std::promise<json> never;
  serve(sendParams("q", false), &gone, &never, hold);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(bridge->mu);
    if (bridge->sent.size() < 3) return false;
    id = bridge->sent[2].task_id;
    return true;
  }));
  EXPECT_FALSE(gone.expired());
  // What the call keeps is counted, and is far less than the body it came in.
  EXPECT_GT(hold->bytes.load(), 0u);
  EXPECT_LT(hold->bytes.load(), 4096u);
  hold->state.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(g->Tasks()->Open(id));
  ASSERT_TRUE(g->ApplyBridgeReply({id, "", "completed", "late", {}}).applied);
}

// A send that fails by throwing (an allocation) fails its own call alone, answered busy with
// its connection ended, whether the server keeps the call (Request::hold) or the engine does,
// and whether the caller waits or not; the next call is served.
TEST_F(GatewayRoutes, AnAllocationFailureInASendFailsOnlyItsCall) {
  Route r = route("bob");
  r.limits.rate_limit = "1000/s";
  auto g = build({r});
  auto serve = [&](bool immediately, bool held) {
    Request req;
    auto hold = held ? std::make_shared<RequestHold>() : nullptr;
    req.hold = hold;
    req.method = "POST";
    req.path = "/a2a/agents/bob/rpc";
    req.headers.Set("Content-Type", "application/json");
    std::string body = json{{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "SendMessage"},
                            {"params", sendParams("q", immediately)}}
                           .dump();
    req.read_body = [body](size_t limit) -> base::Result<std::string> {
      return body.substr(0, limit + 1);
    };
    auto answered = std::make_shared<std::promise<Response>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    g->ServeAsync(std::move(req), [answered, calls](Response resp) {
      if (++*calls == 1) answered->set_value(std::move(resp));
    });
    auto f = answered->get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    Response got = f.get();
    EXPECT_EQ(calls->load(), 1);
    return got;
  };
  for (bool held : {false, true}) {
    for (bool immediately : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "held " << held << " immediately " << immediately);
      {
        std::lock_guard l(bridge->mu);
        bridge->out_of_memory = true;
      }
      Response busy = serve(immediately, held);
      EXPECT_EQ(busy.status, 503) << busy.body;
      EXPECT_NE(busy.body.find("server_busy"), std::string::npos);
      EXPECT_EQ(busy.headers.Get("Connection"), "close");
      {
        std::lock_guard l(bridge->mu);
        bridge->out_of_memory = false;
      }
      Response ok = serve(true, held);
      EXPECT_EQ(ok.status, 200) << ok.body;
      EXPECT_EQ(json::parse(ok.body)["result"]["task"]["status"]["state"], "TASK_STATE_WORKING");
    }
  }
}

// A bridge whose sends wait at a gate: the order in which the gateway's workers took them.
class GatedBridge : public Bridge {
 public:
  base::Result<void> SendTask(const base::Context&, const BridgeTask& t) override {
    std::unique_lock l(mu);
    order.push_back(t.text);
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    return {};
  }
  base::Result<void> CancelTask(const base::Context&, const BridgeCancel&) override { return {}; }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  bool open = false;
};

// Sends go out in turns per caller: many addresses each queuing many sends hold up a newcomer's
// one send only by one send each, not by everything they queued before it.
TEST(GatewaySends, EachCallerWaitsOnlyForItsTurn) {
  auto gated = std::make_shared<GatedBridge>();
  Config cfg;
  cfg.host = "gw.example.test";
  Route r = route("bob");
  r.limits.rate_limit = "1000/s";
  cfg.routes = {r};
  cfg.bridge = gated;
  auto g = Gateway::New(nullptr, cfg);
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  struct OpenAtEnd {
    GatedBridge* bridge;
    ~OpenAtEnd() { bridge->Open(); }
  } open_at_end{gated.get()};  // the workers must not stay at the gate when a check fails
  AsyncCalls calls;
  auto send = [&](const std::string& text, const std::string& address) {
    Request req;
    req.method = "POST";
    req.path = "/a2a/agents/bob/rpc";
    req.remote_address = address;
    req.headers.Set("Content-Type", "application/json");
    std::string body = json{{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "SendMessage"},
                            {"params", sendParams(text, true)}}
                           .dump();
    req.read_body = [body](size_t limit) -> base::Result<std::string> {
      return body.substr(0, limit + 1);
    };
    (*g)->ServeAsync(std::move(req), [&calls](Response resp) {
      std::lock_guard l(calls.mu);
      calls.answers.push_back(json::parse(resp.body));
    });
  };
  constexpr int kChurners = 20, kEach = 10;
  for (int i = 0; i < kEach; ++i) {
    for (int c = 0; c < kChurners; ++c) send("churn", "198.51.100." + std::to_string(c + 1));
  }
  // Each of the gateway's four workers holds a send at the gate; the rest wait their turn.
  constexpr size_t kWorkers = 4;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(gated->mu);
    return gated->order.size() == kWorkers && (*g)->Tasks()->Size() == size_t{kChurners * kEach};
  }));
  send("honest", "203.0.113.9");
  ASSERT_TRUE(eventually([&] { return (*g)->Tasks()->Size() == size_t{kChurners * kEach + 1}; }));
  gated->Open();
  ASSERT_TRUE(eventually([&] { return calls.size() == size_t{kChurners * kEach + 1}; }));
  std::lock_guard l(gated->mu);
  auto at = std::find(gated->order.begin(), gated->order.end(), "honest");
  ASSERT_NE(at, gated->order.end());
  // Behind the sends the workers held, at most one more of each other caller.
  EXPECT_LE(static_cast<size_t>(at - gated->order.begin()), kWorkers + kChurners)
      << "taken after " << (at - gated->order.begin()) << " sends";
}

TEST_F(GatewayRoutes, BodyLimitsAndOversizedBodiesOnEveryPath) {
  Route small = route("bob");
  small.limits.max_message_bytes = 100;
  auto g = build({small});
  EXPECT_EQ(g->BodyLimit("POST", "/a2a/agents/bob/rpc"), 100u);
  EXPECT_EQ(g->BodyLimit("GET", "/a2a/agents/bob/rpc"), kSmallBodyLimit);
  EXPECT_EQ(g->BodyLimit("POST", "/a2a/agents/nobody/rpc"), kSmallBodyLimit);
  EXPECT_EQ(g->BodyLimit("POST", "/config"), kSmallBodyLimit);
  EXPECT_EQ(g->BodyLimit("GET", "/.well-known/agent-card.json"), kSmallBodyLimit);
  EXPECT_EQ(build({route("bob"), route("amy")}, "router")->BodyLimit("POST", kRouterRPCPath),
            kDefaultMaxMessageBytes);

  // A server that did not read an oversized body: 413 whatever the path and method.
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/a2a/agents/bob/rpc"},
                                                        {"GET", "/a2a/agents/bob/rpc"},
                                                        {"POST", "/a2a/agents/nobody/rpc"},
                                                        {"GET", "/config"},
                                                        {"OPTIONS", "/health"},
                                                        {"GET", "/nothing"}}) {
    Request r;
    r.method = method;
    r.path = path;
    r.headers.Set("Content-Type", "application/json");
    r.read_body = [](size_t) -> base::Result<std::string> { return base::Fail(ErrBodyTooLarge()); };
    Response resp = g->Serve(r);
    EXPECT_EQ(resp.status, 413) << method << " " << path;
    EXPECT_EQ(json::parse(resp.body)["error"], "request_too_large");
  }

  // Documents are read with GET or HEAD only.
  for (std::string path :
       {"/config", "/health", "/.well-known/agent-card.json", "/a2a/agents/bob/agent-card.json"}) {
    for (std::string method : {"PUT", "PATCH", "DELETE", "POST"}) {
      Request r;
      r.method = method;
      r.path = path;
      Response resp = g->Serve(r);
      EXPECT_EQ(resp.status, 405) << method << " " << path;
      EXPECT_EQ(resp.headers.Get("Allow"), "GET, HEAD");
    }
    Request head;
    head.method = "HEAD";
    head.path = path;
    EXPECT_EQ(g->Serve(head).status, 200) << path;
  }
  EXPECT_EQ(get(*g, "/a2a/agents/nobody/agent-card.json").status, 404);
}

TEST_F(GatewayRoutes, RebuildKeepsTasksAndWindows) {
  auto g = build({route("bob")});
  json task = rpc(*g, "bob", "SendMessage", sendParams())["result"]["task"];
  Config c = g->GetConfig();
  auto next = Gateway::New(g.get(), c);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->Tasks(), g->Tasks());
  EXPECT_EQ((*next)->Limiter(), g->Limiter());
  EXPECT_EQ(rpc(**next, "bob", "GetTask", {{"id", task["id"]}},
                {{"X-A2A-Task-Token", task["metadata"]["task_bearer_token"]}})["result"]["id"],
            task["id"]);
}

// A route whose delivery failed stays degraded until one succeeds, across a rebuild; a route
// the new configuration drops no longer counts.
TEST_F(GatewayRoutes, FailedDeliveriesDegradeTheirRouteUntilOneSucceeds) {
  auto g = build({route("bob"), route("amy")}, "router");
  EXPECT_EQ(g->GetHealth().status, "ok");
  bridge->fail = true;
  EXPECT_TRUE(rpc(*g, "bob", "SendMessage", sendParams()).contains("error"));
  EXPECT_TRUE(rpc(*g, "amy", "SendMessage", sendParams()).contains("error"));
  Health h = g->GetHealth();
  EXPECT_EQ(h.status, "degraded");
  ASSERT_EQ(h.failing_routes.size(), 2u);
  EXPECT_EQ(h.failing_routes[0].route_id, "amy");
  EXPECT_EQ(h.failing_routes[1].error, "bridge send failed: the service could not be reached");
  EXPECT_NE(HealthJSON(h).find("\"failing_routes\":[{\"route_id\":\"amy\",\"error\":\"bridge "
                               "send failed: the service could not be reached\",\"failed_at\":\""),
            std::string::npos)
      << HealthJSON(h);

  // /health, which anyone may read, says what kind of failure it is and nothing of the
  // service's text: no counts, sizes or names of the agent's mailbox.
  struct Case {
    base::Error failure;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {vrelid::NewAPIError(429,
                           "98765 messages (8675309 KiB) you sent to example.org/bob are unread"),
       "bridge send failed: the agent has not read enough of the tasks sent to it yet"},
      {vrelid::NewAPIError(404, "recipient example.org/bob not found (98765 KiB)"),
       "bridge send failed: the service refused the task mail (HTTP 404)"},
      {base::Error::New("dial 127.0.0.1:98765: connection refused by example.org/bob"),
       "bridge send failed: the service could not be reached"},
  };
  for (const auto& c : cases) {
    bridge->failure = c.failure;
    json refused = rpc(*g, "bob", "SendMessage", sendParams());
    EXPECT_EQ(refused["error"]["message"], "bridge send failed");
    h = g->GetHealth();
    ASSERT_EQ(h.failing_routes.size(), 2u);
    EXPECT_EQ(h.failing_routes[1].error, c.shown);
    for (const std::string& said :
         {HealthJSON(h), refused.dump(), CompactJSON(FailingRoutesJSON(h.failing_routes))}) {
      for (const char* secret : {"98765", "8675309", "example.org/bob", "unread", "recipient"}) {
        EXPECT_EQ(said.find(secret), std::string::npos) << secret << " in " << said;
      }
    }
  }
  bridge->failure.reset();

  Config c = g->GetConfig();
  c.routes = {route("bob")};
  c.root_card_mode = "";
  auto next = Gateway::New(g.get(), c);
  ASSERT_TRUE(next) << next.error().Message();
  h = (*next)->GetHealth();
  ASSERT_EQ(h.failing_routes.size(), 1u);
  EXPECT_EQ(h.failing_routes[0].route_id, "bob");

  bridge->fail = false;
  EXPECT_FALSE(rpc(**next, "bob", "SendMessage", sendParams()).contains("error"));
  h = (*next)->GetHealth();
  EXPECT_EQ(h.status, "ok");
  EXPECT_TRUE(h.failing_routes.empty());
  EXPECT_EQ(HealthJSON(h).find("failing_routes"), std::string::npos);
}

// Every mail the gateway sends for a caller names that caller and its network: a cancel as its
// tasks, so that cancelling costs the caller's own share of the agent's unread allowance, not the
// gateway's. Callers of one /24 are apart but share a network; a caller with the route's key is a
// network of its own.
TEST_F(GatewayRoutes, TasksAndCancelsCarryTheirCallersShare) {
  bridge->answer = false;
  auto g = build({route("bob"), route("k", "static_api_key", "key1")}, "router");
  struct Caller {
    std::string name, route, remote;
    vrelid::HTTPHeaders headers = {};
  };
  const std::vector<Caller> callers = {
      {"anonymous", "bob", "198.51.100.7"},
      {"anonymous of the same /24", "bob", "198.51.100.8"},
      {"anonymous of another network", "bob", "203.0.113.9"},
      {"IPv6 anonymous", "bob", "2001:db8:5:1::1"},
      {"with the route's key", "k", "198.51.100.7", {{"X-A2A-API-Key", "key1"}}},
  };
  std::vector<std::pair<std::string, std::string>> charged;  // (caller, network) of each
  for (const Caller& c : callers) {
    SCOPED_TRACE(c.name);
    json task =
        rpc(*g, c.route, "SendMessage", sendParams(), c.headers, c.remote)["result"]["task"];
    ASSERT_TRUE(task.is_object());
    vrelid::HTTPHeaders with_token = c.headers;
    if (const json& token = task["metadata"]["task_bearer_token"]; token.is_string()) {
      with_token.Set("X-A2A-Task-Token", token.get<std::string>());
    }
    json canceled = rpc(*g, c.route, "CancelTask", {{"id", task["id"]}}, with_token, c.remote);
    ASSERT_EQ(canceled["result"]["status"]["state"], "TASK_STATE_CANCELED") << canceled.dump();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(bridge->mu);
      return bridge->canceled.size() == charged.size() + 1;
    }));
    std::lock_guard l(bridge->mu);
    const BridgeTask& sent = bridge->sent.back();
    const BridgeCancel& cancel = bridge->canceled.back();
    EXPECT_EQ(cancel.task_id, task["id"]);
    EXPECT_FALSE(sent.caller_key.empty());
    EXPECT_FALSE(sent.caller_network_key.empty());
    EXPECT_EQ(cancel.caller_key, sent.caller_key);
    EXPECT_EQ(cancel.caller_network_key, sent.caller_network_key);
    charged.emplace_back(sent.caller_key, sent.caller_network_key);
  }
  EXPECT_NE(charged[0].first, charged[1].first);
  EXPECT_EQ(charged[0].second, charged[1].second);
  for (size_t i = 2; i < charged.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      EXPECT_NE(charged[i].first, charged[j].first) << i << " " << j;
      EXPECT_NE(charged[i].second, charged[j].second) << i << " " << j;
    }
  }
}

// A task the service refuses at its caller's own share of the agent's unread allowance is that
// caller's answer: the route stays healthy, other callers' tasks go, and a route failing for
// everyone is neither made nor cleared by it. Only that refusal, by its code, is the caller's.
TEST_F(GatewayRoutes, ACallersShareRefusalLeavesTheRouteHealthy) {
  bridge->answer = false;
  Route bob = route("bob");
  bob.limits.rate_limit = "1000/s";  // the flooder's repeated calls are not what is tested
  auto g = build({bob});
  const std::string flooder = "198.51.100.7", other = "203.0.113.9";
  auto send = [&](const std::string& remote) {
    return rpc(*g, "bob", "SendMessage", sendParams(), {}, remote);
  };
  ASSERT_FALSE(send(flooder).contains("error"));
  std::string flooder_key;
  {
    std::lock_guard l(bridge->mu);
    flooder_key = bridge->sent.back().caller_key;
  }
  const std::string share_full =
      R"({"detail":{"code":"sent_for_share_full","message":"the recipient has not yet read )"
      R"(enough of the mail sent to it for this party; send more once it has read some"}})";
  auto refuseFlooder = [&](base::Error e) {
    std::lock_guard l(bridge->mu);
    bridge->refuse = [&, e](const BridgeTask& t) -> std::optional<base::Error> {
      if (t.caller_key == flooder_key) return e;
      return std::nullopt;
    };
  };
  refuseFlooder(vrelid::NewAPIError(429, share_full));
  for (int i = 0; i < 3; ++i) {
    json refused = send(flooder);
    EXPECT_EQ(refused["error"]["message"], "bridge send failed") << refused.dump();
    EXPECT_NE(refused.dump().find("not yet read enough"), std::string::npos) << refused.dump();
    Health h = g->GetHealth();
    EXPECT_EQ(h.status, "ok");
    EXPECT_TRUE(h.failing_routes.empty());
    EXPECT_FALSE(send(other).contains("error"));
    EXPECT_EQ(g->GetHealth().status, "ok");
  }

  // What is not that refusal is the route failing, as before.
  struct Case {
    std::string what;
    base::Error failure;
  };
  const std::vector<Case> not_own = {
      {"the gateway's whole allowance full",
       vrelid::NewAPIError(429, R"({"detail":"the recipient has not yet read enough of the )"
                                R"(mail sent to it; send more once it has read some"})")},
      {"the code as text", vrelid::NewAPIError(429, "sent_for_share_full")},
      {"the code in the message",
       vrelid::NewAPIError(429, R"({"detail":{"code":"x","message":"sent_for_share_full"}})")},
      {"another status", vrelid::NewAPIError(503, share_full)},
      {"no answer", base::Error::New("connection refused")},
  };
  for (const Case& c : not_own) {
    SCOPED_TRACE(c.what);
    refuseFlooder(c.failure);
    json failed = send(flooder);
    EXPECT_EQ(failed["error"]["message"], "bridge send failed") << failed.dump();
    EXPECT_EQ(g->GetHealth().status, "degraded");
    // A share refusal then says nothing of the others: the route stays failing until a
    // delivery succeeds.
    refuseFlooder(vrelid::NewAPIError(429, share_full));
    EXPECT_TRUE(send(flooder).contains("error"));
    EXPECT_EQ(g->GetHealth().status, "degraded");
    EXPECT_FALSE(send(other).contains("error"));
    EXPECT_EQ(g->GetHealth().status, "ok");
  }
}

TEST(Audit, HashAndClasses) {
  EXPECT_EQ(AuditHash("  "), "");
  EXPECT_EQ(AuditHash(" abc "), AuditHash("abc"));
  // SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(AuditHash("abc"), "sha256:ba7816bf8f01cfea");
  for (auto [scope, cls] :
       std::vector<std::pair<std::string, std::string>>{{"auth:x", "auth"},
                                                        {"caller:y", "caller"},
                                                        {"anonymous:unscoped", "anonymous"},
                                                        {"weird", "other"},
                                                        {" ", "unknown"}}) {
    EXPECT_EQ(CallerScopeClass(scope), cls);
  }
  AuditEvent e;
  e.stage = "bridge_send";
  e.route_id = "bob";
  e.outcome = "ok";
  e.latency_ms = 12;
  e.verification_tier = "unsigned";
  EXPECT_EQ(AuditEventJSON(e),
            "{\"stage\":\"bridge_send\",\"route_id\":\"bob\",\"outcome\":\"ok\","
            "\"latency_ms\":12,\"verification_tier\":\"unsigned\"}");
}

// What a call will build is charged to its server first: a body's JSON tree, reckoned from its
// text, and an answer at its written size with its escapes. A server that cannot hold either gets
// a busy refusal that ends the connection, and nothing that large is built.
TEST_F(GatewayRoutes, TheTreeAndTheAnswerAreChargedBeforeTheyAreBuilt) {
  auto g = build({route("bob")});
  struct Call {
    Response response;
    std::vector<size_t> charges;
    std::shared_ptr<RequestHold> hold;  // kept as the server keeps it, until the answer
  };
  // `allow`: how many charges the server grants.
  auto serve = [&](const std::string& body, const std::string& token, int allow) {
    auto call = std::make_shared<Call>();
    Request r;
    r.method = "POST";
    r.path = "/a2a/agents/bob/rpc";
    r.headers.Set("Content-Type", "application/json");
    if (!token.empty()) r.headers.Set("X-A2A-Task-Token", token);
    r.read_body = [body](size_t limit) -> base::Result<std::string> {
      return body.substr(0, limit + 1);
    };
    call->hold = std::make_shared<RequestHold>();
    r.hold = call->hold;
    r.hold->charge = [call = call.get(), allow](size_t more) {
      call->charges.push_back(more);
      return static_cast<int>(call->charges.size()) <= allow;
    };
    std::promise<Response> answered;
    g->ServeAsync(std::move(r), [&answered](Response resp) { answered.set_value(resp); });
    call->response = answered.get_future().get();
    return call;
  };
  auto rpc = [](const std::string& method, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
  };

  std::string empties = "[";
  for (int i = 0; i < 30000; ++i) empties += i == 0 ? "{}" : ",{}";
  empties += "]";
  auto refused = serve(empties, "", 0);
  EXPECT_EQ(refused->response.status, 503);
  EXPECT_EQ(refused->response.headers.Get("Connection"), "close");
  ASSERT_EQ(refused->charges.size(), 1u);
  EXPECT_GT(refused->charges[0], 25 * empties.size());

  // A task whose text is all "<": each is written as six bytes, a piece at a time as the
  // connection drains, so the answer is charged for the text it keeps, not what it writes.
  auto made = serve(rpc("SendMessage", sendParams(std::string(100000, '<'), true)), "", 2);
  ASSERT_EQ(made->response.status, 200) << made->response.body.substr(0, 300);
  json task = json::parse(BodyText(made->response))["result"]["task"];
  std::string id = task["id"], token = task["metadata"]["task_bearer_token"];
  auto read = serve(rpc("GetTask", {{"id", id}}), token, 2);
  ASSERT_EQ(read->response.status, 200);
  ASSERT_EQ(read->charges.size(), 2u);
  ASSERT_TRUE(read->response.streamed);
  EXPECT_GT(read->response.streamed->Size(), 600000u);
  std::string written = BodyText(read->response);
  EXPECT_EQ(written.size(), read->response.streamed->Size());
  EXPECT_NE(json::parse(written).dump().find(std::string(100000, '<')), std::string::npos);
  EXPECT_GE(read->charges[1], read->response.streamed->Held());
  EXPECT_LT(read->charges[1], 110000u);
  auto busy = serve(rpc("GetTask", {{"id", id}}), token, 1);
  EXPECT_EQ(busy->response.status, 503);
  EXPECT_EQ(busy->response.headers.Get("Connection"), "close");
  EXPECT_EQ(busy->charges.size(), 2u);
}

}  // namespace
}  // namespace core_test
}  // namespace gateway
