// The hosted runtime configuration: fetched from the hosted service, merged into the base
// configuration, or replaced by a degraded configuration when the first fetch fails.
#include "cmd/telvo-a2a-gw/hosted_config.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/strings.h"
#include "gateway/cards.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"

namespace gwprog {

using json = nlohmann::json;

namespace {

// Turns the hosted service's JSON document into the routes and root-card settings of a FileConfig.
// LoadManagedTCConfig works on a copy of the base configuration: ApplyTCRuntimeConfig fetches the
// document and passes its body to MergeTCRuntimeConfig, which decodes every route through
// routeFromTC before it writes any field. The decoding helpers share one convention: an absent or
// null member gives the empty value, and a member of the wrong type is an error that rejects the
// whole document. At start, a failure that is not fatal yields a configuration without routes;
// otherwise the error goes back to the caller.
constexpr size_t kMaxDocumentBytes = 1 << 20;

// A document member, its name matched without regard to case.
const json* fold(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact name is tried first, so with both "routes" and "Routes" present the exact one wins.
  // The result points into `obj`, which must outlive it.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

base::Error typeError(std::string_view key, const json& v, std::string_view want) {
  return base::Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                      vrelid::wire::TypeName(v), key, want));
}

base::Result<std::string> str(const json& obj, std::string_view key) {
  const json* v = fold(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return base::Fail(typeError(key, *v, "string"));
  return v->get<std::string>();
}

base::Result<bool> boolean(const json& obj, std::string_view key) {
  const json* v = fold(obj, key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) return base::Fail(typeError(key, *v, "bool"));
  return v->get<bool>();
}

// A route's count, size or number of seconds: a whole number from 0 to `max` (`what` says what
// the bound is). A number past what 64 bits hold is refused like any other out of range, not
// read as some other number.
base::Result<int64_t> ranged(const json& obj, std::string_view key, std::string_view route,
                             std::string_view full_key, int64_t max, std::string_view what = "") {
  const json* v = fold(obj, key);
  if (v == nullptr || v->is_null()) return int64_t{0};
  // True for signed and unsigned integers alike. A number stored as floating point fails here even
  // when its value is whole.
  if (!v->is_number_integer()) return base::Fail(typeError(key, *v, "int"));
  // The unsigned case is compared as uint64_t because 18446744073709551615 read as int64_t would
  // turn into -1. The cast of `max` relies on `max` not being negative.
  bool in_range = v->is_number_unsigned() ? v->get<uint64_t>() <= static_cast<uint64_t>(max)
                                          : v->get<int64_t>() >= 0 && v->get<int64_t>() <= max;
  if (!in_range) {
    return base::Fail(
        fmt::format("route {}: {} {} is outside 0 to {}{}", route, full_key, v->dump(), max, what));
  }
  return v->get<int64_t>();
}

// A null pointer in a successful result means the member is absent or null, so callers test the
// pointer after TRY. A pointer that is set refers into `obj`.
base::Result<const json*> object(const json& obj, std::string_view key) {
  const json* v = fold(obj, key);
  if (v == nullptr || v->is_null()) return static_cast<const json*>(nullptr);
  if (!v->is_object()) return base::Fail(typeError(key, *v, "object"));
  return v;
}

base::Result<std::vector<std::string>> strings(const json& obj, std::string_view key) {
  std::vector<std::string> out;
  const json* v = fold(obj, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return base::Fail(typeError(key, *v, "[]string"));
  for (const auto& s : *v) {
    if (!s.is_string()) return base::Fail(typeError(key, s, "string"));
    out.push_back(s.get<std::string>());
  }
  return out;
}

// The "rate_limit" object: its raw text, else requests per minute. A number the gateway cannot
// keep as a rate sets `*refusal` (the route is then served disabled) rather than turning into
// no limit at all.
base::Result<std::string> rateLimitFromTC(const json* rl, std::string* refusal) {
  if (rl == nullptr || rl->empty()) return std::string();
  // Raw text wins over requests_per_minute. A raw member that is blank or not a string is passed
  // over without an error, and the number is then used.
  if (const json* raw = fold(*rl, "raw");
      raw != nullptr && raw->is_string() && !base::IsBlank(raw->get<std::string>())) {
    return base::Trimmed(raw->get<std::string>());
  }
  const json* rpm = fold(*rl, "requests_per_minute");
  if (rpm == nullptr || rpm->is_null()) return std::string();
  constexpr std::string_view kKey = "limits.rate_limit.requests_per_minute";
  if (!rpm->is_number()) {
    *refusal = fmt::format("{} {} is not a number", kKey, rpm->dump());
    return std::string();
  }
  if (rpm->is_number_integer() || rpm->is_number_unsigned()) {
    // Whole numbers are taken exactly, not through a double that would round them.
    if (rpm->is_number_unsigned()) {
      uint64_t v = rpm->get<uint64_t>();
      // Zero gives empty text and no refusal, the same result as leaving the member out; a
      // negative number or a fraction below one is refused instead.
      if (v == 0) return std::string();
      if (v > static_cast<uint64_t>(INT64_MAX)) {
        *refusal = fmt::format("{} {} is out of range", kKey, v);
        return std::string();
      }
      return fmt::format("{}/min", v);
    }
    int64_t v = rpm->get<int64_t>();
    if (v == 0) return std::string();
    if (v < 0) {
      *refusal = fmt::format("{} {} is below one request per minute", kKey, v);
      return std::string();
    }
    return fmt::format("{}/min", v);
  }
  double v = rpm->get<double>();
  if (v == 0) return std::string();
  // 2^63: the first whole number a rate count cannot hold.
  if (!std::isfinite(v) || v >= 9223372036854775808.0) {
    *refusal = fmt::format("{} {} is out of range", kKey, rpm->dump());
    return std::string();
  }
  if (v < 1) {
    *refusal = fmt::format("{} {} is below one request per minute", kKey, rpm->dump());
    return std::string();
  }
  // The checks above leave a value from 1 up to but not including 2^63, so the cast fits. A
  // fraction is rounded down: 90.7 becomes "90/min".
  return fmt::format("{}/min", static_cast<int64_t>(std::floor(v)));
}

base::Result<CardConfig> cardFromTC(const json* c) {
  CardConfig out;
  // A route without a card gets an empty CardConfig, not an error.
  if (c == nullptr) return out;
  out.name = base::Trimmed(TRY(str(*c, "name")));
  out.description = base::Trimmed(TRY(str(*c, "description")));
  out.version = base::Trimmed(TRY(str(*c, "version")));
  if (const json* p = TRY(object(*c, "provider"))) {
    out.provider_organization = base::Trimmed(TRY(str(*p, "organization")));
    out.provider_url = base::Trimmed(TRY(str(*p, "url")));
  }
  out.streaming = TRY(boolean(*c, "streaming"));
  out.push_notifications = TRY(boolean(*c, "push_notifications"));
  out.default_input_modes = TRY(strings(*c, "default_input_modes"));
  out.default_output_modes = TRY(strings(*c, "default_output_modes"));
  if (const json* skills = fold(*c, "skills"); skills != nullptr && !skills->is_null()) {
    if (!skills->is_array()) return base::Fail(typeError("skills", *skills, "[]skill"));
    for (const auto& s : *skills) {
      if (!s.is_object()) return base::Fail(typeError("skills", s, "skill"));
      CardConfig::Skill sk;
      sk.id = TRY(str(s, "id"));
      sk.name = TRY(str(s, "name"));
      sk.description = TRY(str(s, "description"));
      sk.tags = TRY(strings(s, "tags"));
      out.skills.push_back(std::move(sk));
    }
  }
  return out;
}

// `host` and `root_behavior` arrive with each route but decide settings of the whole
// configuration, so they travel beside the RouteConfig until MergeTCRuntimeConfig reads them.
struct HostedRoute {
  RouteConfig route;
  std::string host, root_behavior;
};

// A route can fail in two ways. A member of the wrong type or a number out of range returns an
// error, and the whole document is rejected. Credentials that cannot be checked or an unusable
// rate only set `refusal`, which keeps the route in the list but disabled, and leaves the other
// routes unaffected.
base::Result<HostedRoute> routeFromTC(const json& r) {
  if (!r.is_object()) return base::Fail(typeError("routes", r, "route"));
  HostedRoute out;
  RouteConfig& rc = out.route;
  rc.route_id = base::Trimmed(TRY(str(r, "route_id")));
  rc.address = base::Trimmed(TRY(str(r, "address")));
  rc.mode = base::Trimmed(TRY(str(r, "mode")));
  out.host = base::Trimmed(TRY(str(r, "host")));
  out.root_behavior = base::Trimmed(TRY(str(r, "root_behavior")));
  std::string tier = base::Trimmed(TRY(str(r, "verification_tier")));
  std::string digest = base::Trimmed(TRY(str(r, "card_digest")));
  (void)TRY(str(r, "card_revision"));
  bool disabled = TRY(boolean(r, "disabled"));
  std::string auth_mode, secret_ref;
  if (const json* a = TRY(object(r, "auth"))) {
    auth_mode = base::Trimmed(TRY(str(*a, "mode")));
    secret_ref = base::Trimmed(TRY(str(*a, "secret_ref")));
  }
  // The document never carries keys or tokens: a route that checks its callers cannot be
  // served as written. It is served disabled, and the reason reported.
  std::string mode = base::ToLowerASCII(auth_mode);
  // The mode is compared in lower case, so "Bearer" is refused like "bearer". A route the document
  // already disables is skipped and gets no refusal, which keeps a route that was switched off
  // distinct from one that was refused.
  if (!disabled && mode == "static_api_key" && !secret_ref.empty()) {
    rc.refusal = fmt::format(
        "auth.mode {} with auth.secret_ref {}: the hosted configuration carries no keys, so the "
        "route cannot check its callers",
        base::Quote(auth_mode), base::Quote(secret_ref));
  } else if (!disabled && (mode == "static_api_key" || mode == "bearer")) {
    rc.refusal = fmt::format(
        "auth.mode {}: the hosted configuration carries no credentials, so the route cannot "
        "check its callers",
        base::Quote(auth_mode));
  }
  rc.disabled = disabled || !rc.refusal.empty();
  // Keeps the mode as the document spells it; the lower-case copy serves only the comparison
  // above.
  rc.auth.mode = auth_mode;
  if (const json* l = TRY(object(r, "limits"))) {
    // Once a limits object is present, each limit below is assigned, and a member missing from it
    // becomes 0. Without the object, the limits keep the RouteConfig defaults.
    const json* rl = TRY(object(*l, "rate_limit"));
    std::string rate_refusal;
    rc.limits.rate_limit = TRY(rateLimitFromTC(rl, &rate_refusal));
    // The first reason stands: a route already refused for its auth mode does not have that text
    // replaced by the rate's.
    if (!disabled && rc.refusal.empty() && !rate_refusal.empty()) {
      rc.refusal = std::move(rate_refusal);
      rc.disabled = true;
    }
    std::string name = gateway::RouteName(rc.route_id);
    // These two limits have no bound of their own, so whatever int64_t holds from 0 up is
    // accepted.
    constexpr int64_t kAny = std::numeric_limits<int64_t>::max();
    rc.limits.max_message_bytes =
        TRY(ranged(*l, "max_message_bytes", name, "limits.max_message_bytes", kAny));
    rc.limits.max_concurrent_tasks =
        TRY(ranged(*l, "max_concurrent_tasks", name, "limits.max_concurrent_tasks", kAny));
    rc.limits.task_ttl = SecondsDuration(
        TRY(ranged(*l, "task_ttl_seconds", name, "limits.task_ttl_seconds",
                   std::chrono::duration_cast<std::chrono::seconds>(gateway::kMaxTaskTTL).count(),
                   " (30 days)")));
    // Read from the limits object but stored on the route itself, beside `limits` and not inside
    // it.
    rc.response_timeout = SecondsDuration(TRY(ranged(
        *l, "response_timeout_seconds", name, "limits.response_timeout_seconds",
        std::chrono::duration_cast<std::chrono::seconds>(gateway::kMaxResponseTimeout).count(),
        " (24 hours)")));
  }
  rc.card = TRY(cardFromTC(TRY(object(r, "card"))));
  (void)TRY(object(r, "vrelid_publication"));
  // A publication needs both the digest and the address; with either one empty none is set. The
  // last field is true just for the two tiers named here, matched exactly, letter case included.
  if (!digest.empty() && !rc.address.empty()) {
    rc.vrelid_publication =
        PublicationConfig{rc.address, digest, tier == "vrelid_published" || tier == "delegated"};
  }
  return out;
}

}  // namespace

// A full `url` wins and is used as written, apart from trimming. Otherwise the address is built: a
// base_url of "B/" with gateway_id "gw1" gives "B/api/v1/a2a/gateway/config/gw1". An empty result
// is not an error; it tells ApplyTCRuntimeConfig that no hosted document is to be fetched.
base::Result<std::string> TCConfigURL(const TCConfig& tc) {
  if (!base::IsBlank(tc.url)) return base::Trimmed(tc.url);
  std::string base_url = StripTrailingSlashes(base::Trimmed(tc.base_url));
  if (base_url.empty()) return std::string();
  std::string id = base::Trimmed(tc.gateway_id);
  if (id.empty())
    return base::Fail("tc_config.gateway_id is required when tc_config.base_url is used");
  return base_url + "/api/v1/a2a/gateway/config/" + vrelid::EscapePathSegment(id);
}

// Decoding and the status and expiry checks all finish before the first write to `cfg`, so a
// failed merge leaves it unchanged. Keep any new check that can fail above those writes.
base::Result<void> MergeTCRuntimeConfig(FileConfig* cfg, std::string_view document) {
  auto doc = vrelid::wire::Parse(document);
  if (!doc) return base::Fail(base::Errorf("decode TC runtime config: {}", doc.error()));
  if (!doc->is_object()) {
    return base::Fail(
        fmt::format("decode TC runtime config: json: cannot unmarshal {} into "
                    "runtime config object",
                    vrelid::wire::TypeName(*doc)));
  }
  // The lambda gives the TRY calls inside it one place to return to, so each decoding error gets
  // the same prefix below. It also checks the types of the top-level strings, which is why the
  // later value_or("") calls do not hide a type error.
  auto decoded = [&]() -> base::Result<std::pair<json, std::vector<HostedRoute>>> {
    const json& d = *doc;
    for (const char* k : {"gateway_id", "gateway_identity", "gateway_identity_status",
                          "config_revision", "expires_at"}) {
      (void)TRY(str(d, k));
    }
    (void)TRY(object(d, "route_counts"));
    std::vector<HostedRoute> routes;
    if (const json* rs = fold(d, "routes"); rs != nullptr && !rs->is_null()) {
      if (!rs->is_array()) return base::Fail(typeError("routes", *rs, "[]route"));
      for (const auto& r : *rs) routes.push_back(TRY(routeFromTC(r)));
    }
    return std::pair{d, std::move(routes)};
  }();
  if (!decoded) return base::Fail(base::Errorf("decode TC runtime config: {}", decoded.error()));
  const json& d = decoded->first;
  std::string status = str(d, "gateway_identity_status").value_or("");
  // A missing status reads as empty text and is rejected too. The comparison is exact after
  // trimming, so "Active" does not pass.
  if (base::Trimmed(status) != "active") {
    return base::Fail(fmt::format("TC runtime config gateway identity is not active: {}", status));
  }
  std::string expires = base::Trimmed(str(d, "expires_at").value_or(""));
  // A document without expires_at has no expiry check. One that has it must parse, and is accepted
  // up to and including the stated moment.
  if (!expires.empty()) {
    auto t = base::ParseRFC3339(expires);
    if (!t) return base::Fail(base::Errorf("TC runtime config expires_at: {}", t.error()));
    if (*t < base::SystemNow()) {
      return base::Fail(fmt::format("TC runtime config expired at {}", expires));
    }
  }
  std::string identity = str(d, "gateway_identity").value_or("");
  // A blank identity in the document keeps the one already configured.
  if (!base::IsBlank(identity)) cfg->gateway_identity = base::Trimmed(identity);
  // An id that is already configured wins over the document's. Filling an empty one matters when
  // only a full `url` was given, since TCMailTransport::FromConfig requires an id.
  if (cfg->tc_config.gateway_id.empty()) {
    cfg->tc_config.gateway_id = base::Trimmed(str(d, "gateway_id").value_or(""));
  }
  cfg->tc_runtime = {base::Trimmed(status), base::Trimmed(str(d, "config_revision").value_or("")),
                     expires, "ok", ""};
  // The document's routes replace the base's and are not added to them, so a document without
  // routes leaves none.
  cfg->routes.clear();
  int router_members = 0;
  std::string default_for_host;
  for (auto& hr : decoded->second) {
    // A configured host is kept; otherwise the first route that names a host supplies it.
    if (cfg->host.empty() && !hr.host.empty()) cfg->host = hr.host;
    if (hr.root_behavior == "router_member") ++router_members;
    // The first route with this behavior and a non-empty id becomes the default; later ones are
    // ignored. The id has to be copied before the route is moved into the list below.
    if (hr.root_behavior == "default_for_host" && default_for_host.empty() &&
        !hr.route.route_id.empty()) {
      default_for_host = hr.route.route_id;
    }
    cfg->routes.push_back(std::move(hr.route));
  }
  if (!default_for_host.empty()) {
    cfg->root_card_mode = "default_agent";
    // A default route takes precedence even when other routes are router members. Without one, a
    // single route that is not a router member leaves root_card_mode as the base had it.
    // Everything else selects the router: two plain routes, one router member, or no routes at
    // all.
    cfg->default_route_id = default_for_host;
  } else if (!(router_members == 0 && cfg->routes.size() == 1)) {
    cfg->root_card_mode = "router";
    // A router card with a name is kept whole. The generated card depends on `cfg->host`, so this
    // must come after the loop that may set the host.
    if (base::IsBlank(cfg->router_card.name)) {
      gateway::CardText t = DefaultRouterCard(cfg->host);
      CardConfig c;
      c.name = t.name;
      c.description = t.description;
      c.provider_organization = t.provider.organization;
      c.provider_url = t.provider.url;
      c.version = t.version;
      c.skills.push_back(
          {t.skills[0].id, t.skills[0].name, t.skills[0].description, t.skills[0].tags});
      cfg->router_card = std::move(c);
    }
  }
  return {};
}

base::Result<void> ApplyTCRuntimeConfig(FileConfig* cfg) {
  std::string url = TRY(TCConfigURL(cfg->tc_config));
  // With no hosted address configured this succeeds and changes nothing, so LoadManagedTCConfig
  // returns the base configuration as it was.
  if (url.empty()) return {};
  std::string token = TCBearerToken(cfg->tc_config);
  // Fails before any request is sent; IsFatalInitialTCRuntimeConfigError recognizes a missing
  // token by the text of the message.
  if (token.empty()) return base::Fail(TCBearerTokenMissing(cfg->tc_config));
  vrelid::HTTPRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Accept", "application/json");
  auto client = vrelid::HTTPClient::Default().WithTimeout(std::chrono::seconds(10));
  auto resp = client.Do(base::Context::Background(), req, kMaxDocumentBytes);
  if (!resp) {
    std::string msg = fmt::format("fetch TC runtime config: {}", resp.error().Message());
    // Status 0 marks a fetch that ended without an HTTP answer, so it can never match the 401 and
    // 403 tests.
    return base::Fail(base::Error::From(TCFetchError{0, msg}));
  }
  // Checked before truncation, so an oversized error page is still reported by its status, which
  // the fatal check depends on.
  if (resp->status < 200 || resp->status > 299) {
    std::string msg = fmt::format("fetch TC runtime config: HTTP {}: {}", resp->status,
                                  base::Trimmed(vrelid::ClipErrorBody(resp->body)));
    return base::Fail(base::Error::From(TCFetchError{resp->status, msg}));
  }
  // A body cut at 1048576 bytes is refused here, so the reader sees a size error and not a JSON
  // error from the cut-off text.
  if (resp->body_truncated) {
    std::string msg = fmt::format("fetch TC runtime config: {}",
                                  vrelid::BodyTooLarge(kMaxDocumentBytes).Message());
    return base::Fail(base::Error::From(TCFetchError{resp->status, msg}));
  }
  return MergeTCRuntimeConfig(cfg, resp->body);
}

// Tells failures that must stop the start from those that allow a degraded one. The first test
// matches message text, so rewording that message changes the outcome. A 403 is fatal; a 503, a
// failed connection (status 0) or a document that does not decode is not.
bool IsFatalInitialTCRuntimeConfigError(const base::Error& err) {
  if (err.Message().find("bearer token is required") != std::string::npos) return true;
  if (const auto* f = err.As<TCFetchError>()) {
    return f->status_code == 401 || f->status_code == 403;
  }
  return false;
}

// Builds on the base configuration but drops its routes, default route and identity, and selects
// the router card. The message of `err` is kept in tc_runtime with the state "pending", where a
// successful merge writes "ok" and an empty message.
FileConfig DegradedTCConfig(const base::Error& err, const FileConfig& base) {
  FileConfig c = base;
  c.routes.clear();
  c.default_route_id.clear();
  c.root_card_mode = "router";
  // The first non-empty value wins: the configured host, then the environment, then the built-in
  // default. It is settled before the router card, which is generated from it.
  c.host = FirstNonEmpty({base.host, EnvValue("TELVO_A2A_GW_HOST"), kDefaultPublicHost});
  if (base::IsBlank(base.router_card.name)) {
    gateway::CardText t = DefaultRouterCard(c.host);
    CardConfig card;
    card.name = t.name;
    card.description = t.description;
    card.provider_organization = t.provider.organization;
    card.provider_url = t.provider.url;
    card.version = t.version;
    card.skills.push_back(
        {t.skills[0].id, t.skills[0].name, t.skills[0].description, t.skills[0].tags});
    c.router_card = std::move(card);
  }
  c.gateway_identity.clear();
  c.tc_runtime = {"missing", "", "", "pending", err.Message()};
  return c;
}

base::Result<FileConfig> LoadManagedTCConfig(bool at_start, const FileConfig& base) {
  // The merge runs on a copy, so `base` stays as the caller passed it.
  FileConfig copy = base;
  auto applied = ApplyTCRuntimeConfig(&copy);
  if (applied) return copy;
  // Only the first load may fall back to the degraded configuration. On a later load each error is
  // returned, and the caller decides what to do with the configuration it has.
  if (at_start && !IsFatalInitialTCRuntimeConfigError(applied.error())) {
    return DegradedTCConfig(applied.error(), base);
  }
  return base::Fail(applied.error());
}

}  // namespace gwprog
