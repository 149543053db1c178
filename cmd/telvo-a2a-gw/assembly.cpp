// Assembly of the gateway: transport, bridge, audit sink and engine from a configuration.
#include "cmd/telvo-a2a-gw/assembly.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/telvo-a2a-gw/audit_sink.h"
#include "cmd/telvo-a2a-gw/hosted_transport.h"
#include "cmd/telvo-a2a-gw/workspace_transport.h"
#include "gateway/cards.h"

namespace gwprog {

namespace {

gateway::MailBridgeConfig bridgeSettings(const FileConfig& cfg, Duration poll_interval,
                                         Duration poll_timeout) {
  gateway::MailBridgeConfig bc;
  bc.use_identity_auth = cfg.use_identity_auth.value_or(true);
  bc.poll_interval = poll_interval;
  bc.poll_timeout = poll_timeout;
  bc.require_verified_replies = cfg.require_verified_replies.value_or(true);
  bc.allow_unverified_local_reply = cfg.allow_unverified_local_reply;
  bc.allow_question_reply = cfg.allow_question_reply;
  return bc;
}

// A route of a hosted document that the engine refuses is served disabled (or, when even its
// card cannot be built, left out); the rest of the revision still applies. Returns what was
// set aside, for /health.
std::string isolateBadHostedRoutes(FileConfig* cfg,
                                   const std::shared_ptr<gateway::Executor>& executor) {
  std::vector<std::string> problems;
  std::vector<RouteConfig> kept;
  for (RouteConfig r : cfg->routes) {
    auto check = [&](const RouteConfig& route) -> base::Result<void> {
      FileConfig one = *cfg;
      one.routes = {route};
      one.root_card_mode = "default_agent";
      one.default_route_id = route.route_id;
      one.tc_runtime.expires_at.clear();
      one.tc_runtime.fetch_status = "pending";
      auto converted = TRY(GatewayConfigFromFile(nullptr, nullptr, one));
      converted.executor = executor;  // a trial build starts no threads of its own
      TRY(gateway::Gateway::New(nullptr, converted));
      return {};
    };
    // A route the document reader already set aside (it is disabled) is reported all the same:
    // it is not served as the document says.
    auto first = r.refusal.empty() ? check(r) : base::Result<void>(base::Fail(r.refusal));
    if (first) {
      kept.push_back(std::move(r));
      continue;
    }
    RouteConfig disabled = r;
    disabled.disabled = true;
    if (check(disabled)) {
      problems.push_back(fmt::format("route {} disabled: {}",
                                     gateway::RouteName(base::Trimmed(r.route_id)),
                                     first.error().Message()));
      kept.push_back(std::move(disabled));
    } else {
      problems.push_back(fmt::format("route {} left out: {}",
                                     gateway::RouteName(base::Trimmed(r.route_id)),
                                     first.error().Message()));
    }
  }
  cfg->routes = std::move(kept);
  if (!base::IsBlank(cfg->default_route_id)) {
    bool still = false;
    for (const auto& r : cfg->routes)
      still |= base::Trimmed(r.route_id) == base::Trimmed(cfg->default_route_id);
    if (!still && cfg->root_card_mode == "default_agent") {
      cfg->root_card_mode = cfg->routes.size() == 1 ? "" : "router";
      if (cfg->root_card_mode == "router" && base::IsBlank(cfg->router_card.name)) {
        cfg->router_card = {};
      }
    }
  }
  return base::Join(problems, "; ");
}

}  // namespace

void Runtime::ApplyConfig(const std::shared_ptr<gateway::Gateway>& gw, std::string_view identity,
                          const FileConfig& cfg) {
  if (tc_transport) tc_transport->UpdateFromConfig(cfg);
  if (bridge) {
    bridge->SetGatewayIdentity(identity);
    bridge->SetReplyApplier(gw);
  }
}

base::Result<Built> BuildGatewayWithRuntime(std::shared_ptr<Runtime> runtime,
                                            const gateway::Gateway* old, const FileConfig& cfg_in,
                                            bool check_only) {
  FileConfig cfg = cfg_in;
  if (base::IsBlank(cfg.host)) return base::Fail("host is required");
  bool given = runtime != nullptr;
  if (!given) {
    runtime = std::make_shared<Runtime>();
    runtime->audit = TRY(UnopenedAuditSink(cfg.audit_jsonl));
  }
  if (runtime->executor == nullptr) {
    runtime->executor = TRY(gateway::Executor::New(kSendWorkers, SendsOnServerThreads()));
  }
  std::shared_ptr<gateway::MailTransport> transport;
  std::shared_ptr<TCMailTransport> tc;
  std::string identity;
  AddressResolver resolve_address;
  std::string service_url;
  bool hosted = TCConfigEnabled(cfg.tc_config);
  if (hosted) {
    tc = TRY(TCMailTransport::FromConfig(cfg));
    transport = tc;
    identity = FirstNonEmpty({cfg.gateway_identity, cfg.tc_config.gateway_id});
  } else {
    auto ws = TRY(WorkspaceMailClient(FirstNonEmpty({cfg.workspace_dir, "."}), cfg.team_id,
                                      cfg.registry_url, cfg.gateway_identity));
    transport = ws.transport;
    identity = ws.gateway_identity;
    resolve_address = ws.resolve;
    service_url = ws.service_url;
  }
  Duration poll_interval =
      TRY(ParseOptionalDuration("poll_interval", cfg.poll_interval, kMaxPollInterval));
  Duration poll_timeout =
      TRY(ParseOptionalDuration("poll_timeout", cfg.poll_timeout, kMaxPollTimeout));
  if (tc) {
    if (runtime->tc_transport == nullptr) {
      if (given) return base::Fail("existing gateway runtime is missing TC mail transport");
      runtime->tc_transport = tc;
    }
    transport = runtime->tc_transport;
  }
  gateway::MailBridgeConfig bc = bridgeSettings(cfg, poll_interval, poll_timeout);
  if (runtime->bridge == nullptr) {
    if (given) return base::Fail("existing gateway runtime is missing mail bridge");
    bc.client = transport;
    bc.gateway_identity = identity;
    bc.audit = runtime->audit;
    // The conversation reads get workers of their own: thousands of open tasks must not keep
    // new sends waiting.
    bc.executor = TRY(gateway::Executor::New(kPollWorkers));
    runtime->poll_executor = bc.executor;
    runtime->bridge = TRY(gateway::MailBridge::New(bc));
  } else {
    // The bridge lives for the whole run (its pollers carry the tasks in flight); a later
    // configuration's polling and verification settings still take effect.
    runtime->bridge->UpdateSettings(bc);
  }
  std::string problems;
  if (hosted) problems = isolateBadHostedRoutes(&cfg, runtime->executor);
  gateway::Config config = TRY(GatewayConfigFromFile(runtime->bridge, runtime->audit, cfg));
  config.executor = runtime->executor;
  auto gw = TRY(gateway::Gateway::New(old, std::move(config)));
  if (!given && !check_only) {
    TRY(OpenAuditSink(runtime->audit));
  }
  if (!given) runtime->ApplyConfig(gw, identity, cfg);
  return Built{runtime, gw, problems, std::move(resolve_address), std::move(service_url)};
}

}  // namespace gwprog
