// `claim-human`: a human e-mail address attached to an account created from the command line,
// proving possession of the agent's signing key to the onboarding endpoint.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/service/service_records.h"

namespace workspace {

struct ClaimHumanOptions {
  std::string dir;
  std::string base_url;  // the onboarding endpoint
  std::string email;     // required
  std::string username;  // blank: derived from the identity's hosted domain
};

struct ClaimHumanResult {
  vrelid::ClaimHumanResponse reply;
  std::string username;
};

base::Result<ClaimHumanResult> ClaimHuman(const base::Context& ctx, const ClaimHumanOptions& o);

// The dashboard username of a hosted namespace ("<user>" of "<user>.<hosted domain>").
base::Result<std::string> UsernameFromManagedDomain(std::string_view domain);

}  // namespace workspace
