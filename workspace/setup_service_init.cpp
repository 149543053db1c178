/*
 * Connects a directory to a named service using the identity it already holds. The options are
 * trimmed and checked, the directory is resolved, a requested team is made active on disk, the
 * service URLs are resolved, and the certificate connect then produces the result. Each step
 * returns its error at once, so the later ones do not run, and a team switch already saved stays
 * in place.
 */
#include "workspace/setup_service_init.h"

#include <fmt/format.h>

#include "base/cli_error.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_state.h"
#include "workspace/onboarding_urls.h"

namespace workspace {

namespace {

base::Result<void> activateExistingTeamMembership(const std::string& dir, const std::string& team) {
  auto state = vrelconfig::LoadTeamState(dir);
  if (!state) {
    if (vrelconfig::IsNotExist(state.error())) {
      return base::Fail(
          base::UsageErrorf("current identity is missing {}; join a team first",
                            vrelconfig::WorktreeDisplayPath(vrelconfig::kTeamsFileName)));
    }
    return base::Fail(state.error());
  }
  // Activation only selects among installed memberships; it never adds one.
  if (state->Membership(team) == nullptr) {
    return base::Fail(base::UsageErrorf(
        "team certificate for {} is not installed in this workspace; run `vrel id team "
        "fetch-cert` first",
        team));
  }
  // The whole loaded state is written back with this one field changed, so the memberships are
  // kept.
  state->active_team = team;
  return vrelconfig::SaveTeamState(dir, *state);
}

}  // namespace

base::Result<ConnectOutput> RunServiceInit(const base::Context& ctx, const ServiceInitOptions& o,
                                           Report& report) {
  // Trimming comes first, so a value of only spaces is refused like a missing one.
  std::string service(base::TrimSpace(o.service));
  if (service.empty()) return base::Fail(base::UsageErrorf("--service is required"));
  std::string dir = TRY(clientsetup::WorkingDirOr(o.dir));
  std::string team(base::TrimSpace(o.team));
  if (!team.empty()) TRY(activateExistingTeamMembership(dir, team));
  ServiceURLs urls = TRY(ResolveOnboardingServiceURLs(o.selection, service));
  CertificateConnectOptions connect{dir, urls.service, std::string(base::TrimSpace(o.role)),
                                    "",  "",           ""};
  return InitCertificateConnectWithOptions(ctx, connect, report);
}

}  // namespace workspace
