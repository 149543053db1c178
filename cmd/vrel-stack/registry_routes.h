#pragma once
#include <memory>
#include <optional>
#include <string>
namespace httplib {
class Server;
}
namespace stack {
class Registry;  // in-memory registry state, defined in registry_*.cpp
std::shared_ptr<Registry> NewRegistry();
void InstallRegistryRoutes(httplib::Server& server, std::shared_ptr<Registry> registry);
// The team's registered did:key, when the team exists at the registry; the coordination
// side checks a team certificate's issuer against it.
std::optional<std::string> RegisteredTeamKey(const Registry& registry, const std::string& team_id);
// When the registry holds the team's certificate and it is revoked, the time of revocation.
std::optional<std::string> CertificateRevokedAt(const Registry& registry,
                                                const std::string& team_id,
                                                const std::string& certificate_id);
}  // namespace stack
