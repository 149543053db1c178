// Building a gateway from its configuration, and its HTTP route table.
#include "gateway/gateway.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "gateway/cards.h"
#include "vrelid/identity/identifier_types.h"

namespace gateway {

namespace {

// Takes the bridge's place when the configuration has none, so services_->bridge is never null and
// BeginShutdown can call it unchecked. A send fails with ErrBridgeNotConfigured; a cancel succeeds
// and does nothing.
class NotReadyBridge : public Bridge {
 public:
  base::Result<void> CancelTask(const base::Context&, const BridgeCancel&) override { return {}; }
  base::Result<void> SendTask(const base::Context&, const BridgeTask&) override {
    return base::Fail(ErrBridgeNotConfigured());
  }
};

constexpr std::string_view kAgentsPrefix = "/a2a/agents/";
constexpr std::string_view kCardSuffix = "/agent-card.json";
constexpr std::string_view kRPCSuffix = "/rpc";
// Bridge calls are short network calls; a few workers carry many of them.
constexpr int kDefaultWorkers = 4;

// The word goes into the JSON unescaped, so pass only plain words without quotes or backslashes.
// The doubled braces are fmt's way to write one: (404, "not_found") gives {"error":"not_found"}.
Response errorBody(int status, std::string_view word) {
  return JSONResponse(status, fmt::format("{{\"error\":\"{}\"}}", word));
}

// The agent a route mails: a network address ("domain/name"). A route that is served needs one;
// a disabled route may have none, but no route may hold one that could write to a terminal.
base::Result<void> validateRouteAddress(const Route& r, const std::string& name) {
  // Only control characters matter here, since GetDiagnostics shows the address of a disabled
  // route too; an empty or incomplete one passes.
  if (r.disabled) {
    if (base::HasControlCharacter(r.address)) {
      return base::Fail(fmt::format("route {}: address {} holds a control character", name,
                                    base::Quote(r.address)));
    }
    return {};
  }
  if (base::IsBlank(r.address)) {
    return base::Fail(fmt::format(
        "route {}: address is required: the agent that receives the route's tasks (domain/name)",
        name));
  }
  // No separate control-character check is needed on this branch: Parse refuses such an address
  // itself, as it does one without a domain, like "bob".
  if (auto a = vrelid::Address::Parse(r.address); !a) {
    return base::Fail(base::Errorf("route {}: address cannot receive tasks: {}", name, a.error()));
  }
  return {};
}

// The limits a route's values must keep, whatever read them: the program's readers refuse
// them where they are read, naming the key; this keeps a gateway built any other way to the
// same ranges, since task lifetimes and waits are added to clocks.
base::Result<void> validateRouteLimits(const Route& r, const std::string& name) {
  const Limits& l = r.limits;
  // Zero passes. These checks must stay ahead of the casts to unsigned types below, where -1 would
  // turn into a huge number and be reported as the wrong error.
  auto negative = [&](std::string_view key, int64_t v) -> base::Result<void> {
    if (v < 0) return base::Fail(fmt::format("route {}: {} {} is negative", name, key, v));
    return {};
  };
  TRY(negative("limits.max_message_bytes", l.max_message_bytes));
  TRY(negative("limits.max_concurrent_tasks", l.max_concurrent_tasks));
  TRY(negative("limits.max_stored_tasks", l.max_stored_tasks));
  TRY(negative("limits.max_stored_bytes", l.max_stored_bytes));
  // Both ends are allowed: with a longest lifetime of 720h, exactly 720h passes and 744h is
  // refused.
  if (l.task_ttl < Duration::zero() || l.task_ttl > kMaxTaskTTL) {
    return base::Fail(fmt::format("route {}: limits.task_ttl {} is outside 0 to {}", name,
                                  base::FormatDuration(l.task_ttl),
                                  base::FormatDuration(kMaxTaskTTL)));
  }
  if (r.response_timeout < Duration::zero() || r.response_timeout > kMaxResponseTimeout) {
    return base::Fail(fmt::format("route {}: response_timeout {} is outside 0 to {}", name,
                                  base::FormatDuration(r.response_timeout),
                                  base::FormatDuration(kMaxResponseTimeout)));
  }
  if (!r.disabled && static_cast<uint64_t>(l.max_message_bytes) > kMaxMessageBytesCeiling) {
    return base::Fail(fmt::format(
        "route {}: limits.max_message_bytes {} is above {} (64 MiB), the most a request body "
        "may take",
        name, l.max_message_bytes, kMaxMessageBytesCeiling));
  }
  if (l.max_stored_tasks > kDefaultStoreLimits.max_tasks) {
    return base::Fail(fmt::format(
        "route {}: limits.max_stored_tasks {} is above {}, the most the gateway keeps in all", name,
        l.max_stored_tasks, kDefaultStoreLimits.max_tasks));
  }
  if (l.max_stored_bytes > kDefaultStoreLimits.max_bytes) {
    return base::Fail(fmt::format(
        "route {}: limits.max_stored_bytes {} is above {}, the most the gateway keeps in all", name,
        l.max_stored_bytes, kDefaultStoreLimits.max_bytes));
  }
  // Zero skips this check. The comparison uses MessageLimit(r), not the raw field, so a route that
  // sets no message limit is held to the one it really gets: 1000 stored bytes fail against
  // 1048576.
  if (l.max_stored_bytes > 0 && static_cast<size_t>(l.max_stored_bytes) < MessageLimit(r)) {
    return base::Fail(fmt::format(
        "route {}: limits.max_stored_bytes {} is below the route's message limit {}: a task "
        "with the largest message could never be kept",
        name, l.max_stored_bytes, MessageLimit(r)));
  }
  return {};
}

// Checks run in a fixed order (auth, address, limits, rate) and the first failure is the one
// reported. It expects route_id already trimmed, but not yet known to be path-safe, so errors show
// it through RouteName.
base::Result<void> validateRouteRuntimeConfig(const Route& r) {
  std::string name = RouteName(r.route_id);
  // Only this copy is normalised, so " BEARER " counts as bearer, while r.auth.mode keeps its
  // spelling and is shown that way by GetDiagnostics.
  std::string mode = base::ToLowerASCII(base::TrimSpace(r.auth.mode));
  if (mode == "bearer") {
    if (!r.disabled && r.auth.bearer_token.empty()) {
      return base::Fail(fmt::format("route {}: bearer mode requires Auth.BearerToken", name));
    }
  } else if (mode == "static_api_key") {
    if (!r.disabled && r.auth.static_api_key.empty()) {
      return base::Fail(
          fmt::format("route {}: static_api_key mode requires Auth.StaticAPIKey", name));
    }
  } else if (!mode.empty() && mode != "none") {
    // An unknown mode is refused even on a disabled route; being disabled only excuses a missing
    // secret.
    return base::Fail(
        fmt::format("route {}: unsupported auth mode {}", name, base::Quote(r.auth.mode)));
  }
  TRY(validateRouteAddress(r, name));
  TRY(validateRouteLimits(r, name));
  std::string limit = base::Trimmed(r.limits.rate_limit);
  if (!limit.empty()) {
    // Only validity matters here and the parsed value is dropped. " 10/x " is trimmed to "10/x"
    // and refused for its window; a blank limit never gets this far.
    if (auto p = ParseRateLimit(limit); !p) {
      return base::Fail(
          base::Errorf("route {}: invalid rate limit {}: {}", name, base::Quote(limit), p.error()));
    }
  }
  return {};
}

}  // namespace

// Builds everything in a fresh object and only reads `old`, so a failed build leaves the older
// gateway serving as before. Routes and cards come first, then the root card, then the services
// shared with `old`, which may be null.
base::Result<std::shared_ptr<Gateway>> Gateway::New(const Gateway* old, Config config) {
  if (base::IsBlank(config.host)) return base::Fail("host is required");
  std::shared_ptr<Gateway> g(new Gateway());
  std::map<std::string, a2a::Card, std::less<>> cards;
  // Each route is copied because its id is trimmed and the copy is moved away at the end;
  // config.routes keeps the text as it was given.
  for (Route r : config.routes) {
    r.route_id = base::Trimmed(r.route_id);
    if (r.route_id.empty()) return base::Fail("route_id is required");
    // Compared after trimming, so "a" and " a " are duplicates.
    if (g->routes_.contains(r.route_id)) {
      return base::Fail(fmt::format("duplicate route_id {}", base::Quote(r.route_id)));
    }
    TRY(validateRouteRuntimeConfig(r));
    std::string name = RouteName(r.route_id);
    // This also refuses ids that are not one path-safe segment, such as "a/b". The paths built
    // from the id, and the lookups that cut it back out of a path, depend on that.
    auto card = PerAddressCard({config.host, r.route_id, r.card});
    if (!card) return base::Fail(base::Errorf("route {} card: {}", name, card.error()));
    a2a::ValidateOptions vo{"/a2a/agents/" + r.route_id + "/agent-card.json", true, true, true};
    if (auto v = a2a::ValidateCard(vo, *card); !v) {
      return base::Fail(base::Errorf("route {} card validation: {}", name, v.error()));
    }
    // The digest is taken from the card just built, so it covers what clients will read. A
    // publication that is present but not required is not compared.
    if (r.publication && r.publication->required) {
      auto digest = a2a::CardDigest(*card);
      if (!digest) {
        return base::Fail(base::Errorf("route {} card digest: {}", name, digest.error()));
      }
      std::string want = base::Trimmed(r.publication->card_digest);
      if (digest->digest != want) {
        return base::Fail(
            fmt::format("route {} card digest {} does not match VRELID publication digest {}", name,
                        digest->digest, ShownText(want)));
      }
    }
    g->route_card_json_[r.route_id] = base::EscapeHTMLInJSON(a2a::ToJSONText(*card));
    cards.emplace(r.route_id, std::move(*card));
    // Must stay last in the loop, since it gives r away. The key is safely copied first, because a
    // pair builds its first member before its second.
    g->routes_.emplace(r.route_id, std::move(r));
  }

  // The chosen mode is written back into config, because request handling and diagnostics read it
  // there. GetConfig therefore returns the resolved mode: to rebuild from it with other routes and
  // have the mode chosen afresh, clear it first.
  if (config.root_card_mode.empty()) {
    if (g->routes_.size() == 1) {
      config.root_card_mode = "default_agent";
      config.default_route_id = g->routes_.begin()->first;
    } else if (g->routes_.empty()) {
      config.root_card_mode = "router";
    } else {
      return base::Fail("root_card mode is required when multiple routes are configured");
    }
  }
  // Matched exactly, unlike auth modes: "Router" is refused.
  if (config.root_card_mode == "router") {
    g->root_card_ = TRY(RootRouterCard(config.host, config.router_card, kRouterRPCPath));
  } else if (config.root_card_mode == "default_agent") {
    // A disabled route is accepted as the default; its root card is then answered with 503. The id
    // stays untrimmed in config, so serveStatic trims it again.
    auto it = g->routes_.find(base::Trimmed(config.default_route_id));
    if (it == g->routes_.end()) {
      return base::Fail(fmt::format("default_route_id {} is not a configured route",
                                    base::Quote(config.default_route_id)));
    }
    g->root_card_ = TRY(RootDefaultCard({config.host, it->first, it->second.card}));
  } else {
    return base::Fail(
        fmt::format("unsupported root_card mode {}", base::Quote(config.root_card_mode)));
  }
  a2a::ValidateOptions root_vo{"/.well-known/agent-card.json", true, false, true};
  if (auto v = a2a::ValidateCard(root_vo, g->root_card_); !v) {
    return base::Fail(base::Errorf("root card validation: {}", v.error()));
  }
  g->root_card_json_ = base::EscapeHTMLInJSON(a2a::ToJSONText(g->root_card_));

  RPCServices& s = *g->services_;
  const RPCServices* was = old != nullptr ? old->services_.get() : nullptr;
  // The store, limiter and delivery records are the same objects as the older gateway's, not
  // copies, so tasks sent through one can be read through the other. Bridge and audit sink come
  // from the new configuration instead.
  s.tasks = (was != nullptr && was->tasks) ? was->tasks : std::make_shared<TaskStore>();
  s.limiter = (was != nullptr && was->limiter) ? was->limiter : std::make_shared<RateLimiter>();
  s.deliveries =
      (was != nullptr && was->deliveries) ? was->deliveries : std::make_shared<DeliveryHealth>();
  s.task_execution = config.bridge != nullptr;
  s.bridge = config.bridge ? config.bridge : std::make_shared<NotReadyBridge>();
  s.audit = config.audit;
  // The older gateway's executor wins even over config.executor, so a rebuild starts no second set
  // of workers.
  if (was != nullptr && was->executor) {
    s.executor = was->executor;
  } else if (config.executor) {
    s.executor = config.executor;
  } else {
    s.executor = TRY(Executor::New(kDefaultWorkers));
  }
  // One flag for the whole chain of rebuilds: shutting down any of these gateways stops them all,
  // and one built after the stop is already stopping.
  s.stopping = was != nullptr ? was->stopping : std::make_shared<std::atomic<bool>>(false);
  // Lists disabled routes too, in the map's byte order: "amy" comes before "bob".
  for (const auto& [id, r] : g->routes_) {
    s.route_endpoints.push_back(std::string(kAgentsPrefix) + id + std::string(kRPCSuffix));
  }
  // Must come before config is moved from on the next line.
  g->SetAcceptNewTasksUntil(config.accept_new_tasks_until);
  g->config_ = std::move(config);
  return g;
}

// An unset time is stored as 0. The value is atomic because ServeAsync loads it for each RPC call,
// so a change takes effect without a rebuild. config_ is not updated: a gateway built from
// GetConfig() goes back to the configured time.
void Gateway::SetAcceptNewTasksUntil(SysTime t) {
  int64_t ns =
      t == SysTime{}
          ? 0
          : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  accept_until_.store(ns);
}

void Gateway::audit(const AuditEvent& e) const {
  if (services_->audit) services_->audit->RecordA2A(e);
}

// Copies the auth mode but neither the token nor the key, since /config returns this to its
// reader.
Diagnostics Gateway::GetDiagnostics() const {
  Diagnostics d;
  d.host = config_.host;
  d.root_card_mode = config_.root_card_mode;
  d.default_route_id = config_.default_route_id;
  d.task_execution = services_->task_execution;
  for (const auto& [id, r] : routes_) {  // the map keeps byte order
    RouteDiagnostic rd;
    rd.route_id = id;
    rd.address = r.address;
    rd.mode = r.mode;
    rd.card_path = std::string(kAgentsPrefix) + id + std::string(kCardSuffix);
    rd.rpc_path = std::string(kAgentsPrefix) + id + std::string(kRPCSuffix);
    rd.auth_mode = r.auth.mode;
    rd.disabled = r.disabled;
    rd.rate_limit = r.limits.rate_limit;
    rd.vrelid_required = r.publication && r.publication->required;
    d.routes.push_back(std::move(rd));
  }
  return d;
}

// The delivery records are shared across rebuilds, so they can name routes this gateway does not
// have. Either a failing route or an audit failure is enough to degrade the status.
Health Gateway::GetHealth() const {
  Health h;
  h.host = config_.host;
  h.root_card_mode = config_.root_card_mode;
  h.routes = static_cast<int64_t>(routes_.size());
  h.task_execution = services_->task_execution;
  // Routes that a new configuration dropped no longer count.
  for (auto& f : services_->deliveries->Failing()) {
    if (routes_.contains(f.route_id)) h.failing_routes.push_back(std::move(f));
  }
  if (!h.failing_routes.empty()) h.status = "degraded";
  // Records that cannot be written are lost: the gateway serves, but not as configured.
  if (config_.audit) h.audit_error = config_.audit->Failure();
  if (!h.audit_error.empty()) h.status = "degraded";
  return h;
}

// Three outcomes: a store error is passed on, a reply that changed nothing gives an empty result
// without an error, and an applied one carries the task. The record is read only in the last case.
ApplyResult Gateway::ApplyBridgeReply(const BridgeReply& reply) {
  auto r = services_->tasks->ApplyReply(reply.task_id, reply.context_id, reply.state, reply.text,
                                        reply.artifacts);
  if (!r) return ApplyResult{std::nullopt, false, r.error()};
  if (!r->applied) return ApplyResult{};
  return ApplyResult{r->record->task, true, std::nullopt, r->dropped};
}

bool Gateway::TaskOpen(std::string_view task_id) { return services_->tasks->Open(task_id); }

Gateway::~Gateway() = default;

// BodyLimit and ServeAsync both decide through this, so the limit a server reads by matches the
// endpoint that answers. For "/a2a/agents/bob/rpc", cutting the prefix leaves "bob/rpc", and
// cutting the suffix leaves "bob". Disabled routes are found as well.
Gateway::RPCPath Gateway::rpcPathOf(std::string_view path) const {
  if (path == kRouterRPCPath && config_.root_card_mode == "router") return {true, nullptr};
  if (path.starts_with(kAgentsPrefix) && path.ends_with(kRPCSuffix) &&
      !path.ends_with(kCardSuffix)) {
    std::string_view rest = path.substr(kAgentsPrefix.size());
    // The prefix and suffix can share a slash: "/a2a/agents/rpc" passes both tests but leaves
    // "rpc", shorter than the suffix, and removing four characters from it would be undefined.
    // "/a2a/agents//rpc" stops here too, as its id is empty.
    if (rest.size() <= kRPCSuffix.size()) return {};
    rest.remove_suffix(kRPCSuffix.size());
    if (auto it = routes_.find(rest); it != routes_.end()) return {true, &it->second};
  }
  return {};
}

size_t Gateway::BodyLimit(std::string_view method, std::string_view path) const {
  if (method != "POST") return kSmallBodyLimit;
  RPCPath rpc = rpcPathOf(path);
  if (!rpc.is_rpc) return kSmallBodyLimit;
  // The router's endpoint has no route, hence the null check and the default limit.
  return rpc.route != nullptr ? MessageLimit(*rpc.route) : kDefaultMaxMessageBytes;
}

void Gateway::BeginShutdown() {
  // The flag is raised before the store and bridge are told, so calls arriving while waiting ones
  // are being answered already see the stop.
  services_->stopping->store(true);
  services_->tasks->Shutdown();
  services_->bridge->BeginShutdown();
}

Response Gateway::Serve(const Request& req) const {
  std::promise<Response> p;
  auto f = p.get_future();
  // Capturing the promise by reference works because get() keeps this frame alive until `done` has
  // set it. It also relies on `done` running once: a second set_value would throw.
  ServeAsync(req, [&p](Response r) { p.set_value(std::move(r)); });
  return f.get();
}

void Gateway::ServeAsync(Request req, std::function<void(Response)> done) const {
  if (RPCPath rpc = rpcPathOf(req.path); rpc.is_rpc) {
    // Everything up to the bridge is in memory; the bridge's work is handed to the workers.
    return ServeRPC(services_, {rpc.route, accept_until_.load()}, req, std::move(done));
  }
  done(serveStatic(req));
}

Response Gateway::serveStatic(const Request& req) const {
  const std::string& path = req.path;
  // Comes before any look at the path or method, so an oversized body gets 413 even on an unknown
  // path.
  if (!ReadBodyWithin(req, kSmallBodyLimit)) {
    AuditEvent e;
    e.stage = "gateway_response";
    e.outcome = "error";
    e.code = "request_too_large";
    audit(e);
    return errorBody(413, "request_too_large");
  }
  // These paths are documents: reading them is all they serve.
  auto readOnly = [&](auto serve) -> Response {
    // Checked before serve() runs, so a POST for a disabled route's card gets 405, not 503.
    if (req.method != "GET" && req.method != "HEAD") {
      Response r = errorBody(405, "method_not_allowed");
      r.headers.Set("Allow", "GET, HEAD");
      return r;
    }
    return serve();
  };
  if (path == "/health") {
    return readOnly([&] { return JSONResponse(200, HealthJSON(GetHealth())); });
  }
  if (path == "/config") {
    return readOnly([&] { return JSONResponse(200, DiagnosticsJSON(GetDiagnostics())); });
  }
  if (path == "/.well-known/agent-card.json") {
    return readOnly([&] {
      // In this mode the root card is the default agent's, so it is withheld while that route is
      // disabled, as the route's own card is. The router card has no such condition.
      if (config_.root_card_mode == "default_agent") {
        auto it = routes_.find(base::Trimmed(config_.default_route_id));
        if (it != routes_.end() && it->second.disabled) return errorBody(503, "route_disabled");
      }
      return JSONResponse(200, root_card_json_);
    });
  }
  if (path.starts_with(kAgentsPrefix)) {
    std::string_view rest = std::string_view(path).substr(kAgentsPrefix.size());
    if (path.ends_with(kCardSuffix)) {
      // "/a2a/agents/agent-card.json" leaves a rest without the leading slash, shorter than the
      // suffix; it is looked up whole instead of being cut past its start.
      if (rest.ends_with(kCardSuffix)) rest.remove_suffix(kCardSuffix.size());
      auto it = route_card_json_.find(rest);
      // Decided before the method check: a POST for an unknown route's card gets 404, for a known
      // one 405.
      if (it == route_card_json_.end()) return errorBody(404, "route_not_found");
      return readOnly([&] {
        // The lookup needs no end check: New fills routes_ and route_card_json_ together, under
        // the same ids.
        if (routes_.find(rest)->second.disabled) return errorBody(503, "route_disabled");
        return JSONResponse(200, it->second);
      });
    }
    // ServeAsync has already taken the RPC paths of configured routes, so only unknown ids arrive
    // here.
    if (path.ends_with(kRPCSuffix)) return errorBody(404, "route_not_found");
  }
  return errorBody(404, "not_found");
}

}  // namespace gateway
