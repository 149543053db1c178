// The signed BYOT import request of a customer-controlled team (`vrel id team import-request`):
// signed with the local team key and printed for the user to submit; nothing is sent.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "workspace/team_signed_request.h"

namespace workspace {

struct TeamImportRequestOptions {
  std::string team, ns, organization_id, cloud_team_id;
  std::string timestamp;  // blank: now
  bool apply = false;     // otherwise a dry-run request
};

struct TeamImportRequest {
  std::string team_id, timestamp;
  bool dry_run = true;
  SignedTeamRequest signed_payload;
  nlohmann::json body;    // the request body to submit
  std::string body_text;  // its canonical JSON
};

base::Result<TeamImportRequest> BuildTeamImportRequest(const TeamImportRequestOptions& o);

}  // namespace workspace
