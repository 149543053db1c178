// API-key bootstrap: enrolment with a team API key (POST /api/v1/workspaces/init).
#include "cmd/vrel/app.h"
#include "cmd/vrel/init_flows.h"

namespace vrelcli {

base::Result<ConnectOutput> RunAPIKeyBootstrapInit(App&, const APIKeyBootstrapOptions&) {
  return base::Fail(
      UsageErrorf("API-key bootstrap is not available in this build; unset TELVO_API_KEY"));
}

}  // namespace vrelcli
