// Placeholder registry: no routes and no teams yet.
#include "cmd/vrel-stack/registry_routes.h"

namespace stack {

class Registry {};

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void InstallRegistryRoutes(httplib::Server&, std::shared_ptr<Registry>) {}

std::optional<std::string> RegisteredTeamKey(const Registry&, const std::string&) {
  return std::nullopt;
}

}  // namespace stack
