// The JSON forms of the /config diagnostics and the /health answer.
#include "gateway/status.h"

#include <cstdio>

#include "gateway/task_json.h"

namespace gateway {

using ojson = nlohmann::ordered_json;

// ordered_json writes keys in the order they are assigned, so moving a line here changes the
// output. Empty optional strings are left out, and `disabled` appears only when true.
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
    // The same constant for each route; no field of RouteDiagnostic feeds it.
    x["verification_tier"] = "unsigned";
    routes.push_back(std::move(x));
  }
  j["routes"] = std::move(routes);
  return CompactJSON(j);
}

// The status is written as the caller set it: failing routes listed here don't turn "ok" into
// "degraded".
std::string HealthJSON(const Health& h) {
  ojson j;
  j["status"] = h.status;
  j["host"] = h.host;
  j["root_card_mode"] = h.root_card_mode;
  j["routes"] = h.routes;
  j["task_execution"] = h.task_execution;
  if (!h.failing_routes.empty()) j["failing_routes"] = FailingRoutesJSON(h.failing_routes);
  if (!h.audit_error.empty()) j["audit_error"] = h.audit_error;
  return CompactJSON(j);
}

ojson FailingRoutesJSON(const std::vector<RouteDeliveryFailure>& failing) {
  ojson out = ojson::array();
  for (const auto& f : failing) {
    ojson x;
    x["route_id"] = f.route_id;
    x["error"] = f.error;
    x["failed_at"] = base::FormatRFC3339(f.failed_at);
    out.push_back(std::move(x));
  }
  return out;
}

bool DeliveryHealth::Failed(const std::string& route_id, std::string error, SysTime at) {
  constexpr size_t kMaxError = 1024;
  if (error.size() > kMaxError) {
    // Steps back over UTF-8 continuation bytes so that no character is split. If a three-byte
    // character starts at 1023, byte 1024 is a continuation, cut drops to 1023 and the whole
    // character goes.
    size_t cut = kMaxError;
    while (cut > 0 && (static_cast<unsigned char>(error[cut]) & 0xC0) == 0x80) --cut;
    error.resize(cut);
    error += "...";
  }
  std::lock_guard lock(mu_);
  auto it = failing_.find(route_id);
  // Compares with the stored text, which was clipped the same way, and must run before the
  // assignment below overwrites it. The same error again returns false but still renews failed_at.
  bool changed = it == failing_.end() || it->second.error != error;
  failing_[route_id] = RouteDeliveryFailure{route_id, std::move(error), at};
  return changed;
}

void LogDeliveryFailure(std::string_view route_id, std::string_view detail) {
  constexpr size_t kMaxDetail = 4096;
  auto shown = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) {
      // Where char is signed, bytes from 0x80 up would be negative and count as control
      // characters; the cast keeps UTF-8 text intact.
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) c = '?';
    }
    return out;
  };
  std::fprintf(stderr, "telvo-a2a-gw: route %s: bridge send failed: %s\n", shown(route_id).c_str(),
               shown(detail.substr(0, kMaxDetail)).c_str());
}

// Erasing a route that isn't failing does nothing, so this may follow each successful delivery.
void DeliveryHealth::Delivered(const std::string& route_id) {
  std::lock_guard lock(mu_);
  failing_.erase(route_id);
}

// Returns copies made under the lock, so the caller can use them while other threads record
// deliveries.
std::vector<RouteDeliveryFailure> DeliveryHealth::Failing() const {
  std::lock_guard lock(mu_);
  std::vector<RouteDeliveryFailure> out;
  for (const auto& [id, f] : failing_) out.push_back(f);
  return out;
}

}  // namespace gateway
