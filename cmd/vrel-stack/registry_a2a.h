// The local registry's A2A routes: signed route publications and bridge delegations, and the
// read of an address's publication. Identities, namespaces and addresses are read from the
// registry through its own request handler, so these routes see exactly what a client sees.
#pragma once

#include <memory>

namespace httplib {
class Server;
}

namespace stack {

class Registry;

// Installs POST /v1/a2a/publications, POST /v1/a2a/delegations and
// GET /v1/namespaces/{domain}/addresses/{name}/a2a. Must run before a catch-all /v1 route is
// installed on the same server, which would otherwise take these requests.
void InstallRegistryA2ARoutes(httplib::Server& server, std::shared_ptr<Registry> registry);

}  // namespace stack
