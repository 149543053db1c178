/*
 * Forwards invite creation, redemption, revocation and rollback to the workspace functions of the
 * same names, unpacking the App into the context, selection options and report they take. It keeps
 * no state and adds no checks, so results and errors pass through unchanged. A caller redeems an
 * invite first and hands the resulting AcceptedTeamInvite to the revoke or rollback call if a
 * later step fails.
 */
#include "cmd/vrel/team/membership.h"

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/selection.h"

namespace vrelcli {

base::Result<CreatedInvite> CreateHostedTeamInviteToken(App& app, std::string_view dir,
                                                        std::string_view team_id, bool local) {
  return workspace::CreateHostedTeamInviteToken(app.Ctx(), SelectionOptionsOf(app), dir, team_id,
                                                local);
}

base::Result<AcceptedTeamInvite> AcceptTeamInviteWithDetails(App& app, std::string_view dir,
                                                             std::string_view token,
                                                             std::string_view alias,
                                                             std::string_view address,
                                                             std::string_view hosted_service_url) {
  // The fields are filled by position, in the order dir, token, alias, address, service URL. All
  // five are strings, so a swapped pair would still compile.
  InviteRedeemOptions o{std::string(dir), std::string(token), std::string(alias),
                        std::string(address), std::string(hosted_service_url)};
  return workspace::AcceptTeamInviteWithDetails(app.Ctx(), o, app.Report());
}

base::Result<void> RevokeAcceptedTeamCertificate(App& app, const AcceptedTeamInvite* accepted) {
  return workspace::RevokeAcceptedTeamCertificate(app.Ctx(), accepted);
}

base::Error RollbackAddedTeamCertificate(App& app, std::string_view dir,
                                         const AcceptedTeamInvite& accepted, base::Error cause) {
  return workspace::RollbackAddedTeamCertificate(app.Ctx(), dir, accepted, std::move(cause));
}

}  // namespace vrelcli
