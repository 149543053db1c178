// The three ways a new sibling worktree gets its team certificate and workspace.
#include "workspace/worktree_join.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/cli_error.h"
#include "base/strings.h"
#include "vrelconfig/user_state.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "workspace/apikey_bootstrap.h"
#include "workspace/invite_redeem.h"
#include "workspace/membership.h"
#include "workspace/onboarding_urls.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;

// The callback is optional, and calling an empty std::function would throw, so without one the
// worktree simply stays.
void cleanup(const WorktreeJoinOptions& o) {
  if (o.cleanup) o.cleanup(o.worktree);
}

base::Error aliasMismatch(std::string_view got, std::string_view want) {
  return base::Error::New(fmt::format("new workspace connected as alias {}, expected {}",
                                      base::Quote(got), base::Quote(want)));
}

// What a failure after the registry certified the new worktree's key says: the worktree (and
// the key in it) was kept.
std::string keptForRerun(const NewWorktree& wt) {
  return fmt::format(
      "the worktree {} was kept with its certified key: rerun the same command to finish it",
      wt.path);
}

// A blank connected alias counts as a match, because there is nothing to compare. Surrounding
// spaces and ASCII case are ignored, so "Alice " agrees with "alice".
bool aliasDiffers(std::string_view connected, std::string_view expected) {
  std::string got = base::Trimmed(connected);
  return !got.empty() && !base::EqualFoldASCII(got, base::Trimmed(expected));
}

}  // namespace

// Works on the path text alone and never touches the disk, so symlinks are not resolved and an
// existing directory at the result is not noticed. The result is absolute only if repo_root is.
base::Result<std::string> DeriveWorkspaceAddWorktreePath(std::string_view repo_root,
                                                         std::string_view alias) {
  fs::path root = fs::path(std::string(repo_root)).lexically_normal();
  // A trailing slash survives normalization and leaves an empty filename. Without this step
  // "/src/app/" would have "/src/app" as its parent, and the worktree would land inside the
  // repository.
  if (!root.has_filename()) root = root.parent_path();
  fs::path parent = root.parent_path();
  // The alias is joined on before normalizing, so that any ".." within it is resolved here and
  // shows in the relative path tested below.
  fs::path candidate =
      (parent / (root.filename().string() + "-" + std::string(alias))).lexically_normal();
  std::string rel = candidate.lexically_relative(parent).string();
  if (rel.empty()) return base::Fail("invalid worktree path: cannot compute relative path");
  // The slash in "../" matters: a sibling whose name merely begins with two dots, such as
  // "..app-alice", is still accepted. "." means the parent itself, which "/src/app" with the alias
  // "x/.." would give.
  if (rel == ".." || rel.starts_with("../") || rel == ".") {
    return base::Fail("invalid worktree path: path traversal detected");
  }
  return candidate.string();
}

