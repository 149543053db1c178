// What a gateway is built from: its routes (address, auth, limits, card) and the parts it is
// given (bridge, audit sink, executor).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "a2a/a2a.h"
#include "base/time.h"
#include "gateway/audit.h"
#include "gateway/bridge.h"
#include "gateway/executor.h"
#include "gateway/task_store.h"

namespace gateway {

struct CardText {
  std::string name, description;
  a2a::Provider provider;
  std::string version;
  bool streaming = false, push_notifications = false;
  std::vector<std::string> default_input_modes, default_output_modes;
  std::vector<a2a::Skill> skills;
};
using RouteCard = CardText;
using RouterCard = CardText;

struct AuthConfig {
  std::string mode;  // "", "none", "bearer", "static_api_key" (trimmed, any case)
  std::string static_api_key;
  std::string bearer_token;
};

struct Limits {
  int64_t max_message_bytes = 0;  // below 1: 1 MiB
  std::string rate_limit;
  int64_t max_concurrent_tasks = 0;  // below 1: no limit
  Duration task_ttl{0};              // below 1 ns: 1 h
  // What one caller keeps in the task store on this route; below 1: CallerStoreLimits' default.
  int64_t max_stored_tasks = 0;
  int64_t max_stored_bytes = 0;
};

struct PublicationExpectation {
  std::string address;
  std::string card_digest;
  bool required = false;
};

struct Route {
  std::string route_id;
  std::string address;
  std::string mode;
  bool disabled = false;
  Duration response_timeout{0};  // below 1 ns: 30 s
  AuthConfig auth;
  Limits limits;
  RouteCard card;
  std::optional<PublicationExpectation> publication;
};

struct Config {
  std::string host;
  std::string root_card_mode;  // "router", "default_agent" or "" (chosen by the build)
  std::string default_route_id;
  RouterCard router_card;
  std::vector<Route> routes;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<AuditSink> audit;
  SysTime accept_new_tasks_until{};  // the epoch: no deadline
  // Runs the blocking bridge calls and the time-outs of waiting sends. Optional: a gateway built
  // from an older one takes the older one's; otherwise the build starts its own.
  std::shared_ptr<Executor> executor;
};

// A route's message limit: its max_message_bytes, 1 MiB when below 1.
inline constexpr size_t kDefaultMaxMessageBytes = 1 << 20;
// The largest max_message_bytes a route may set. The HTTP server holds request bodies within a
// memory budget whose share for one client is sized to take one body of this size, so a larger
// limit could never be served.
inline constexpr size_t kMaxMessageBytesCeiling = 64u << 20;
inline size_t MessageLimit(const Route& r) {
  return r.limits.max_message_bytes < 1 ? kDefaultMaxMessageBytes
                                        : static_cast<size_t>(r.limits.max_message_bytes);
}

// The longest a task may be kept, and the longest a SendMessage may wait for its reply. Past
// these a setting is refused: it is no lifetime anyone means, and time arithmetic on it could
// overflow.
inline constexpr Duration kMaxTaskTTL = std::chrono::hours(30 * 24);
inline constexpr Duration kMaxResponseTimeout = std::chrono::hours(24);

// What one caller keeps in the task store on a route: the route's limits, else 1,000 tasks and
// 16 MiB, or room for two messages of the route's largest size when that is more.
inline StoreLimits CallerStoreLimits(const Route& r) {
  StoreLimits l = kDefaultCallerStoreLimits;
  l.max_bytes = std::max<int64_t>(l.max_bytes, 2 * static_cast<int64_t>(MessageLimit(r)));
  if (r.limits.max_stored_tasks > 0) l.max_tasks = r.limits.max_stored_tasks;
  if (r.limits.max_stored_bytes > 0) l.max_bytes = r.limits.max_stored_bytes;
  return l;
}

}  // namespace gateway
