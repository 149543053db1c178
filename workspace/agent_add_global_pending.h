// The resumable state of `vrel agents add --global`: the claim at the registry cannot be taken
// back, so every step from it on is recorded in the new agent's home, and a rerun continues from
// there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vrelid/identity/team_certificate.h"

namespace workspace {

// The pending state in the home of a new global agent (vrelconfig::AgentsAddGlobalPendingFile).
struct AgentsAddGlobalPendingState {
  int version = 1;
  std::string responsibility;
  std::string role_name;
  std::string alias;
  std::string global_address;
  std::string identity_prefix;
  std::string domain;
  std::string address_name;
  std::string team_name;
  std::string team_id;
  std::string did_vrel;
  std::string current_did_key;
  std::string registry_url;
  std::string telvo_url;
  bool atomic_claim_applied = false;
  bool certificate_registered = false;
  std::optional<vrelid::TeamCertificate> certificate;
  std::string created_at;
};
std::string AgentsAddGlobalPendingPath(std::string_view home);
base::Result<std::optional<AgentsAddGlobalPendingState>> LoadAgentsAddGlobalPending(
    std::string_view home);
// Written atomically (mode 0600), so that a crash never leaves half a state behind.
base::Result<void> SaveAgentsAddGlobalPending(std::string_view home,
                                              const AgentsAddGlobalPendingState* state);

}  // namespace workspace
