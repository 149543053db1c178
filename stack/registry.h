// The registry as the rest of the stack sees it.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace stack {

class Registry;  // in-memory registry state, defined in registry_state.h
std::shared_ptr<Registry> NewRegistry();
// The team's registered did:key, when the team exists at the registry; the coordination
// side checks a team certificate's issuer against it.
std::optional<std::string> RegisteredTeamKey(const Registry& registry, const std::string& team_id);
// The namespace's registered controller did:key, when the namespace is registered.
std::optional<std::string> RegisteredNamespaceController(const Registry& registry,
                                                         const std::string& domain);
// When the registry holds the team's certificate and it is revoked, the time of revocation.
std::optional<std::string> CertificateRevokedAt(const Registry& registry,
                                                const std::string& team_id,
                                                const std::string& certificate_id);
// Whether the registry holds the team's certificate `certificate_id` unrevoked; nullopt when the
// registry knows no such team.
std::optional<bool> CertificateActiveAt(const Registry& registry, const std::string& team_id,
                                        const std::string& certificate_id);

}  // namespace stack
