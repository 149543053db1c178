#include "workspace/team_join.h"

#include <fmt/format.h>

#include "base/cli_error.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/invites.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/service/onboarding.h"
#include "workspace/encryption_key_setup.h"
#include "workspace/init_connect.h"
#include "workspace/invite_redeem.h"

namespace workspace {

namespace {

InviteRedeemOptions redeemOptions(const TeamJoinOptions& o) {
  return InviteRedeemOptions{o.dir, o.token, o.alias, o.address, ""};
}

base::Error alreadyJoined(std::string_view team_id) {
  return base::UsageErrorf("team {} is already present in local team memberships",
                           base::Quote(team_id));
}

// A directory bound to a service uses its active team there: the team joined (and made active)
// is connected as `vrel init` would, so that teams.yaml and workspace.yaml name the same teams
// and the same choice. A directory not bound yet is bound to the service the invite names, as
// `vrel init` would with the certificate now here; without one it is told how. A connect that
// fails leaves the join done and says how to finish.
void connectJoinedTeam(const base::Context& ctx, const std::string& dir,
                       const AcceptedTeamInvite& accepted, Report& report) {
  std::string team_id = base::Trimmed(accepted.output.team_id);
  std::string url = base::Trimmed(accepted.telvo_url);
  auto ws = vrelconfig::LoadWorktreeWorkspaceFrom(vrelconfig::WorkspaceFile(dir));
  if (!ws) {
    if (!vrelconfig::IsNotExist(ws.error())) return;
    if (url.empty()) {
      report.Info(fmt::format(
          "Joined team {}; this directory is not bound to a service yet: run `vrel init "
          "--telvo-url <service URL>` here (or export TELVO_URL) to use the team from it",
          team_id));
      return;
    }
    ws = vrelconfig::WorktreeWorkspace{};
  }
  if (base::IsBlank(ws->telvo_url) && url.empty()) return;
  if (url.empty()) url = base::Trimmed(ws->telvo_url);
  CertificateConnectOptions connect{dir, url, "", ws->human_name, ws->agent_type, ""};
  if (auto r = InitCertificateConnectWithOptions(ctx, connect, report); !r) {
    report.Warn(fmt::format(
        "Warning: joined team {} but could not connect it in this directory: {}; run `vrel init` "
        "here to connect it",
        team_id, r.error().Message()));
  }
}

}  // namespace

base::Result<TeamAcceptInviteOutput> AcceptTeamInvite(const base::Context& ctx,
                                                      const TeamJoinOptions& o, Report& report) {
  AcceptedTeamInvite accepted = TRY(AcceptTeamInviteWithDetails(ctx, redeemOptions(o), report));
  TRY(UpsertAcceptedTeamMembershipState(o.dir, &accepted.output, &accepted.certificate,
                                        accepted.registry_url, accepted.telvo_url, true));
  TRY(EnsureLocalIdentityEncryptionKeyForDir(o.dir));
  connectJoinedTeam(ctx, o.dir, accepted, report);
  return accepted.output;
}

base::Result<TeamAcceptInviteOutput> AddTeamByInvite(const base::Context& ctx,
                                                     const TeamJoinOptions& o, Report& report) {
  vrelconfig::TeamState state = TRY(RequireTeamStateForMembership(o.dir));
  // A local token names its team: a team already joined is refused before the invite is spent
  // and before its certificate file could be touched.
  if (!vrelid::IsHostedSpawnInviteToken(o.token)) {
    if (auto decoded = vrelconfig::DecodeInviteToken(o.token)) {
      std::string team_id = vrelid::BuildTeamID(decoded->domain, decoded->team_name);
      if (state.Membership(team_id) != nullptr) return base::Fail(alreadyJoined(team_id));
    }
  }
  AcceptedTeamInvite accepted = TRY(AcceptTeamInviteWithDetails(ctx, redeemOptions(o), report));
  // A certificate already here was found, not redeemed: there is nothing of this run to undo,
  // only the membership an interrupted run did not record.
  if (accepted.output.status == "already accepted") {
    if (state.Membership(accepted.output.team_id) != nullptr) {
      return base::Fail(alreadyJoined(accepted.output.team_id));
    }
    TRY(UpsertAcceptedTeamMembershipState(o.dir, &accepted.output, &accepted.certificate,
                                          accepted.registry_url, accepted.telvo_url, false));
    TRY(EnsureLocalIdentityEncryptionKeyForDir(o.dir));
    return accepted.output;
  }
  if (state.Membership(accepted.output.team_id) != nullptr) {
    // Only the new redemption is undone; the existing certificate keeps its file.
    AcceptedTeamInvite rollback = accepted;
    rollback.output.cert_path.clear();
    return base::Fail(
        RollbackAddedTeamCertificate(ctx, o.dir, rollback, alreadyJoined(accepted.output.team_id)));
  }
  if (auto r = UpsertAcceptedTeamMembershipState(o.dir, &accepted.output, &accepted.certificate,
                                                 accepted.registry_url, accepted.telvo_url, false);
      !r) {
    return base::Fail(RollbackAddedTeamCertificate(ctx, o.dir, accepted, r.error()));
  }
  if (auto r = EnsureLocalIdentityEncryptionKeyForDir(o.dir); !r) {
    return base::Fail(RollbackAddedTeamCertificate(ctx, o.dir, accepted, r.error()));
  }
  TeamAcceptInviteOutput out = accepted.output;
  out.status = "added";
  return out;
}

}  // namespace workspace
