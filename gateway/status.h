// What the gateway tells about itself: the /config diagnostics and the /health answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

struct Health {
  std::string status = "ok";
  std::string host, root_card_mode;
  int64_t routes = 0;
  bool task_execution = false;
};
std::string HealthJSON(const Health& h);

}  // namespace gateway
