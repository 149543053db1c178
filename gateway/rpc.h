// The A2A JSON-RPC endpoint of each route (SendMessage, GetTask, ListTasks, CancelTask) and the
// router's endpoint, which answers every call with the list of the routes' endpoints.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateway/audit.h"
#include "gateway/bridge.h"
#include "gateway/config.h"
#include "gateway/executor.h"
#include "gateway/rate_limiter.h"
#include "gateway/request.h"
#include "gateway/status.h"
#include "gateway/task_store.h"

namespace gateway {

// What a JSON-RPC call uses of the gateway that serves it. A call that waits for an agent's
// reply holds these, so they outlive a gateway that a new configuration replaced meanwhile.
struct RPCServices {
  std::shared_ptr<TaskStore> tasks;
  std::shared_ptr<RateLimiter> limiter;
  std::shared_ptr<Bridge> bridge;  // never null
  std::shared_ptr<Executor> executor;
  std::shared_ptr<AuditSink> audit;  // may be null
  // Each route's latest delivery; shared by every gateway built from an older one.
  std::shared_ptr<DeliveryHealth> deliveries;
  // Raised when the program is stopping; shared by every gateway built from an older one.
  std::shared_ptr<std::atomic<bool>> stopping;
  bool task_execution = false;  // a bridge was configured
  // The routes' JSON-RPC paths, in byte order of their ids: what the router's endpoint lists.
  std::vector<std::string> route_endpoints;
};

struct RPCTarget {
  const Route* route = nullptr;  // nullptr: the router's endpoint
  int64_t accept_until_ns = 0;   // SendMessage refused after this (0: no deadline)
};

// Answers one request to a JSON-RPC endpoint through `done`, exactly once, inline or later from
// a worker, a waiter or a timer.
void ServeRPC(const std::shared_ptr<const RPCServices>& services, const RPCTarget& target,
              const Request& req, std::function<void(Response)> done);

}  // namespace gateway
