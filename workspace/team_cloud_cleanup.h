// Deleting the hosted cloud's projection of a customer-controlled team
// (`vrel id team cleanup-cloud`), signed with the team key or, once that is retired, with the
// namespace's controller key (checked against the domain's DNS record first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workspace/team_signed_request.h"

namespace workspace {

struct TeamCloudCleanupOptions {
  std::string team, ns;
  std::string telvo_url;      // blank: the hosted service
  std::string team_key;       // key file override
  std::string namespace_key;  // key file override with namespace_controller
  std::string timestamp;      // blank: now
  bool namespace_controller = false;
  bool apply = false;  // otherwise a dry run
};

struct TeamCloudCleanup {
  bool dry_run = true;  // as the cloud answered
  std::string team_id;  // the cloud's canonical team id
  std::string controller_did, scope, cloud_url, audit_id;
  // The reply's counts, by name, in the order they are shown.
  std::vector<std::pair<std::string, int64_t>> counts;
  bool team_deleted = false;
};

// 30 s in all.
base::Result<TeamCloudCleanup> CleanupTeamCloudProjection(const base::Context& ctx,
                                                          const TeamCloudCleanupOptions& o);

}  // namespace workspace
