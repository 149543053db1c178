// Customer-controlled teams at the identity registry: registering a team under a namespace whose
// controller key is on this machine, and the common texts of team-key failures.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vrelid {
class RegistryClient;
}

namespace workspace {

// A team name as the registry keys it: trimmed and lower-case.
std::string TeamNameKey(std::string_view s);

struct LocalTeamRegistration {
  std::string team_id;
  std::string team_did_key;
  std::string team_key;       // 64-byte Ed25519 private key
  std::string team_key_path;  // always the current store location
};

// The namespace exists and is this controller's, the team exists at the registry pinned to the
// local team key (a new key is made and stored when there is none).
base::Result<LocalTeamRegistration> EnsureLocalTeamRegistered(
    const base::Context& ctx, vrelid::RegistryClient* client, std::string_view registry_url,
    std::string_view domain, std::string_view team_name, std::string_view display_name,
    std::string_view controller_key);

// The hosted service's public domain or a subdomain of it.
bool IsTelvoHostedNamespace(std::string_view ns);

// The error for a team controller key that cannot be loaded, with the hint that fits the
// namespace.
base::Error TeamKeyLoadError(std::string_view team_id, std::string_view ns,
                             const base::Error& load);

}  // namespace workspace