// Creates an invite and redeems it in the same call, so the new worktree joins as an invited
// member would. Up to the acceptance a failure just cleans up; after it, failures go through
// `rollback`, which has to deal with the certificate first.
base::Result<ConnectOutput> AddWorktreeViaLocalTeamKey(const base::Context& ctx,
                                                       const WorktreeJoinOptions& o,
                                                       std::string_view team_id,
                                                       std::string_view domain,
                                                       std::string_view team_name, Report& report) {
  const NewWorktree& wt = o.worktree;
  const std::string& service_url = o.service_url;
  const std::string& alias = o.alias;
  auto registry = ResolveWorkspaceTeamRegistryURL(o.primary_dir, service_url, domain);
  if (!registry) {
    cleanup(o);
    return base::Fail(registry.error());
  }
  auto invite = CreateTeamInviteToken(domain, team_name, *registry, service_url, true);
  if (!invite) {
    cleanup(o);
    return base::Fail(base::Errorf("create local team invite for {}: {}", team_id, invite.error()));
  }
  auto accepted = AcceptTeamInviteWithDetails(ctx, {wt.path, invite->token, alias, "", ""}, report);
  if (!accepted) {
    cleanup(o);
    return base::Fail(base::Errorf("accept team invite in new worktree: {}", accepted.error()));
  }
  // The worktree and its key go only once the registry no longer certifies the key; otherwise
  // they stay for a rerun to finish.
  auto rollback = [&](std::string_view step, const base::Error& cause) {
    // Revoking comes before cleanup because the worktree holds the certified key: deleting it
    // while the revoke fails would leave a valid certificate whose key is gone. The returned error
    // wraps the original cause in either case, and a failed revoke is only added to the message.
    auto revoked = RevokeAcceptedTeamCertificate(ctx, &*accepted);
    std::string msg = fmt::format("{}: {}", step, cause.Message());
    if (revoked) {
      cleanup(o);
    } else {
      msg += fmt::format(" (rollback revoke failed: {}; {})", revoked.error().Message(),
                         keptForRerun(wt));
    }
    return base::Fail(base::Error::Wrap(msg, cause));
  };
  report.Info("Connecting new workspace...");
  CertificateConnectOptions connect{wt.path,
                                    service_url,
                                    o.role,
                                    base::Trimmed(o.primary.human_name),
                                    base::Trimmed(o.primary.agent_type),
                                    ""};
  auto connected = InitCertificateConnectWithOptions(ctx, connect, report);
  if (!connected) return rollback("connect new worktree", connected.error());
  // Connecting succeeded here, yet a workspace under another alias is not the one asked for, so
  // its certificate is revoked as well.
  if (aliasDiffers(connected->alias, alias)) {
    return rollback("validate new worktree alias",
                    aliasMismatch(base::Trimmed(connected->alias), alias));
  }
  return *connected;
}

// Needs no team key on this machine: the primary workspace's API key pays for the certificate
// request, and one bootstrap call both certifies and connects the worktree. The key and URL are
// checked first, so these failures cost no request.
base::Result<ConnectOutput> AddWorktreeViaCloudBootstrap(const base::Context& ctx,
                                                         const WorktreeJoinOptions& o,
                                                         Report& report) {
  const NewWorktree& wt = o.worktree;
  const vrelconfig::WorktreeWorkspace& primary = o.primary;
  const std::string& alias = o.alias;
  if (base::IsBlank(primary.api_key)) {
    cleanup(o);
    return base::Fail(base::NewCLIError(
        2,
        "no local team key and no workspace API key; run `vrel id team create` to manage teams "
        "locally, or re-initialize with an API key from the dashboard"));
  }
  auto base_url = NormalizeAPIKeyBootstrapBaseURL(o.service_url);
  if (!base_url) {
    cleanup(o);
    return base::Fail(base_url.error());
  }
  report.Info("Requesting certificate from cloud...");
  APIKeyBootstrapOptions b;
  b.working_dir = wt.path;
  b.service_url = *base_url;
  b.api_key = base::Trimmed(primary.api_key);
  b.alias = alias;
  b.role = o.role;
  b.human_name = base::Trimmed(primary.human_name);
  b.agent_type = base::Trimmed(primary.agent_type);
  b.global = false;
  auto connected = RunAPIKeyBootstrapInit(ctx, b, report);
  if (!connected) {
    cleanup(o);
    return base::Fail(base::Errorf("cloud bootstrap for new worktree: {}", connected.error()));
  }
  // The bootstrap has succeeded by now, so the worktree holds a certified key. Unlike the local
  // key path, nothing is revoked here; the worktree is kept and the error says so.
  if (aliasDiffers(connected->alias, alias)) {
    base::Error err = aliasMismatch(base::Trimmed(connected->alias), alias);
    return base::Fail(
        base::Error::Wrap(fmt::format("{} ({})", err.Message(), keptForRerun(wt)), err));
  }
  return *connected;
}

