/*
 * Checks how configuration text becomes something the gateway can serve, and how the parts built
 * on it behave: the hosted bridge transport, audit log, startup warnings and health answer. A YAML
 * file passes through DecodeFileConfig and then GatewayConfigFromFile, while a hosted JSON
 * document is merged into an existing FileConfig, directly or after a fetch over HTTP. Tests that
 * need a remote service run an HTTP server on a loopback port in a thread of its own; it has to be
 * stopped before that thread is joined. Strings that a handler and a test both change while the
 * server runs are guarded by a mutex. Most failures are matched by the start of their message, so
 * the wording of errors is part of what is held fixed here.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/telvo-a2a-gw/audit_sink.h"
#include "cmd/telvo-a2a-gw/file_config.h"
#include "cmd/telvo-a2a-gw/health.h"
#include "cmd/telvo-a2a-gw/hosted_config.h"
#include "cmd/telvo-a2a-gw/hosted_transport.h"
#include "cmd/telvo-a2a-gw/program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace gwprog {
namespace config_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Decoding and conversion are separate steps with separate failures: decoding settles the shape of
// the YAML, and conversion trims text, parses durations, looks up the token and fills in card
// defaults.
TEST(FileConfig, LenientDecodingAndConversion) {
  // The unknown key inside the route is tolerated, while an unknown key at the top level is
  // refused, as the rootes case further down shows. The padded values are there to show the
  // trimming.
  auto cfg = DecodeFileConfig(R"(
host: " gw.example.test "
use_identity_auth: false
routes:
  - route_id: " bob "
    unknown: [1, 2]
    address: example.org/bob
    response_timeout: 90s
    auth: {mode: bearer, bearer_token_env: GWPROG_TEST_TOKEN}
    limits: {rate_limit: " 5/m ", task_ttl: 10m, max_concurrent_tasks: 2}
    card:
      name: Bob
      description: d
      provider: {organization: o, url: "https://o.test"}
      skills: [{id: s, name: S, description: d}]
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // The flag is an optional, so a written false stays distinct from a key that was left out, as
  // the next check shows for require_verified_replies.
  EXPECT_EQ(cfg->use_identity_auth, std::optional<bool>(false));
  EXPECT_FALSE(cfg->require_verified_replies.has_value());
  // The variable is set after decoding and before conversion, so the token can only have been read
  // by GatewayConfigFromFile. Its value is trimmed as well: " tok " arrives as "tok".
  testsupport::ScopedEnv env("GWPROG_TEST_TOKEN", " tok ");
  auto converted = GatewayConfigFromFile(nullptr, nullptr, *cfg);
  ASSERT_TRUE(converted.has_value()) << converted.error().Message();
  const gateway::Route& r = converted->routes.at(0);
  EXPECT_EQ(converted->host, "gw.example.test");
  EXPECT_EQ(r.route_id, "bob");
  EXPECT_EQ(r.response_timeout, 90s);
  EXPECT_EQ(r.limits.task_ttl, 10min);
  EXPECT_EQ(r.limits.rate_limit, "5/m");
  EXPECT_EQ(r.auth.bearer_token, "tok");
  // The card above gives no version, input modes or skill tags, so these three values are the
  // defaults put in by the conversion.
  EXPECT_EQ(r.card.version, "1.0.0");
  EXPECT_EQ(r.card.default_input_modes, std::vector<std::string>{"text/plain"});
  EXPECT_EQ(r.card.skills.at(0).tags, std::vector<std::string>{"a2a"});

  // No routes: the router mode with the default router card, tagged with the host.
  auto bare = DecodeFileConfig("host: gw.test\n");
  auto router = GatewayConfigFromFile(nullptr, nullptr, *bare);
  EXPECT_EQ(router->root_card_mode, "router");
  EXPECT_EQ(router->router_card.name, "telvo A2A Gateway");
  EXPECT_EQ(router->router_card.skills.at(0).tags, (std::vector<std::string>{"a2a", "gw.test"}));

  // A non-empty error is the start of the message DecodeFileConfig must give. An empty one marks
  // the input that decodes well and fails only in conversion, because durations are still text
  // after decoding.
  struct Bad {
    std::string yaml, error;
  } bad[] = {
      {"host: [a]\n", "yaml: line 1"},
      {"use_identity_auth: maybe\n", "yaml: line 1: cannot unmarshal"},
      {"routes:\n  - route_id: a\n    response_timeout: soon\n", ""},
      {"routes: {a: 1}\n", "yaml: line 1"},
      {"host: gw.test\nrootes:\n  - route_id: a\n",
       "yaml: line 2: unknown top-level key \"rootes\""},
      {"trusted_proxies: [10.0.0.0/8, 10.0.0.0/40]\n",
       "trusted_proxies[1]: \"10.0.0.0/40\" is not an IP network"},
      {"trusted_proxies: [proxy.example.org]\n", "trusted_proxies[0]: "},
      {"trusted_proxies: 10.0.0.0/8\n", "yaml: line 1"},
  };
  for (const auto& b : bad) {
    auto d = DecodeFileConfig(b.yaml);
    if (!b.error.empty()) {
      ASSERT_FALSE(d.has_value()) << b.yaml;
      EXPECT_TRUE(d.error().Message().starts_with(b.error)) << d.error().Message();
      continue;
    }
    ASSERT_TRUE(d.has_value());
    // Only the "soon" timeout gets this far. The conversion error names the route and the key, as
    // no YAML line is known to it any more.
    auto c = GatewayConfigFromFile(nullptr, nullptr, *d);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Message().starts_with("route a: response_timeout: "))
        << c.error().Message();
  }
  // An empty file is a valid configuration with nothing set, not a parse error.
  EXPECT_TRUE(DecodeFileConfig("").has_value());
  EXPECT_TRUE(DecodeFileConfig("").value().trusted_proxies.empty());
  // Networks of both address families and a plain address without a prefix length are accepted,
  // and each is kept as it was written.
  auto proxied = DecodeFileConfig("trusted_proxies: [10.0.0.0/8, \"fd00::/8\", 192.0.2.7]\n");
  ASSERT_TRUE(proxied.has_value()) << proxied.error().Message();
  EXPECT_EQ(proxied->trusted_proxies,
            (std::vector<std::string>{"10.0.0.0/8", "fd00::/8", "192.0.2.7"}));
}

// The order of choice is: a config file that can be read, then the hosted settings from the
// environment if the file is missing and a token is set, and otherwise an error saying what to
// provide.
TEST(FileConfig, ConfigOrHostedEnv) {
  testsupport::TempDir dir("gwprog");
  // Keeps a token from the surrounding environment out of the first checks, where it would turn
  // the expected errors into a hosted configuration.
  testsupport::ScopedEnv no_token("TELVO_A2A_GATEWAY_CONFIG_TOKEN", "");
  EXPECT_EQ(LoadConfigOrHostedEnv("").error().Message(),
            "--config or TELVO_A2A_GW_CONFIG is required unless TELVO_A2A_GATEWAY_CONFIG_TOKEN "
            "is set");
  // The same missing path is used twice: here without a token it is an error, and in the block
  // below with a token it leads to the hosted configuration.
  std::string missing = dir.Join("none.yaml");
  EXPECT_EQ(LoadConfigOrHostedEnv(missing).error().Message(),
            "open " + missing +
                ": no such file or directory; set a mounted config file or set "
                "TELVO_A2A_GATEWAY_CONFIG_TOKEN for hosted TC-managed env config");
  std::string broken = dir.Join("broken.yaml");
  // The list is never closed, so the file exists and can be read but is not valid YAML.
  std::ofstream(broken) << "host: [\n";
  {
    testsupport::ScopedEnv token("TELVO_A2A_GATEWAY_CONFIG_TOKEN", "secret");
    testsupport::ScopedEnv id("TELVO_A2A_GW_ID", " gw-7 ");
    auto hosted = LoadConfigOrHostedEnv(missing);
    ASSERT_TRUE(hosted.has_value());
    EXPECT_EQ(hosted->tc_config.gateway_id, "gw-7");
    // The configuration names the variable that holds the token, and TCBearerToken yields the
    // value found there. The gateway id is trimmed and also serves as the gateway's identity.
    EXPECT_EQ(hosted->tc_config.bearer_token_env, "TELVO_A2A_GATEWAY_CONFIG_TOKEN");
    EXPECT_TRUE(TCConfigEnabled(hosted->tc_config));
    EXPECT_EQ(TCBearerToken(hosted->tc_config), "secret");
    EXPECT_EQ(GatewayIdentityFromConfig(*hosted), "gw-7");
    // A file that exists but does not parse is an error even with the token set.
    EXPECT_FALSE(LoadConfigOrHostedEnv(broken).has_value());
  }
}

TEST(FileConfig, DurationsAndDeadline) {
  // Zero seconds become empty text, which stands for a duration that was not given, so a zero
  // never shows up as "0s" in a route's settings.
  EXPECT_EQ(SecondsDuration(0), "");
  EXPECT_EQ(SecondsDuration(30), "30s");
  EXPECT_EQ(SecondsDuration(90), "1m30s");
  EXPECT_EQ(SecondsDuration(3600), "1h0m0s");
  // The text form reads back to the same length: 90 becomes "1m30s", which parses to 90s. The last
  // argument is the largest duration allowed, not a default: blank text gives 0s and not 1h.
  EXPECT_EQ(*ParseOptionalDuration("k", SecondsDuration(90), 1h), 90s);
  EXPECT_EQ(*ParseOptionalDuration("k", " ", 1h), 0s);

  FileConfig c;
  // A default SysTime comes back while there is no document to take an expiry from: first with no
  // TC settings at all, then with a base URL whose first fetch is still pending. Once the fetch
  // status is "ok", a missing or unreadable expires_at is an error.
  EXPECT_EQ(*TCAcceptNewTasksUntil(c), SysTime{});
  c.tc_config.base_url = "https://tc.test";
  c.tc_runtime.fetch_status = "pending";
  EXPECT_EQ(*TCAcceptNewTasksUntil(c), SysTime{});
  c.tc_runtime.fetch_status = "ok";
  EXPECT_EQ(TCAcceptNewTasksUntil(c).error().Message(),
            "TC runtime config expires_at is required in TC-managed mode");
  c.tc_runtime.expires_at = "tomorrow";
  EXPECT_TRUE(
      TCAcceptNewTasksUntil(c).error().Message().starts_with("TC runtime config expires_at: "));
}

// Every duration and size of a file is range-checked where it is read, and the error names
// the route and the key: a lifetime or wait past what the clocks hold never wraps or turns
// into the default.
TEST(FileConfig, DurationsAndSizesOutsideTheirRangesAreRefusedNamingTheKey) {
  auto withRoute = [](const std::string& lines) {
    return "host: gw.test\nroutes:\n  - route_id: a\n    address: example.org/a\n" + lines;
  };
  // The two large timeouts sit on either side of what 64-bit nanoseconds hold. 2562047h is
  // 9223369200 seconds and still fits, so it is refused for passing 24h; 2562048h is 9223372800
  // seconds, past the limit of about 9223372036, so it does not parse as a duration at all.
  struct Case {
    std::string lines, error;
  } cases[] = {
      {"    limits: {task_ttl: 721h}\n",
       "route a: limits.task_ttl: 721h is above 720h0m0s, the most it may be"},
      {"    limits: {task_ttl: -1s}\n", "route a: limits.task_ttl: -1s is negative"},
      {"    response_timeout: 2562047h\n",
       "route a: response_timeout: 2562047h is above 24h0m0s, the most it may be"},
      {"    response_timeout: 2562048h\n",
       "route a: response_timeout: time: invalid duration \"2562048h\""},
      {"    limits: {max_message_bytes: -1}\n",
       "yaml: line 5: limits.max_message_bytes: -1 is negative"},
      {"    limits: {max_concurrent_tasks: 18446744073709551615}\n",
       "yaml: line 5: limits.max_concurrent_tasks: \"18446744073709551615\" is not a whole number "
       "from 0 to 9223372036854775807"},
      {"    limits: {max_stored_bytes: 1e9}\n",
       "yaml: line 5: limits.max_stored_bytes: \"1e9\" is not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    auto d = DecodeFileConfig(withRoute(c.lines));
    // Counts and sizes are refused while decoding and durations while converting. Passing a
    // decoding error on as the result lets one check cover both.
    auto converted = d ? GatewayConfigFromFile(nullptr, nullptr, *d)
                       : base::Result<gateway::Config>(base::Fail(d.error()));
    ASSERT_FALSE(converted.has_value());
    EXPECT_TRUE(converted.error().Message().starts_with(c.error)) << converted.error().Message();
  }
  // The upper bounds themselves are allowed: exactly 24h and 720h pass, where 721h was refused
  // above.
  auto longest = DecodeFileConfig(
      withRoute("    response_timeout: 24h\n"
                "    limits: {task_ttl: 720h, max_stored_tasks: 5, max_stored_bytes: 2097152}\n"));
  ASSERT_TRUE(longest.has_value()) << longest.error().Message();
  auto converted = GatewayConfigFromFile(nullptr, nullptr, *longest);
  ASSERT_TRUE(converted.has_value()) << converted.error().Message();
  EXPECT_EQ(converted->routes[0].response_timeout, 24h);
  EXPECT_EQ(converted->routes[0].limits.task_ttl, 720h);
  EXPECT_EQ(converted->routes[0].limits.max_stored_tasks, 5);
  EXPECT_EQ(converted->routes[0].limits.max_stored_bytes, 2097152);
  // The bound is inclusive and belongs to the caller's key; here one minute past the hour is
  // refused, and the message shows the value as it was written.
  EXPECT_EQ(ParseOptionalDuration("poll_interval", "61m", kMaxPollInterval).error().Message(),
            "poll_interval: 61m is above 1h0m0s, the most it may be");
}

// Worked out at each call, one hour ahead of the clock, so a document built with it has not
// expired when it is merged.
std::string futureTime() { return base::FormatRFC3339(base::SystemNow() + 1h); }

// The smallest route the tests need, with a full card but no limits or auth, so a test can add
// those without clearing anything first. The extra braces around the skill matter: they make
// skills an array holding one object instead of the object itself.
json hostedRoute(std::string id) {
  return json{{"route_id", id},
              {"address", "example.org/" + id},
              {"host", "hosted.test"},
              {"card",
               {{"name", id},
                {"description", "d"},
                {"provider", {{"organization", "o"}, {"url", "https://o.test"}}},
                {"skills", {{{"id", "s"}, {"name", "S"}, {"description", "d"}}}}}}};
}

// The hosted document gives limits as numbers, and the merge turns them into the same text a
// config file would hold, so one conversion serves both sources.
TEST(HostedConfig, MergeRules) {
  FileConfig base;
  base.tc_config.base_url = "https://tc.test";
  // Gateway_Identity is written in another letter case and with spaces around its value, and must
  // still be found and trimmed.
  json doc{{"gateway_id", "gw-1"},
           {"Gateway_Identity", " example.org/gw "},
           {"gateway_identity_status", "active"},
           {"config_revision", "r1"},
           {"expires_at", futureTime()},
           {"routes", {hostedRoute("bob")}}};
  // Shows three roundings into text: 2.9 requests a minute are cut to "2/min", 90 seconds become
  // "1m30s", and a zero timeout becomes empty text, meaning none was given.
  doc["routes"][0]["limits"] = {{"rate_limit", {{"requests_per_minute", 2.9}}},
                                {"task_ttl_seconds", 90},
                                {"response_timeout_seconds", 0}};
  doc["routes"][0]["auth"] = {{"mode", "static_api_key"}, {"secret_ref", "vault:x"}};
  doc["routes"][0]["card_digest"] = "sha256:ab";
  doc["routes"][0]["verification_tier"] = "delegated";
  // Each merge starts from a copy of base, so nothing taken from one document can carry over into
  // the next check.
  FileConfig c = base;
  ASSERT_TRUE(MergeTCRuntimeConfig(&c, doc.dump())) << doc.dump();
  // The document has no host at its top level and base has none either, so this value comes from
  // its route.
  EXPECT_EQ(c.host, "hosted.test");
  EXPECT_EQ(c.gateway_identity, "example.org/gw");
  EXPECT_EQ(c.tc_config.gateway_id, "gw-1");
  EXPECT_EQ(c.tc_runtime.config_revision, "r1");
  EXPECT_EQ(c.tc_runtime.fetch_status, "ok");
  const RouteConfig& r = c.routes.at(0);
  EXPECT_TRUE(r.disabled);  // a key the document cannot carry
  EXPECT_EQ(r.limits.rate_limit, "2/min");
  EXPECT_EQ(r.limits.task_ttl, "1m30s");
  EXPECT_EQ(r.response_timeout, "");
  // The route's card_digest and verification_tier have no field of their own checked here; what is
  // expected of them is a publication entry marked as required.
  ASSERT_TRUE(r.vrelid_publication.has_value());
  EXPECT_TRUE(r.vrelid_publication->required);
  EXPECT_EQ(c.root_card_mode, "");  // one route, no root behaviour: base settings stay

  // A single route marked router_member is enough to switch the root card to router mode, which
  // also brings in the default router card.
  doc["routes"][0]["root_behavior"] = "router_member";
  // Replaces the whole rate object, so only the raw text is left. It is trimmed and used as it
  // stands, with no conversion to a rate per minute.
  doc["routes"][0]["limits"]["rate_limit"] = {{"raw", " 5/s "}};
  FileConfig member = base;
  ASSERT_TRUE(MergeTCRuntimeConfig(&member, doc.dump()));
  EXPECT_EQ(member.root_card_mode, "router");
  EXPECT_EQ(member.router_card.name, "telvo A2A Gateway");
  EXPECT_EQ(member.routes[0].limits.rate_limit, "5/s");

  // Each change breaks one thing in a document that is otherwise accepted. The last two show that
  // types are not converted: a number is no revision, and the text "2" is no count.
  struct Bad {
    std::function<void(json&)> change;
    std::string error;
  } bad[] = {
      {[](json& d) { d["gateway_identity_status"] = "suspended"; },
       "TC runtime config gateway identity is not active: suspended"},
      {[](json& d) { d["expires_at"] = "2001-01-01T00:00:00Z"; },
       "TC runtime config expired at 2001-01-01T00:00:00Z"},
      {[](json& d) { d["config_revision"] = 7; }, "decode TC runtime config: "},
      {[](json& d) { d["routes"][0]["limits"]["max_concurrent_tasks"] = "2"; },
       "decode TC runtime config: "},
  };
  for (const auto& b : bad) {
    json d = doc;
    b.change(d);
    FileConfig x = base;
    auto merged = MergeTCRuntimeConfig(&x, d.dump());
    ASSERT_FALSE(merged.has_value()) << d.dump();
    EXPECT_TRUE(merged.error().Message().starts_with(b.error)) << merged.error().Message();
  }
}

// The document's counts, sizes and seconds are range-checked as it is read: a number out of
// range (past what 64 bits hold included) refuses the whole document, naming the route and
// the key, instead of wrapping or becoming the default.
TEST(HostedConfig, NumbersOutsideTheirRangesRefuseTheDocument) {
  // 9223372037 is the first whole number of seconds that no longer fits 64-bit nanoseconds, whose
  // limit is about 9223372036.85 seconds. UINT64_MAX would read as -1 if it were forced into a
  // signed number, so the message has to show the unsigned value. The last case gives both upper
  // bounds exactly and is accepted.
  struct Case {
    json limits;
    std::string error;  // empty: accepted
    std::string ttl = "", timeout = "";
  } cases[] = {
      {{{"task_ttl_seconds", 9223372037}},
       "decode TC runtime config: route bob: limits.task_ttl_seconds 9223372037 is outside 0 to "
       "2592000 (30 days)"},
      {{{"task_ttl_seconds", UINT64_MAX}},
       "decode TC runtime config: route bob: limits.task_ttl_seconds 18446744073709551615 is "
       "outside 0 to 2592000 (30 days)"},
      {{{"task_ttl_seconds", -1}},
       "decode TC runtime config: route bob: limits.task_ttl_seconds -1 is outside 0 to 2592000"},
      {{{"response_timeout_seconds", 86401}},
       "decode TC runtime config: route bob: limits.response_timeout_seconds 86401 is outside 0 "
       "to 86400 (24 hours)"},
      {{{"response_timeout_seconds", 9223372037}},
       "decode TC runtime config: route bob: limits.response_timeout_seconds 9223372037 is "
       "outside"},
      {{{"max_message_bytes", UINT64_MAX}},
       "decode TC runtime config: route bob: limits.max_message_bytes 18446744073709551615 is "
       "outside 0 to 9223372036854775807"},
      {{{"max_concurrent_tasks", -5}},
       "decode TC runtime config: route bob: limits.max_concurrent_tasks -5 is outside 0 to "},
      {{{"task_ttl_seconds", 2592000}, {"response_timeout_seconds", 86400}},
       "",
       "720h0m0s",
       "24h0m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits.dump());
    json route = hostedRoute("bob");
    route["limits"] = c.limits;
    json doc{
        {"gateway_identity_status", "active"}, {"expires_at", futureTime()}, {"routes", {route}}};
    // A fresh configuration for every case, so that the check for empty routes after a refusal
    // shows what this merge did.
    FileConfig cfg;
    cfg.tc_config.base_url = "https://tc.test";
    auto merged = MergeTCRuntimeConfig(&cfg, doc.dump());
    if (c.error.empty()) {
      ASSERT_TRUE(merged.has_value()) << merged.error().Message();
      // The accepted bounds come out as duration text: 2592000 seconds are 720 hours and 86400
      // seconds are 24.
      EXPECT_EQ(cfg.routes.at(0).limits.task_ttl, c.ttl);
      EXPECT_EQ(cfg.routes.at(0).response_timeout, c.timeout);
      continue;
    }
    ASSERT_FALSE(merged.has_value());
    EXPECT_TRUE(merged.error().Message().starts_with(c.error)) << merged.error().Message();
    EXPECT_TRUE(cfg.routes.empty());  // nothing of the refused document taken
  }
}

// A hosted route is served as the document says or set aside with the reason: a rate or a
// credential the gateway cannot keep never turns into no limit or an open route.
TEST(HostedConfig, RoutesTheGatewayCannotServeAsWrittenAreSetAside) {
  // With both rate and refusal empty, the route is served without a limit, unless the document
  // disabled it. A rate of 0 asks for that openly, but 0.25 would only get there by being cut down
  // to 0, so it is refused instead. The largest signed 64-bit count is kept, and one more, 1
  // shifted left by 63, is out of range.
  struct Case {
    std::string name;
    json route_extra;
    std::string rate, refusal;
  } cases[] = {
      {"whole rate", {{"limits", {{"rate_limit", {{"requests_per_minute", 120}}}}}}, "120/min", ""},
      {"fractional rate",
       {{"limits", {{"rate_limit", {{"requests_per_minute", 2.9}}}}}},
       "2/min",
       ""},
      {"zero rate", {{"limits", {{"rate_limit", {{"requests_per_minute", 0}}}}}}, "", ""},
      {"largest count",
       {{"limits", {{"rate_limit", {{"requests_per_minute", INT64_MAX}}}}}},
       "9223372036854775807/min",
       ""},
      {"count past any limit",
       {{"limits", {{"rate_limit", {{"requests_per_minute", uint64_t{1} << 63}}}}}},
       "",
       "limits.rate_limit.requests_per_minute 9223372036854775808 is out of range"},
      {"huge rate",
       {{"limits", {{"rate_limit", {{"requests_per_minute", 1e30}}}}}},
       "",
       "limits.rate_limit.requests_per_minute 1e+30 is out of range"},
      {"rate below one",
       {{"limits", {{"rate_limit", {{"requests_per_minute", 0.25}}}}}},
       "",
       "limits.rate_limit.requests_per_minute 0.25 is below one request per minute"},
      {"negative rate",
       {{"limits", {{"rate_limit", {{"requests_per_minute", -3}}}}}},
       "",
       "limits.rate_limit.requests_per_minute -3 is below one request per minute"},
      {"rate as text",
       {{"limits", {{"rate_limit", {{"requests_per_minute", "120"}}}}}},
       "",
       "limits.rate_limit.requests_per_minute \"120\" is not a number"},
      {"raw text wins",
       {{"limits", {{"rate_limit", {{"raw", "5/s"}, {"requests_per_minute", 1e30}}}}}},
       "5/s",
       ""},
      {"key behind a secret reference",
       {{"auth", {{"mode", " static_api_key "}, {"secret_ref", "vault:x"}}}},
       "",
       "auth.mode \"static_api_key\" with auth.secret_ref \"vault:x\": the hosted configuration "
       "carries no keys, so the route cannot check its callers"},
      {"bearer",
       {{"auth", {{"mode", "Bearer"}}}},
       "",
       "auth.mode \"Bearer\": the hosted configuration carries no credentials, so the route "
       "cannot check its callers"},
      {"open route", {{"auth", {{"mode", "none"}}}}, "", ""},
      {"disabled by the document",
       {{"disabled", true},
        {"auth", {{"mode", "bearer"}}},
        {"limits", {{"rate_limit", {{"requests_per_minute", 1e30}}}}}},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json route = hostedRoute("bob");
    // Merges by top-level key: the extra limits or auth object is added whole, and the rest of the
    // route stays as hostedRoute made it.
    route.update(c.route_extra);
    json doc{
        {"gateway_identity_status", "active"}, {"expires_at", futureTime()}, {"routes", {route}}};
    FileConfig cfg;
    cfg.tc_config.base_url = "https://tc.test";
    // The merge succeeds in every case, even when the route cannot be served: one bad route is set
    // aside and does not cost the document its other routes. Numbers outside the ranges of the
    // previous test refuse the document as a whole.
    ASSERT_TRUE(MergeTCRuntimeConfig(&cfg, doc.dump())) << doc.dump();
    const RouteConfig& r = cfg.routes.at(0);
    EXPECT_EQ(r.limits.rate_limit, c.rate);
    // In the case disabled by the document this is empty although its rate and its auth would both
    // be refused: a route that is switched off needs no further reason.
    EXPECT_EQ(r.refusal, c.refusal);
    // A route is off in two cases only: it carries a refusal, or the document itself disabled it.
    EXPECT_EQ(r.disabled, !c.refusal.empty() || c.name == "disabled by the document");
  }
}

TEST(HostedConfig, URLsAndDegradedStart) {
  TCConfig tc;
  // Both trailing slashes have to go before the path is appended. The slash inside the id "g/1" is
  // escaped to %2F, so that it stays one segment of the path.
  tc.base_url = "https://tc.test//";
  EXPECT_EQ(TCConfigURL(tc).error().Message(),
            "tc_config.gateway_id is required when tc_config.base_url is used");
  tc.gateway_id = "g/1";
  EXPECT_EQ(*TCConfigURL(tc), "https://tc.test/api/v1/a2a/gateway/config/g%2F1");
  EXPECT_EQ(*TCBridgeURL(tc), "https://tc.test/api/v1/a2a/gateway/bridge");
  // With only the full config URL given, the bridge URL is derived by replacing the ending
  // config/g1 with bridge; the leading /x is kept. A URL without that ending gives nothing to
  // derive from, so bridge_url must then be set.
  TCConfig by_url;
  by_url.url = "https://tc.test/x/api/v1/a2a/gateway/config/g1";
  EXPECT_EQ(*TCBridgeURL(by_url), "https://tc.test/x/api/v1/a2a/gateway/bridge");
  by_url.url = "https://tc.test/other";
  EXPECT_EQ(TCBridgeURL(by_url).error().Message(),
            "tc_config.bridge_url is required when tc_config.url is not an TC config endpoint");

  // The configuration endpoint answers per test case.
  httplib::Server server;
  // Handlers run on the server's threads while the test changes the answer between calls: the
  // status is atomic for that, and the body is guarded by mu.
  std::atomic<int> status{500};
  std::string body;
  std::mutex mu;
  // The check inside the handler covers every request the test causes, so a fetch that left out
  // the bearer token would fail here.
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Authorization"), "Bearer t0k");
    std::lock_guard l(mu);
    res.status = status;
    res.set_content(body, "application/json");
  });
  // Closes each connection after one request, so no idle keep-alive connection holds a server
  // thread when the server is stopped.
  server.set_keep_alive_max_count(1);
  // The socket is bound before the thread starts, so the port is known at once and an early
  // request waits in the backlog instead of being refused.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  FileConfig base;
  base.host = "gw.test";
  base.tc_config.base_url = "http://127.0.0.1:" + std::to_string(port);
  base.tc_config.gateway_id = "g1";
  base.tc_config.bearer_token = "t0k";
  {
    std::lock_guard l(mu);
    body = "boom";
  }
  // With true as the first argument, a failed first fetch gives a usable configuration that
  // records the error and waits as pending. With false the same failure is returned as an error.
  auto degraded = LoadManagedTCConfig(true, base);
  ASSERT_TRUE(degraded.has_value());
  EXPECT_EQ(degraded->tc_runtime.fetch_status, "pending");
  EXPECT_EQ(degraded->tc_runtime.gateway_identity_status, "missing");
  EXPECT_EQ(degraded->tc_runtime.fetch_error, "fetch TC runtime config: HTTP 500: boom");
  EXPECT_EQ(degraded->root_card_mode, "router");
  EXPECT_FALSE(LoadManagedTCConfig(false, base).has_value());
  // A 401 is not treated like the 500 before it: even where a degraded start is allowed, it ends
  // the load with an error marked as fatal.
  status = 401;
  auto fatal = LoadManagedTCConfig(true, base);
  ASSERT_FALSE(fatal.has_value());
  EXPECT_TRUE(IsFatalInitialTCRuntimeConfigError(fatal.error()));
  // Without a token the load fails as well, and not as a degraded start. When a variable name was
  // given, the message repeats it trimmed, so that an operator can see which variable to set.
  FileConfig no_token = base;
  no_token.tc_config.bearer_token.clear();
  EXPECT_EQ(LoadManagedTCConfig(true, no_token).error().Message(),
            "tc_config bearer token is required");
  no_token.tc_config.bearer_token_env = " GW_TEST_TC_TOKEN_NEVER_SET ";
  auto unset = LoadManagedTCConfig(true, no_token);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Message(),
            "tc_config bearer token is required: tc_config.bearer_token_env names the environment "
            "variable GW_TEST_TC_TOKEN_NEVER_SET, which is unset or blank");
  EXPECT_TRUE(IsFatalInitialTCRuntimeConfigError(unset.error()));
  status = 200;
  {
    std::lock_guard l(mu);
    body = json{{"gateway_identity_status", "active"},
                {"config_revision", "r9"},
                {"expires_at", futureTime()},
                {"routes", {hostedRoute("bob")}}}
               .dump();
  }
  auto ok = LoadManagedTCConfig(true, base);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->tc_runtime.config_revision, "r9");
  EXPECT_EQ(ok->routes.size(), 1u);
  // A document past the size read is refused as too large, not parsed as far as it was read.
  {
    // The revision alone is 1 << 20 = 1048576 characters, so the JSON around it takes the body
    // past the limit of 1048576 bytes.
    std::lock_guard l(mu);
    body = json{{"config_revision", std::string(size_t{1} << 20, 'r')}}.dump();
  }
  auto large = LoadManagedTCConfig(true, base);
  // Too large a body counts as an ordinary fetch failure: the start goes on degraded, with the
  // reason in fetch_error.
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->tc_runtime.fetch_error,
            "fetch TC runtime config: response body larger than 1048576 bytes");
  // listen_after_bind returns only once the server has been stopped, so joining first would wait
  // forever.
  server.stop();
  t.join();
}

// A bridge API recording what the transport sends.
class BridgeAPI {
 public:
  // Each handler holds mu for its whole run, so a test that takes the same lock sees the path and
  // body of one request together.
  BridgeAPI() {
    server_.set_keep_alive_max_count(1);
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu);
      // The target is kept as sent, with its percent escapes and query, which is what lets the
      // tests check the escaping.
      last_path = req.target;
      last_body = req.body;
      res.status = post_status;
      // The failure text is padded with spaces and a line break so that the error seen by the
      // caller shows whether it was trimmed.
      res.set_content(
          post_status == 200 ? R"({"message_id":"m1","conversation_id":"c1"})" : " bad gateway \n",
          "application/json");
    });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu);
      last_path = req.target;
      res.set_content(R"({"messages":[{"message_id":"m2","conversation_id":"c1","body":"x",)"
                      R"("verification_status":"verified"}]})",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The handlers use the members of this object, so the thread has to end before any of them is
  // destroyed.
  ~BridgeAPI() {
    server_.stop();
    thread_.join();
  }
  // The slash at the end is deliberate: the transport must join its paths without doubling it,
  // giving /bridge/gw%201/messages.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bridge/"; }
  // Guards the three members below it. They are public, so a test must take this lock before it
  // reads or changes them.
  std::mutex mu;
  std::string last_path, last_body;
  int post_status = 200;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HostedTransport, SendAndReadThroughTheBridgeAPI) {
  BridgeAPI api;
  FileConfig cfg;
  cfg.tc_config.bridge_url = api.URL();
  // The space in the id shows up as %20 in every path expected below.
  cfg.tc_config.gateway_id = "gw 1";
  cfg.tc_config.bearer_token = "t";
  cfg.routes.push_back({});
  cfg.routes[0].route_id = "bob";
  cfg.routes[0].address = "example.org/bob";
  auto t = TCMailTransport::FromConfig(cfg);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  base::Context ctx = base::Context::Background();
  telvo::SendMessageRequest req;
  // The address is trimmed before it is matched to a route; that match supplies the route_id "bob"
  // in the request body, which the caller never gives.
  req.to_address = " example.org/bob ";
  req.subject = "A2A task 1";
  req.body = "<b>";
  auto sent = (*t)->SendMessage(ctx, req);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(sent->conversation_id, "c1");
  {
    std::lock_guard l(api.mu);
    EXPECT_EQ(api.last_path, "/bridge/gw%201/messages");
    // The whole body is compared, so the fields filled in by the transport are fixed too: the
    // content mode, the priority "normal" and empty ids. The markup in the body passes through
    // unescaped.
    EXPECT_EQ(api.last_body,
              "{\"body\":\"<b>\",\"content_mode\":\"legacy_plaintext_v1\",\"conversation_id\":\"\","
              "\"message_id\":\"\",\"priority\":\"normal\",\"route_id\":\"bob\",\"subject\":\"A2A "
              "task 1\",\"to_address\":\"example.org/bob\"}");
  }
  // An address that belongs to no configured route is an error; the transport has no default route
  // to fall back on.
  req.to_address = "example.org/amy";
  EXPECT_EQ((*t)->SendMessage(ctx, req).error().Message(),
            "TC-managed A2A bridge has no route for address example.org/amy");
  // A read for a route sends the route, address and limit as query parameters, with the slash in
  // the address escaped. The plain read below, with a limit of 0, sends no query at all.
  auto read = (*t)->MailConversationForRoute(ctx, "bob", "example.org/bob", "c1", 20);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->messages.at(0).verification_status, "verified");
  {
    std::lock_guard l(api.mu);
    EXPECT_EQ(api.last_path,
              "/bridge/gw%201/conversations/c1?route_id=bob&to_address=example.org%2Fbob&limit=20");
  }
  ASSERT_TRUE((*t)->MailConversation(ctx, "c1", 0));
  {
    std::lock_guard l(api.mu);
    EXPECT_EQ(api.last_path, "/bridge/gw%201/conversations/c1");
    api.post_status = 502;
  }
  req.to_address = "example.org/bob";
  // The error names the path below the bridge URL, not the full address, together with the status
  // and the trimmed answer.
  EXPECT_EQ((*t)->SendMessage(ctx, req).error().Message(),
            "TC bridge POST /gw%201/messages: HTTP 502: bad gateway");
  // A refresh without routes or gateway id keeps the id and forgets the routes.
  FileConfig later;
  (*t)->UpdateFromConfig(later);
  // This address was matched before the refresh, so the error shows that the routes were replaced
  // and not added to.
  EXPECT_EQ((*t)->SendMessage(ctx, req).error().Message(),
            "TC-managed A2A bridge has no route for address example.org/bob");
}

// A hosted bridge API whose conversation reads carry what the hosted contract promises (ids,
// bodies, verification status) and no sender unless a test gives one.
class HostedReplies {
 public:
  HostedReplies() {
    server_.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"message_id":"task-mail","conversation_id":"conv-1"})",
                      "application/json");
    });
    // Each read returns the full list gathered so far, so the bridge meets the same messages again
    // at every poll.
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(mu);
      res.set_content(json{{"messages", messages}}.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The handlers use messages and mu, so the server is stopped and its thread joined before they
  // are destroyed.
  ~HostedReplies() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void add(json message) {
    std::lock_guard l(mu);
    messages.push_back(std::move(message));
  }
  std::mutex mu;
  // Starts as an empty array so that a read before the first add sends [] and not null.
  json messages = json::array();

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Takes every reply it is given and keeps it, so whatever is missing from the list was held back
// by the bridge itself.
class RecordingApplier : public gateway::ReplyApplier {
 public:
  gateway::ApplyResult ApplyBridgeReply(const gateway::BridgeReply& reply) override {
    std::lock_guard l(mu);
    applied.push_back(reply);
    return {std::nullopt, true, std::nullopt};
  }
  // Every task counts as open, so no reply can be dropped here because its task has ended.
  bool TaskOpen(std::string_view) override { return true; }
  // Returns a copy made under the lock, so the test can look through it while the bridge may still
  // be adding replies.
  std::vector<gateway::BridgeReply> Applied() {
    std::lock_guard l(mu);
    return applied;
  }
  std::mutex mu;
  std::vector<gateway::BridgeReply> applied;
};

// Keeps each event as stage/outcome/code. An event without a code therefore ends in a slash, as in
// "reply_ingest/ok/".
class CodeAudit : public gateway::AuditSink {
 public:
  void RecordA2A(const gateway::AuditEvent& e) override {
    std::lock_guard l(mu);
    codes.push_back(e.stage + "/" + e.outcome + "/" + e.code);
  }
  bool Has(const std::string& code) {
    std::lock_guard l(mu);
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
  std::mutex mu;
  std::vector<std::string> codes;
};

TEST(HostedTransport, RepliesWithoutSenderCompleteTheirTask) {
  HostedReplies api;
  FileConfig cfg;
  cfg.tc_config.base_url = api.URL();
  cfg.tc_config.gateway_id = "gw";
  cfg.tc_config.bearer_token = "t";
  cfg.routes.push_back({});
  cfg.routes[0].route_id = "bob";
  cfg.routes[0].address = "example.org/bob";
  auto transport = TCMailTransport::FromConfig(cfg);
  ASSERT_TRUE(transport.has_value()) << transport.error().Message();
  auto audit = std::make_shared<CodeAudit>();
  gateway::MailBridgeConfig bc;
  bc.client = *transport;
  bc.gateway_identity = "gw";
  // A short interval, so the replies are picked up soon after the task is sent.
  bc.poll_interval = 5ms;
  bc.audit = audit;
  auto bridge = gateway::MailBridge::New(bc);
  ASSERT_TRUE(bridge.has_value()) << bridge.error().Message();
  auto applier = std::make_shared<RecordingApplier>();
  (*bridge)->SetReplyApplier(applier);

  // Puts the answer into the fenced a2a-reply block that the bridge looks for in a mail body. The
  // text is pasted into the JSON without escaping, so it must not contain quotes or backslashes.
  auto reply = [](std::string id, std::string text, std::string status = "verified") {
    return json{{"message_id", id},
                {"conversation_id", "conv-1"},
                {"subject", "Re: A2A task t1"},
                {"body",
                 "```a2a-reply\n{\"task_id\":\"t1\",\"context_id\":\"ctx\",\"state\":"
                 "\"completed\",\"text\":\"" +
                     text + "\"}\n```"},
                {"verification_status", status}};
  };
  // What must not count: an unverified reply, and one whose sender the service names as
  // someone other than the route's agent. What counts: a verified reply with no sender.
  api.add(reply("r1", "unverified", "unverified"));
  // This reply is marked verified like the good one, so the foreign sender is the only ground for
  // turning it away.
  json other = reply("r2", "forged");
  other["from_address"] = "example.org/mallory";
  api.add(other);
  api.add(reply("r3", "the answer"));

  gateway::BridgeTask task{"req", "bob",         "example.org/bob", "t1", "ctx",
                           "m1",  "anonymous:x", "question",        1h};
  // The three replies are already in the conversation when the task is sent, with the good one
  // last, so both bad ones come before it in the list.
  auto sent = (*bridge)->SendTask(base::Context::Background(), task);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  // The wait ends with the first applied reply; the 60 seconds only bound a run in which none
  // arrives.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (applier->Applied().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  (*bridge)->Stop();
  auto applied = applier->Applied();
  // Exactly one reply may have been applied, and the text below shows that it was r3. The audit
  // log has to account for the others: r2 is ignored for its sender, and r1 is an error for its
  // missing verification.
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].task_id, "t1");
  EXPECT_EQ(applied[0].state, "completed");
  EXPECT_EQ(applied[0].text, "the answer");
  EXPECT_TRUE(audit->Has("reply_ingest/ignored/sender_mismatch"));
  EXPECT_TRUE(audit->Has("reply_ingest/error/verification_failed"));
  EXPECT_TRUE(audit->Has("reply_ingest/ok/"));
}

// Follows one sink through several threads writing at once, then removal, rotation, replacement
// and the loss of its folder. The counts build on each other, so the order of the steps matters.
TEST(AuditSink, LinesModesAndRecreation) {
  testsupport::TempDir dir("gwprog");
  // Neither a nor a/b exists yet: the sink has to create them, open to the owner only.
  std::string path = dir.Join("a/b/audit.jsonl");
  auto sink = AuditSinkFromConfig(path);
  ASSERT_TRUE(sink.has_value()) << sink.error().Message();
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j) {
        gateway::AuditEvent e;
        e.stage = "gateway_ingress";
        // Each thread fills its records with 200 copies of its own letter. Records this long make
        // it likelier that lines mixed between threads would show as broken JSON or a wrong count.
        e.request_id = std::string(200, static_cast<char>('a' + i));
        (*sink)->RecordA2A(e);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(json::accept(line)) << line;
  }
  // 8 threads with 50 records each make 400 lines, so no record was lost or split.
  EXPECT_EQ(lines, 400);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The sink notices changes at the path on a thread of its own: each step waits until it has.
  auto* jsonl = dynamic_cast<JSONLAuditSink*>(sink->get());
  // The count of path changes and the wait for them belong to the concrete class, not to the
  // AuditSink interface.
  ASSERT_NE(jsonl, nullptr);
  // The count is read before the change is made. Read afterwards, it could already include the
  // change, and the wait would then run to its limit.
  auto changeAndWait = [&](const std::function<void()>& change) {
    uint64_t seen = jsonl->PathChanges();
    change();
    ASSERT_TRUE(jsonl->WaitPathChanges(seen, std::chrono::seconds(30)));
  };
  // The open descriptor would still accept writes after the removal, but into a file without a
  // name. The next record has to notice this and create the file again.
  changeAndWait([&] { std::filesystem::remove(path); });
  gateway::AuditEvent again;
  again.stage = "x";
  (*sink)->RecordA2A(again);
  EXPECT_TRUE(std::filesystem::exists(path));
  // Rotation: the moved file keeps what it had, the next record starts a new file at the path.
  changeAndWait([&] { std::filesystem::rename(path, path + ".1"); });
  (*sink)->RecordA2A(again);
  (*sink)->RecordA2A(again);
  // Counts line breaks, which equals the number of records, as each one is written as a single
  // line.
  auto count = [](const std::string& p) {
    std::ifstream f(p);
    return std::count(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>(), '\n');
  };
  // The rotated file holds one line, the record written after the removal. The first 400 went with
  // the removed file.
  EXPECT_EQ(count(path + ".1"), 1);
  EXPECT_EQ(count(path), 2);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another file moved onto the path: records go on in that file.
  std::ofstream(path + ".new") << "{}\n";
  changeAndWait([&] { std::filesystem::rename(path + ".new", path); });
  (*sink)->RecordA2A(again);
  // One line was in the file moved onto the path and one was just written, so the sink appended
  // and did not empty the file.
  EXPECT_EQ(count(path), 2);
  EXPECT_EQ(count(path + ".1"), 1);
  // The directory itself moved away and made again: records go to a new file at the path.
  changeAndWait([&] { std::filesystem::rename(dir.Join("a/b"), dir.Join("a/old")); });
  // Moving the folder leaves nothing at the path, so the folder is made again here before the next
  // record is written.
  std::filesystem::create_directory(dir.Join("a/b"));
  (*sink)->RecordA2A(again);
  (*sink)->RecordA2A(again);
  EXPECT_EQ(count(path), 2);
  // Still the "{}" line and the one record after it: nothing more was written through the
  // descriptor that was open when the folder moved.
  EXPECT_EQ(count(dir.Join("a/old/audit.jsonl")), 2);
  // A blank path is no error but means that there is no audit log: the result holds a null sink.
  EXPECT_FALSE(AuditSinkFromConfig(" ").value());
  // A regular file stands where a folder would be needed, so the log can be neither created nor
  // opened.
  std::ofstream(dir.Join("file")) << "x";
  EXPECT_FALSE(AuditSinkFromConfig(dir.Join("file/audit.jsonl")).has_value());
}

// A configuration path that names no regular file is refused at once (a named pipe would
// otherwise wait for a writer forever).
TEST(LoadFileConfig, RefusesWhatIsNotARegularFile) {
  testsupport::TempDir dir("gwprog");
  std::string fifo = dir.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, want;
  };
  // Each message names the kind of thing found. The device would never come to an end if it were
  // read, so the kind has to be checked first.
  for (const Case& c : std::vector<Case>{
           {dir.path(), "read " + dir.path() + ": not a regular file (a directory)"},
           {fifo, "read " + fifo + ": not a regular file (a named pipe)"},
           {"/dev/zero", "read /dev/zero: not a regular file (a character device)"},
       }) {
    auto loaded = LoadConfigOrHostedEnv(c.path);
    ASSERT_FALSE(loaded.has_value()) << c.path;
    EXPECT_EQ(loaded.error().Message(), c.want);
  }
}

// Warnings do not stop a configuration from being used. They come in the order of the routes, and
// an empty configuration gives none.
TEST(CheckWarnings, CardsAdvertisingWhatIsNotServed) {
  FileConfig cfg;
  cfg.routes.resize(2);
  cfg.routes[0].route_id = "bob";
  cfg.routes[0].card.streaming = true;
  cfg.routes[1].route_id = "amy";
  cfg.routes[1].card.push_notifications = true;
  EXPECT_EQ(
      CheckWarnings(cfg),
      (std::vector<std::string>{
          "route bob card advertises streaming, which this gateway does not serve",
          "route amy card advertises push notifications, which this gateway does not serve"}));
  EXPECT_TRUE(CheckWarnings(FileConfig{}).empty());

  // A proxy entry that trusts every address is warned of, however it is written; one that
  // names real proxies, however wide, is not.
  struct Proxies {
    std::vector<std::string> entries;
    std::vector<std::string> warned;  // the entries warned of, as "[i]: entry"
  };
  const std::vector<Proxies> proxies = {
      {{"127.0.0.1/32", "::ffff:127.0.0.0/104", "10.0.0.0/8", "fd00::/8", "0.0.0.0/1"}, {}},
      {{"10.0.0.0/8", "0.0.0.0/0"}, {"[1]: \"0.0.0.0/0\" trusts every IPv4 address"}},
      {{" ::/0 "}, {"[0]: \"::/0\" trusts every address"}},
      {{"::ffff:0.0.0.0/96", "0.0.0.0/0"},
       {"[0]: \"::ffff:0.0.0.0/96\" trusts every IPv4 address",
        "[1]: \"0.0.0.0/0\" trusts every IPv4 address"}},
  };
  for (const Proxies& p : proxies) {
    FileConfig with;
    with.trusted_proxies = p.entries;
    std::vector<std::string> got = CheckWarnings(with);
    // The sizes are compared first, and a mismatch ends the test, because the loop below uses the
    // same index for both lists.
    ASSERT_EQ(got.size(), p.warned.size()) << testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i].starts_with("trusted_proxies" + p.warned[i])) << got[i];
      EXPECT_NE(got[i].find("X-Forwarded-For"), std::string::npos) << got[i];
    }
  }
  // Decoded as the gateway reads its file, the mapped forms are accepted.
  auto mapped = DecodeFileConfig(
      "trusted_proxies: [\"::ffff:127.0.0.1/128\", \"::ffff:127.0.0.0/104\", 0.0.0.0/0]\n");
  ASSERT_TRUE(mapped.has_value()) << mapped.error().Message();
  EXPECT_EQ(CheckWarnings(*mapped).size(), 1u);
}

TEST(Health, VersionsAndStatusRules) {
  // Parts are compared as numbers: 0.5.9 is below 0.5.11, although as text it would sort above it.
  // A suffix such as -rc1 does not lower a version, a shorter version can pass when an earlier
  // part decides, and text without a number fails.
  for (auto [v, want] : std::vector<std::pair<std::string, bool>>{{"0.5.11", true},
                                                                  {"v0.5.11", true},
                                                                  {"0.5.11-rc1", true},
                                                                  {"0.6", true},
                                                                  {"0.5.9", false},
                                                                  {"0.5", false},
                                                                  {"x", false}}) {
    EXPECT_EQ(VersionAtLeast(v, "0.5.11"), want) << v;
  }
  httplib::Server registry;
  // The handler reads this at each request, so assigning a new value later on changes what the
  // registry reports.
  std::string version = "0.5.11";
  registry.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"service_version", version}}.dump(), "application/json");
  });
  registry.set_keep_alive_max_count(1);
  int port = registry.bind_to_any_port("127.0.0.1");
  std::thread t([&] { registry.listen_after_bind(); });

  gateway::Config gc;
  gc.host = "gw.test";
  gc.router_card = DefaultRouterCard("gw.test");
  auto gw = gateway::Gateway::New(nullptr, gc);
  ASSERT_TRUE(gw.has_value());
  FileConfig cfg;
  cfg.host = "gw.test";
  // Reduces an answer to its HTTP code and status word, so one comparison shows that the two
  // agree.
  auto status = [&](const FileConfig& c) {
    auto r = RuntimeHealth(**gw, c);
    json j = json::parse(r.body);
    return std::to_string(r.status) + " " + j["status"].get<std::string>();
  };
  EXPECT_EQ(status(cfg), "503 unhealthy");  // no registry URL
  cfg.registry_url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(status(cfg), "200 healthy");
  json j = json::parse(RuntimeHealth(**gw, cfg).body);
  // The registry URL is reported without the slash at its end, so it matches the base that the
  // path /health is added to.
  EXPECT_EQ(j["vrelid_registry"]["url"], "http://127.0.0.1:" + std::to_string(port));
  // Without hosted settings there is no identity to wait for, so it is reported as "workspace" and
  // usable.
  EXPECT_EQ(j["gateway_identity"], json({{"status", "workspace"}, {"usable", true}}));
  EXPECT_EQ(j["vrelid_service_version"], ">=0.5.11");

  // The base URL makes this a TC-managed configuration, and its first fetch has failed, which is
  // reported as pending and not as unhealthy.
  FileConfig hosted = DegradedTCConfig(base::Error::New("down"), cfg);
  hosted.tc_config.base_url = "https://tc.test";
  EXPECT_EQ(status(hosted), "503 pending");
  // A stale fetch alone does not decide the answer. With no revision ever taken it is unhealthy,
  // but with a revision, an active identity and a known name the gateway is healthy on the
  // settings it has.
  hosted.tc_runtime.fetch_status = "stale";
  EXPECT_EQ(status(hosted), "503 unhealthy");
  hosted.tc_runtime.config_revision = "r1";
  hosted.tc_runtime.gateway_identity_status = "active";
  hosted.gateway_identity = "example.org/gw";
  EXPECT_EQ(status(hosted), "200 healthy");
  // An expiry in the past overrides all that: settings that were still usable while stale are
  // unhealthy once they have expired.
  hosted.tc_runtime.expires_at = "2001-01-01T00:00:00Z";
  EXPECT_EQ(status(hosted), "503 unhealthy");
  // One patch level below the required 0.5.11, which makes even the plain configuration unhealthy
  // that passed before.
  version = "0.5.10";
  EXPECT_EQ(status(cfg), "503 unhealthy");
  // The handler refers to local variables of this test, so the server is stopped and its thread
  // joined before they go out of scope.
  registry.stop();
  t.join();
}

}  // namespace
}  // namespace config_test
}  // namespace gwprog
