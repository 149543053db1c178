// The JSON forms of the /config diagnostics and the /health answer.
#include "gateway/status.h"

#include "gateway/task_json.h"

namespace gateway {

using ojson = nlohmann::ordered_json;

std::string DiagnosticsJSON(const Diagnostics& d) {
  ojson j;
  j["host"] = d.host;
  j["root_card_mode"] = d.root_card_mode;
  if (!d.default_route_id.empty()) j["default_route_id"] = d.default_route_id;
  j["task_execution"] = d.task_execution;
  ojson routes = ojson::array();
  for (const auto& r : d.routes) {
    ojson x;
    x["route_id"] = r.route_id;
    x["address"] = r.address;
    if (!r.mode.empty()) x["mode"] = r.mode;
    x["card_path"] = r.card_path;
    x["rpc_path"] = r.rpc_path;
    if (!r.auth_mode.empty()) x["auth_mode"] = r.auth_mode;
    if (r.disabled) x["disabled"] = true;
    if (!r.rate_limit.empty()) x["rate_limit"] = r.rate_limit;
    x["vrelid_required"] = r.vrelid_required;
    x["verification_tier"] = "unsigned";
    routes.push_back(std::move(x));
  }
  j["routes"] = std::move(routes);
  return CompactJSON(j);
}

std::string HealthJSON(const Health& h) {
  ojson j;
  j["status"] = h.status;
  j["host"] = h.host;
  j["root_card_mode"] = h.root_card_mode;
  j["routes"] = h.routes;
  j["task_execution"] = h.task_execution;
  return CompactJSON(j);
}

}  // namespace gateway
