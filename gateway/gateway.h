// The A2A gateway engine: team agents served as A2A agents. A Gateway is built from a Config
// (routes, cards, limits, the bridge that carries tasks to agents) and answers the gateway's
// HTTP routes: /health, /config, the root card, each route's card and each route's JSON-RPC
// endpoint. Tasks live in a TaskStore and callers are counted by a RateLimiter; both are shared
// by every gateway built from an older one, so a configuration change keeps tasks and windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "a2a/a2a.h"
#include "base/error.h"
#include "base/time.h"
#include "gateway/bridge.h"
#include "gateway/config.h"
#include "gateway/rate_limiter.h"
#include "gateway/request.h"
#include "gateway/rpc.h"
#include "gateway/status.h"
#include "gateway/task_store.h"

namespace gateway {

// The JSON-RPC path the router card advertises. The gateway serves it: every call there is
// answered with the error "route required", which lists the routes' own endpoints.
inline constexpr std::string_view kRouterRPCPath = "/a2a/rpc";

class Gateway : public ReplyApplier {
 public:
  // Builds a gateway; an older one passes on its task store and rate limiter.
  static base::Result<std::shared_ptr<Gateway>> New(const Gateway* old, Config config);

  ~Gateway() override;

  void SetAcceptNewTasksUntil(SysTime t);
  // The most body bytes a server may read for this request: the route's message limit on a
  // JSON-RPC endpoint (POST), kSmallBodyLimit for everything else.
  size_t BodyLimit(std::string_view method, std::string_view path) const;
  // Answers a request; `done` is called exactly once, from any thread, possibly before
  // ServeAsync returns (cards, GetTask and other in-memory work are answered inline). Never
  // blocks on the network: bridge calls run on the executor's workers, and a SendMessage that
  // waits for the agent's reply holds a waiter and a timer, not a thread.
  void ServeAsync(Request req, std::function<void(Response)> done) const;
  // The same, waiting for the answer (tests and simple callers).
  Response Serve(const Request& req) const;
  // The program is stopping: SendMessage takes no new task, every waiting SendMessage (and one
  // whose mail had not gone out yet) is answered at once with the error
  // gateway_shutting_down unless its task has settled already (the tasks live in memory and
  // go with the process), and no task is polled any more. Safe from any thread; the
  // destructor joins the threads.
  void BeginShutdown();
  Diagnostics GetDiagnostics() const;
  Health GetHealth() const;
  ApplyResult ApplyBridgeReply(const BridgeReply& reply) override;
  bool TaskOpen(std::string_view task_id) override;

  const std::shared_ptr<TaskStore>& Tasks() const { return services_->tasks; }
  const std::shared_ptr<RateLimiter>& Limiter() const { return services_->limiter; }
  const Config& GetConfig() const { return config_; }

 private:
  Gateway() = default;
  Response serveStatic(const Request& req) const;
  // The JSON-RPC endpoint a path names: is_rpc, and the route (nullptr for the router's). A path
  // of a route that is not configured is not one.
  struct RPCPath {
    bool is_rpc = false;
    const Route* route = nullptr;
  };
  RPCPath rpcPathOf(std::string_view path) const;
  void audit(const AuditEvent& e) const;

  Config config_;
  a2a::Card root_card_;
  std::string root_card_json_;
  std::map<std::string, std::string, std::less<>> route_card_json_;
  std::map<std::string, Route, std::less<>> routes_;
  std::shared_ptr<RPCServices> services_ = std::make_shared<RPCServices>();
  std::atomic<int64_t> accept_until_{0};
};

}  // namespace gateway