base::Result<ConnectOutput> AddWorktreeViaPrimaryInvite(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection,
    const WorktreeJoinOptions& o, Report& report) {
  const NewWorktree& wt = o.worktree;
  const std::string& primary_dir = o.primary_dir;
  const std::string& service_url = o.service_url;
  const std::string& alias = o.alias;
  // For failures up to and including the acceptance of the invite; later ones must use `kept`,
  // which does not clean up.
  auto fail = [&](base::Error err) {
    cleanup(o);
    return base::Fail(std::move(err));
  };
  // The primary's invite: signed with the team key when this machine has it, else issued by the
  // service for the primary's active team.
  auto state = LoadOptionalTeamState(primary_dir);
  if (!state)
    return fail(base::Errorf("create team invite from primary workspace: {}", state.error()));
  // With no saved team state the id is blank, and ParseTeamID decides what becomes of it.
  std::string team_id = *state ? base::Trimmed((*state)->active_team) : "";
  auto parts = vrelid::ParseTeamID(team_id);
  if (!parts)
    return fail(base::Errorf("create team invite from primary workspace: {}", parts.error()));
  // A placeholder, as a Result must hold something; both branches below overwrite it.
  base::Result<CreatedInvite> invite = base::Fail("no invite");
  auto have_key = vrelconfig::TeamKeyExists(parts->domain, parts->name);
  // A failed key lookup is treated like a missing key and leads to the hosted invite, so it does
  // not end the join.
  if (have_key && *have_key) {
    // An unresolved registry is not fatal here, unlike in AddWorktreeViaLocalTeamKey: a blank URL
    // is passed on and CreateTeamInviteToken settles the outcome.
    auto registry = ResolveWorkspaceTeamRegistryURL(primary_dir, service_url, parts->domain);
    invite =
        CreateTeamInviteToken(parts->domain, parts->name, registry.value_or(""), service_url, true);
  } else {
    invite = CreateHostedTeamInviteToken(ctx, selection, primary_dir, team_id, true);
  }
  if (!invite) {
    return fail(base::Errorf("create team invite from primary workspace: {}", invite.error()));
  }
  auto accepted =
      AcceptTeamInviteWithDetails(ctx, {wt.path, invite->token, alias, "", service_url}, report);
  if (!accepted) {
    return fail(base::Errorf("accept team invite in new worktree: {}", accepted.error()));
  }
  // From here the registry certifies the worktree's key, which no failure may delete.
  auto kept = [&](base::Error err) {
    return base::Fail(
        base::Error::Wrap(fmt::format("{} ({})", err.Message(), keptForRerun(wt)), err));
  };
  // The service named by the accepted invite wins over the caller's, and the hosted default comes
  // last. Each value is trimmed before the test, so one made of spaces falls through to the next.
  // The same result is used for the membership state and the connection, which keeps the two in
  // agreement.
  std::string service = base::Trimmed(accepted->telvo_url);
  if (service.empty()) service = base::Trimmed(service_url);
  if (service.empty()) service = std::string(vrelid::kDefaultHostedURL);
  // The membership is written to the new worktree before connecting, and a failed write ends the
  // join, so no connection is attempted without it.
  if (auto r = UpsertAcceptedTeamMembershipState(wt.path, &accepted->output, &accepted->certificate,
                                                 accepted->registry_url, service, true);
      !r) {
    return kept(r.error());
  }
  report.Info("Connecting new workspace...");
  CertificateConnectOptions connect{wt.path,
                                    service,
                                    o.role,
                                    base::Trimmed(o.primary.human_name),
                                    base::Trimmed(o.primary.agent_type),
                                    ""};
  auto connected = InitCertificateConnectWithOptions(ctx, connect, report);
  // The prefix goes on first and `kept` adds the rerun hint after it, giving "connect new
  // worktree: <cause> (the worktree <path> was kept ...)".
  if (!connected) return kept(base::Errorf("connect new worktree: {}", connected.error()));
  if (aliasDiffers(connected->alias, alias)) {
    return kept(aliasMismatch(base::Trimmed(connected->alias), alias));
  }
  return *connected;
}

}  // namespace workspace
