// The URLs `init` settles before it picks a mode: the registry, whether it is on this machine,
// and the service a directory's team certificate already points at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace workspace {

// --vrelid-registry, else VRELID_REGISTRY_URL, else the default registry; "local" refused.
base::Result<std::string> ResolveInitVRELIDRegistryURL(std::string_view flag);
// localhost or a loopback address.
bool InitBaseURLIsLocalhost(std::string_view url);
// The service URL for connecting the directory's team certificate: its binding's or team state's
// telvo_url for that team, else the hosted service when the team's registry is the default one;
// none when there is no certificate or nothing names a service.
base::Result<std::optional<std::string>> DefaultCertificateInitTelvoURL(const std::string& dir);

}  // namespace workspace
