// Whether the team has revoked the certificate a worktree holds: asked of the registry when
// the coordination service starts refusing the worktree, to tell a removal from a passing
// fault.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace workspace {

struct CertificateRevocation {
  std::string team_id;
  std::string certificate_id;
  std::string alias;
  std::string revoked_at;
};

// The revocation of the certificate `dir` holds for `team_id`, as the registry at
// `registry_url` (blank: the membership's, else the configured one) lists it. Nothing when the
// certificate is valid or when nothing definite is known (no certificate here, registry
// unreachable): only the registry's own word counts as a removal.
std::optional<CertificateRevocation> FindCertificateRevocation(const base::Context& ctx,
                                                               std::string_view dir,
                                                               std::string_view team_id,
                                                               std::string_view registry_url);

}  // namespace workspace
