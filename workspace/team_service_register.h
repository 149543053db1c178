// Registering a customer-controlled team with a service (`vrel id team register`): the service's
// registration endpoint discovered, the local team key checked against the one the registry pins
// the team to, and the signed registration posted.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workspace/team_signed_request.h"

namespace workspace {

struct TeamServiceRegisterOptions {
  std::string team;  // the canonical team id
  std::string service, registry;
  std::string timestamp;  // blank: now
  bool dry_run = false;
};

struct TeamServiceNextStep {
  std::string label, command, description, cwd;
  bool required = false;
};

struct TeamServiceRegistration {
  std::string status, vrelid_team_id, service_url, timestamp;
  bool dry_run = false;  // as the service answered
  SignedTeamRequest signed_payload;
  std::string team_did_key, dashboard_url;  // from the reply; may be blank
  std::vector<TeamServiceNextStep> next_steps;
};

// 30 s in all.
base::Result<TeamServiceRegistration> RegisterTeamWithService(const base::Context& ctx,
                                                              const TeamServiceRegisterOptions& o);

}  // namespace workspace
