// Every route of the stack's two listeners, in one table (routes.cpp).
#pragma once

#include <httplib.h>

#include <memory>

#include "cmd/vrel-stack/registry_a2a.h"
#include "cmd/vrel-stack/service_http.h"

namespace stack {

class Registry;
class Service;

class Routes {
 public:
  // `service` must outlive this.
  Routes(Service& service, std::shared_ptr<Registry> registry);

  void Install(httplib::Server& service_listener, httplib::Server& registry_listener);

 private:
  Service& service_;
  std::shared_ptr<Registry> registry_;
  Router service_routes_;
  Router registry_routes_;
  A2ARegistry a2a_;
};

}  // namespace stack
