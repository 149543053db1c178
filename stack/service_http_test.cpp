// The router as a listener serves it, driven by the client's own transport and path escaping:
// a path segment carries every byte to the handler; a new id is refused for what no route can
// carry; a body member nested past its bound is refused naming it.
#include "stack/service_http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "stack/field_bounds.h"
#include "stack/listener.h"
#include "vrelid/http/http.h"

namespace stack {
namespace {

// The bytes of `s` in hex: what a handler was handed, compared exactly whether or not it is UTF-8.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char b : s) out += fmt::format("{:02x}", b);
  return out;
}

// A router on 127.0.0.1 whose routes answer with what they were handed.
class ServedRouter {
 public:
  ServedRouter() : router_([](Call&, Auth) { return true; }, /*api_prefix=*/true) {
    // Names an id made earlier: whatever it holds, it is handed over as it was stored.
    router_.Add("POST", "/v1/things/{}/ack", Auth::kNone, [](Call& c) {
      Reply(c.res, 200, json{{"id", hex(c.params.at(0))}});
    });
    router_.Add("GET", "/v1/things/{}/parts/{}", Auth::kNone, [](Call& c) {
      Reply(c.res, 200, json{{"id", hex(c.params.at(0))}, {"part", hex(c.params.at(1))}});
    });
    // Makes a thing under the id the caller gives.
    router_.Add("POST", "/v1/things", Auth::kNone, [](Call& c) {
      json body;
      std::string id;
      if (!ParseBody(c, &body) || !BodyString(c, body, "thing_id", &id)) return;
      if (!IDWithin(c, "thing_id", id)) return;
      Reply(c.res, 200, json{{"id", id}});
    });
    router_.Install(listener_);
    port_ = listener_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { listener_.listen_after_bind(); });
  }
  ~ServedRouter() {
    listener_.stop();
    thread_.join();
  }

  vrelid::HTTPResponse Do(const std::string& method, const std::string& path,
                          const std::string& body = "") {
    vrelid::HTTPRequest req;
    req.method = method;
    req.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    req.body = body;
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto resp = vrelid::HTTPClient::API().Do(base::Context::Background(), req, 1 << 20);
    EXPECT_TRUE(resp.has_value()) << path << ": " << resp.error().Message();
    return resp.value_or(vrelid::HTTPResponse{});
  }

 private:
  Router router_;
  Listener listener_;
  int port_ = -1;
  std::thread thread_;
};

std::string printable(const std::string& s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Every byte, alone and inside an id, and the segments that look like path steps reach the
// handler exactly as they were: an id stored with a line break is named again like any other.
TEST(RouterTest, APathSegmentCarriesEveryByte) {
  ServedRouter served;
  std::vector<std::string> ids;
  for (int b = 0; b < 256; ++b) {
    ids.push_back(std::string(1, static_cast<char>(b)));
    ids.push_back("junk-" + std::string(1, static_cast<char>(b)) + "-1");
  }
  for (const char* s : {".", "..", "...", "a/b", "/", "%", "%0A", "?x=1", "#top", " ", "a+b",
                        "\r\n", "x\n", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x99\x82"}) {
    ids.push_back(s);
  }
  for (const std::string& id : ids) {
    SCOPED_TRACE(printable(id));
    const std::string seg = vrelid::EscapePathSegment(id);
    for (const char* prefix : {"", "/api"}) {
      auto ack = served.Do("POST", std::string(prefix) + "/v1/things/" + seg + "/ack");
      ASSERT_EQ(ack.status, 200) << ack.body;
      EXPECT_EQ(json::parse(ack.body).value("id", "?"), hex(id));
    }
    auto parts = served.Do("GET", "/v1/things/" + seg + "/parts/" + seg);
    ASSERT_EQ(parts.status, 200) << parts.body;
    EXPECT_EQ(json::parse(parts.body), (json{{"id", hex(id)}, {"part", hex(id)}}));
  }
  // What is not a route stays unknown.
  EXPECT_EQ(served.Do("POST", "/v1/things/a%0A/nack").status, 404);
  EXPECT_EQ(served.Do("GET", "/v1/things/a%0A/ack").status, 405);
}

// A new id: what a route carries is taken, the rest refused naming the field.
TEST(RouterTest, ANewIdHoldsOnlyWhatEveryRouteCarries) {
  ServedRouter served;
  auto make = [&](const std::string& id) {
    return served.Do("POST", "/v1/things", json{{"thing_id", id}}.dump());
  };
  for (int b = 0x20; b < 0x7f; ++b) {
    std::string id = "id-" + std::string(1, static_cast<char>(b)) + "-1";
    auto r = make(id);
    EXPECT_EQ(r.status, 200) << printable(id) << ": " << r.body;
  }
  for (const char* id :
       {"\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x99\x82", ".", ".."}) {
    auto r = make(id);
    EXPECT_EQ(r.status, 200) << printable(id) << ": " << r.body;
  }
  EXPECT_EQ(make(std::string(kMaxIdentifierBytes, 'x')).status, 200);

  struct Refused {
    std::string id;
    int status;
  } refused[] = {
      {"junk-1\n", 422},
      {"junk\r1", 422},
      {"\x1b[2Jjunk", 422},
      {"junk\x07", 422},
      {"junk\x7f", 422},
      {std::string("ju\0nk", 5), 422},
      {"junk\t1", 422},
      {"junk\x1f"
       "1",
       422},
      {"\x01", 422},
      {std::string(kMaxIdentifierBytes + 1, 'x'), 413},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(printable(r.id));
    auto got = make(r.id);
    EXPECT_EQ(got.status, r.status) << got.body;
    EXPECT_NE(got.body.find("thing_id"), std::string::npos) << got.body;
  }
}

// A member may nest kMaxMemberDepth levels, not one more, whatever it is called; the refusal
// names the member and the keys on the way down.
TEST(RouterTest, AMemberNestedPastItsBoundIsRefusedNamingIt) {
  ServedRouter served;
  auto nested = [](size_t levels) {
    json v = "leaf";
    for (size_t i = 0; i < levels; ++i) v = json::array({v});
    return v;
  };
  for (size_t levels : {size_t{0}, size_t{1}, kMaxMemberDepth}) {
    json body{{"thing_id", "t"}, {"extra", nested(levels)}};
    EXPECT_EQ(served.Do("POST", "/v1/things", body.dump()).status, 200) << levels;
  }
  for (size_t levels : {kMaxMemberDepth + 1, size_t{100}, size_t{125}}) {
    json body{{"thing_id", "t"}, {"extra", nested(levels)}};
    auto r = served.Do("POST", "/v1/things", body.dump());
    EXPECT_EQ(r.status, 422) << levels;
    EXPECT_NE(r.body.find(fmt::format("extra is nested too deeply: {} levels, at most {}", levels,
                                      kMaxMemberDepth)),
              std::string::npos)
        << r.body;
  }
  // Deep inside an object: the keys on the way to the deepest point are named.
  json env{{"ciphertext", "c"},
           {"key_wraps", json::array({json::object()})},
           {"ext", {{"more", nested(kMaxMemberDepth)}}}};
  auto r = served.Do("POST", "/v1/things", json{{"thing_id", "t"}, {"envelope", env}}.dump());
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("envelope.ext.more is nested too deeply"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace stack
