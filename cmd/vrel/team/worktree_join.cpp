// The three ways a new sibling worktree gets its team certificate and workspace.
#include "cmd/vrel/team/worktree_join.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/strings.h"
#include "cmd/vrel/coordination/workspace_helpers.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/setup/init_flows.h"
#include "cmd/vrel/setup/onboarding_urls.h"
#include "cmd/vrel/team/membership.h"
#include "vrelconfig/user_state.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"

namespace vrelcli {

// Defined with the API-key bootstrap.
base::Result<std::string> NormalizeAPIKeyBootstrapBaseURL(std::string_view url);

namespace {

namespace fs = std::filesystem;

void cleanup(App& app, const NewWorktree& wt) {
  CleanupWorkspaceWorktree(wt.repo_root, wt.path, wt.branch, wt.branch_created, app.Err());
}

base::Error aliasMismatch(std::string_view got, std::string_view want) {
  return base::Error::New(fmt::format("new workspace connected as alias {}, expected {}",
                                      base::Quote(got), base::Quote(want)));
}

bool aliasDiffers(std::string_view connected, std::string_view expected) {
  std::string got = base::Trimmed(connected);
  return !got.empty() && !base::EqualFoldASCII(got, base::Trimmed(expected));
}

}  // namespace

base::Result<std::string> DeriveWorkspaceAddWorktreePath(std::string_view repo_root,
                                                         std::string_view alias) {
  fs::path root = fs::path(std::string(repo_root)).lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  fs::path parent = root.parent_path();
  fs::path candidate =
      (parent / (root.filename().string() + "-" + std::string(alias))).lexically_normal();
  std::string rel = candidate.lexically_relative(parent).string();
  if (rel.empty()) return base::Fail("invalid worktree path: cannot compute relative path");
  if (rel == ".." || rel.starts_with("../") || rel == ".") {
    return base::Fail("invalid worktree path: path traversal detected");
  }
  return candidate.string();
}

base::Result<ConnectOutput> AddWorktreeViaLocalTeamKey(
    App& app, const NewWorktree& wt, std::string_view team_id, std::string_view domain,
    std::string_view team_name, std::string_view service_url,
    const vrelconfig::WorktreeWorkspace& primary, std::string_view primary_dir,
    std::string_view alias, std::string_view role) {
  auto registry = ResolveWorkspaceTeamRegistryURL(primary_dir, service_url, domain);
  if (!registry) {
    cleanup(app, wt);
    return base::Fail(registry.error());
  }
  auto invite = CreateTeamInviteToken(domain, team_name, *registry, service_url, true);
  if (!invite) {
    cleanup(app, wt);
    return base::Fail(base::Errorf("create local team invite for {}: {}", team_id, invite.error()));
  }
  auto accepted = AcceptTeamInviteWithDetails(app, wt.path, invite->token, alias, "");
  if (!accepted) {
    cleanup(app, wt);
    return base::Fail(base::Errorf("accept team invite in new worktree: {}", accepted.error()));
  }
  auto rollback = [&](std::string_view step, const base::Error& cause) {
    auto revoked = RevokeAcceptedTeamCertificate(app, &*accepted);
    cleanup(app, wt);
    std::string msg = fmt::format("{}: {}", step, cause.Message());
    if (!revoked) msg += fmt::format(" (rollback revoke failed: {})", revoked.error().Message());
    return base::Fail(base::Error::Wrap(msg, cause));
  };
  app.Err().Write("Connecting new workspace...\n");
  auto connected = InitCertificateConnectWithOptions(app, wt.path, service_url, role,
                                                     base::Trimmed(primary.human_name),
                                                     base::Trimmed(primary.agent_type), "");
  if (!connected) return rollback("connect new worktree", connected.error());
  if (aliasDiffers(connected->alias, alias)) {
    return rollback("validate new worktree alias",
                    aliasMismatch(base::Trimmed(connected->alias), alias));
  }
  return *connected;
}

base::Result<ConnectOutput> AddWorktreeViaCloudBootstrap(
    App& app, const NewWorktree& wt, std::string_view service_url, std::string_view alias,
    std::string_view role, const vrelconfig::WorktreeWorkspace& primary) {
  if (base::IsBlank(primary.api_key)) {
    cleanup(app, wt);
    return base::Fail(NewCLIError(
        2,
        "no local team key and no workspace API key; run `vrel id team create` to manage teams "
        "locally, or re-initialize with an API key from the dashboard"));
  }
  auto base_url = NormalizeAPIKeyBootstrapBaseURL(service_url);
  if (!base_url) {
    cleanup(app, wt);
    return base::Fail(base_url.error());
  }
  app.Err().Write("Requesting certificate from cloud...\n");
  APIKeyBootstrapOptions o;
  o.working_dir = wt.path;
  o.service_url = *base_url;
  o.api_key = base::Trimmed(primary.api_key);
  o.alias = std::string(alias);
  o.role = std::string(role);
  o.human_name = base::Trimmed(primary.human_name);
  o.agent_type = base::Trimmed(primary.agent_type);
  o.global = false;
  auto connected = RunAPIKeyBootstrapInit(app, o);
  if (!connected) {
    cleanup(app, wt);
    return base::Fail(base::Errorf("cloud bootstrap for new worktree: {}", connected.error()));
  }
  if (aliasDiffers(connected->alias, alias)) {
    cleanup(app, wt);
    return base::Fail(aliasMismatch(base::Trimmed(connected->alias), alias));
  }
  return *connected;
}

base::Result<ConnectOutput> AddWorktreeViaPrimaryInvite(
    App& app, std::string_view primary_dir, const NewWorktree& wt, std::string_view service_url,
    std::string_view alias, std::string_view role, const vrelconfig::WorktreeWorkspace& primary) {
  auto fail = [&](base::Error err) {
    cleanup(app, wt);
    return base::Fail(std::move(err));
  };
  // The primary's invite: signed with the team key when this machine has it, else issued by the
  // service for the primary's active team.
  auto state = LoadOptionalTeamState(primary_dir);
  if (!state)
    return fail(base::Errorf("create team invite from primary workspace: {}", state.error()));
  std::string team_id = *state ? base::Trimmed((*state)->active_team) : "";
  auto parts = vrelid::ParseTeamID(team_id);
  if (!parts)
    return fail(base::Errorf("create team invite from primary workspace: {}", parts.error()));
  base::Result<CreatedInvite> invite = base::Fail("no invite");
  auto have_key = vrelconfig::TeamKeyExists(parts->domain, parts->name);
  if (have_key && *have_key) {
    auto registry = ResolveWorkspaceTeamRegistryURL(primary_dir, service_url, parts->domain);
    invite =
        CreateTeamInviteToken(parts->domain, parts->name, registry.value_or(""), service_url, true);
  } else {
    invite = CreateHostedTeamInviteToken(app, primary_dir, team_id, true);
  }
  if (!invite) {
    return fail(base::Errorf("create team invite from primary workspace: {}", invite.error()));
  }
  auto accepted = AcceptTeamInviteWithDetails(app, wt.path, invite->token, alias, "", service_url);
  if (!accepted) {
    return fail(base::Errorf("accept team invite in new worktree: {}", accepted.error()));
  }
  std::string service = base::Trimmed(accepted->telvo_url);
  if (service.empty()) service = base::Trimmed(service_url);
  if (service.empty()) service = std::string(vrelid::kDefaultHostedURL);
  if (auto r = UpsertAcceptedTeamMembershipState(wt.path, &accepted->output, &accepted->certificate,
                                                 accepted->registry_url, service, true);
      !r) {
    return fail(r.error());
  }
  app.Err().Write("Connecting new workspace...\n");
  auto connected = InitCertificateConnectWithOptions(app, wt.path, service, role,
                                                     base::Trimmed(primary.human_name),
                                                     base::Trimmed(primary.agent_type), "");
  if (!connected) return fail(base::Errorf("connect new worktree: {}", connected.error()));
  if (aliasDiffers(connected->alias, alias)) {
    return fail(aliasMismatch(base::Trimmed(connected->alias), alias));
  }
  return *connected;
}

}  // namespace vrelcli
