// What the gateway tells about itself: the /config diagnostics and the /health answer.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace gateway {

struct RouteDiagnostic {
  std::string route_id, address, mode, card_path, rpc_path, auth_mode;
  bool disabled = false;
  std::string rate_limit;
  bool vrelid_required = false;
};
struct Diagnostics {
  std::string host, root_card_mode, default_route_id;
  bool task_execution = false;
  std::vector<RouteDiagnostic> routes;
};
std::string DiagnosticsJSON(const Diagnostics& d);

// A route whose last task mail could not be delivered (the recipient unknown to the service,
// the service unreachable): tasks sent to it fail until a delivery succeeds again.
struct RouteDeliveryFailure {
  std::string route_id, error;
  base::SysTime failed_at{};
};

// The outcome of each route's latest delivery, kept across configuration swaps like the tasks.
class DeliveryHealth {
 public:
  // `error` is what /health shows, which anyone may read: the kind of failure, never the
  // service's own text. True when the route was delivering, or failing for another reason.
  bool Failed(const std::string& route_id, std::string error, base::SysTime at);
  void Delivered(const std::string& route_id);
  // The routes whose latest delivery failed, in byte order of their ids.
  std::vector<RouteDeliveryFailure> Failing() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, RouteDeliveryFailure> failing_;
};

struct Health {
  std::string status = "ok";  // "degraded" while a route's deliveries fail
  std::string host, root_card_mode;
  int64_t routes = 0;
  bool task_execution = false;
  std::vector<RouteDeliveryFailure> failing_routes;
  std::string audit_error;  // why audit records are being lost, while they are
};
std::string HealthJSON(const Health& h);

// Writes why a route's task mail could not be delivered (the service's text, control
// characters replaced and clipped) to the gateway's log, standard error.
void LogDeliveryFailure(std::string_view route_id, std::string_view detail);

}  // namespace gateway
