// Every route of the stack's two listeners, in one table (routes.cpp).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stack/registry_a2a.h"
#include "stack/service_http.h"

namespace stack {

class Registry;
class Service;

enum class Side { kService, kRegistry };

// What a route of the table declares: where it is served, what it needs, what bounds its
// request body, and whether its answer lists rows.
struct RouteSpec {
  Side listener;
  std::string_view method;
  std::string_view pattern;  // "/v1/..." with "{}" for each path parameter
  Auth auth;  // checked by the service listener; registry handlers check their own signatures
  std::string_view handler;  // the handler's name
  // The body members with a bound of their own; every other member is bounded by
  // kMaxOtherFieldBytes.
  std::vector<FieldBound> fields = {};
  // A listing: the key of its rows. Each such answer is a page (has_more, next_cursor) of at
  // most kMaxListingBytes.
  std::string_view rows = {};
};

// Every route of both listeners, in the order they are matched: the table Routes installs.
const std::vector<RouteSpec>& RouteTable();

class Routes {
 public:
  // `service` must outlive this.
  Routes(Service& service, std::shared_ptr<Registry> registry);

  void Install(httplib::Server& service_listener, httplib::Server& registry_listener);

  // The table, declarations and handlers (routes.cpp).
  struct Row;
  static const std::vector<Row>& Rows();

  // For race tests: every registry request other than GET whose path starts with `prefix`
  // waits `delay` before it is handled (without holding the registry's lock), so that a test
  // can start a second command while the first one's request is in flight.
  void SlowRegistryWrites(std::string prefix, std::chrono::milliseconds delay) {
    slow_prefix_ = std::move(prefix);
    slow_delay_ = delay;
  }
  // For retry tests: the first `count` registry requests with `method` (any but GET when
  // empty) whose path starts with `prefix` are answered 503 without being handled, as a registry
  // that failed on its side would.
  // The A2A registry's records, for the store to be attached to them.
  A2ARegistry& a2a() { return a2a_; }

  void FailRegistryWrites(std::string method, std::string prefix, int count) {
    fail_method_ = std::move(method);
    fail_prefix_ = std::move(prefix);
    fail_left_ = count;
  }

 private:
  Service& service_;
  std::shared_ptr<Registry> registry_;
  Router service_routes_;
  Router registry_routes_;
  A2ARegistry a2a_;
  std::string slow_prefix_;
  std::chrono::milliseconds slow_delay_{0};
  std::string fail_method_;
  std::string fail_prefix_;
  std::atomic<int> fail_left_{0};
};

}  // namespace stack
