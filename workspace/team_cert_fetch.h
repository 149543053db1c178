// Installing an approved team certificate in the current worktree (`vrel id team fetch-cert`):
// fetched from the registry with the worktree's signing key, stored under its .vrel/, and the
// membership recorded.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/identity/team_certificate.h"

namespace workspace {

struct TeamCertFetchOptions {
  std::string dir;  // the worktree
  std::string team;
  std::string ns;
  std::string cert_id;
  std::string registry;  // blank: the configured registry
  bool force = false;    // replace another certificate of the team
};

struct TeamCertFetchResult {
  std::string status;  // "installed" or "already_installed"
  std::string team_id;
  vrelid::TeamCertificate certificate;
  std::string cert_path;  // relative to the worktree
};

// The certificate already installed is kept (its membership is recorded again); another one of
// the team is replaced when the registry lists it as revoked, else only with `force`.
base::Result<TeamCertFetchResult> FetchTeamCertificate(const base::Context& ctx,
                                                       const TeamCertFetchOptions& o);

}  // namespace workspace
