// Creating and deleting a customer-controlled team at the identity registry with the namespace's
// controller key on this machine (`vrel id team create`, `vrel id team delete`).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace workspace {

struct TeamCreateOptions {
  std::string name;
  std::string ns;  // the namespace domain
  std::string display_name;
  std::string registry;  // blank: the configured registry
};

struct TeamCreateResult {
  std::string team_id, team_did_key, team_key_path, registry_url;
};

// Registers the team (30 s), making and storing its key when there is none; repeatable.
base::Result<TeamCreateResult> CreateTeam(const base::Context& ctx, const TeamCreateOptions& o);

struct TeamDeleteOptions {
  std::string team;
  std::string ns;
  std::string registry;
  std::string reason;
};

struct TeamDeleteResult {
  std::string team_id, domain, team, controller_did, registry_url;
};

// Deletes the team at the namespace's registry (30 s) once the local key is the namespace's
// registered controller; the registry refuses while certificates are active.
base::Result<TeamDeleteResult> DeleteTeam(const base::Context& ctx, const TeamDeleteOptions& o);

}  // namespace workspace
