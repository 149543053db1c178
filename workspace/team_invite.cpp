/*
 * Works out which team an invite is for and who issues it. Flags win over the worktree's active
 * team; the service URL is then looked up for that team, and the registry URL after it, since the
 * service is the last source for the registry. The invite is made locally when the team key is
 * here or no service is known, and by the hosted service otherwise.
 */
#include "workspace/team_invite.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/cli_error.h"
#include "base/strings.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/user_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/identity/identifiers.h"
#include "workspace/onboarding_urls.h"

namespace workspace {

namespace {

struct inviteTarget {
  std::string team;
  std::string domain;
  std::string registry_url;
  std::string service_url;
};

// The root is the directory the state was found under, which can differ from the one asked for;
// later lookups start from it.
struct stateWithRoot {
  vrelconfig::TeamState state;
  std::string root;
};

// Falls back to the team state alone when the workspace fails to load or carries no state. If that
// fails too, the workspace's error is preferred over the team state's.
base::Result<stateWithRoot> loadTeamStateForInvite(std::string_view dir) {
  auto both = vrelconfig::LoadWorkspaceAndTeamState(dir);
  if (both && both->team_state) return stateWithRoot{*both->team_state, both->root};
  auto state = vrelconfig::LoadTeamState(dir);
  if (state) return stateWithRoot{*state, std::string(dir)};
  if (!both) return base::Fail(both.error());
  return base::Fail(state.error());
}

// An empty result means no service is known, which also covers a workspace that cannot be loaded.
std::string telvoURLForTeamInvite(std::string_view root, std::string_view team_id) {
  auto both = vrelconfig::LoadWorkspaceAndTeamState(root);
  if (!both || !both->workspace) return "";
  if (const auto* m = both->workspace->Membership(team_id);
      m != nullptr && !base::IsBlank(both->workspace->telvo_url)) {
    return base::Trimmed(both->workspace->telvo_url);
  }
  // A team the workspace does not list still gets the workspace's URL, provided some membership is
  // active there.
  const auto* active = vrelconfig::ActiveMembershipFor(
      &*both->workspace, both->team_state ? &*both->team_state : nullptr);
  if (active != nullptr) return base::Trimmed(both->workspace->telvo_url);
  return "";
}

// The registry a joiner is sent to: the one this shell names, else the one the namespace was
// last initialised at (init records it, also after the registry moved), else the one this
// directory's identity names.
std::string registryURLForTeamInvite(std::string_view root, std::string_view domain,
                                     std::string_view service_url) {
  if (const char* env = std::getenv("VRELID_REGISTRY_URL"); env != nullptr && !base::IsBlank(env)) {
    return base::Trimmed(env);
  }
  // Metadata that cannot be loaded counts the same as a blank URL: the search moves on to the next
  // source.
  if (auto meta = vrelconfig::LoadControllerMeta(domain);
      meta && !base::IsBlank(meta->registry_url)) {
    return base::Trimmed(meta->registry_url);
  }
  if (auto id = vrelconfig::LoadWorktreeIdentityFromDir(root);
      id && !base::IsBlank(id->identity.registry_url)) {
    return base::Trimmed(id->identity.registry_url);
  }
  // Last resort, asking the service itself. A failed discovery is not an error and leaves the
  // registry URL empty.
  if (!base::IsBlank(service_url)) {
    if (auto urls = DiscoverOnboardingServiceURLs(service_url);
        urls && !base::IsBlank(urls->registry)) {
      return base::Trimmed(urls->registry);
    }
  }
  return "";
}

base::Result<inviteTarget> resolveTeamInviteTarget(const TeamInviteOptions& o) {
  inviteTarget t;
  t.team = base::ToLowerASCII(base::TrimSpace(o.team));
  t.domain = vrelconfig::NormalizeDomain(o.ns);
  std::string root = base::Trimmed(o.dir);
  // With both flags given the team state is not read here, so the command works without an active
  // team and the root stays the given directory.
  if (t.team.empty() || t.domain.empty()) {
    auto loaded = loadTeamStateForInvite(o.dir);
    if (!loaded) {
      std::string missing = !t.team.empty()     ? "--namespace"
                            : !t.domain.empty() ? "--team"
                                                : "--team and --namespace";
      return base::Fail(base::UsageErrorf(
          "{} required when no active team can be inferred from this workspace: {}", missing,
          loaded.error()));
    }
    std::string active = base::Trimmed(loaded->state.active_team);
    auto parts = vrelid::ParseTeamID(active);
    if (!parts) {
      return base::Fail(
          base::Errorf("invalid active team {}: {}", base::Quote(active), parts.error()));
    }
    // Only the missing half is filled in: --team ops with the active team "dev:acme.com" gives ops
    // in acme.com.
    if (t.team.empty()) t.team = parts->name;
    if (t.domain.empty()) t.domain = parts->domain;
    root = loaded->root;
  }
  if (t.team.empty()) return base::Fail(base::UsageErrorf("--team is required"));
  if (t.domain.empty()) return base::Fail(base::UsageErrorf("--namespace is required"));
  t.service_url = telvoURLForTeamInvite(root, vrelid::BuildTeamID(t.domain, t.team));
  t.registry_url = registryURLForTeamInvite(root, t.domain, t.service_url);
  return t;
}

}  // namespace

base::Result<CreatedInvite> CreateTeamInvite(const base::Context& ctx,
                                             const clientsetup::SelectionOptions& selection,
                                             const TeamInviteOptions& o) {
  // This is the only use of the local flag: giving neither flag has the same effect as --local,
  // since just the negated global flag is passed on.
  if (o.global && o.local) {
    return base::Fail(base::UsageErrorf("--global and --local cannot be used together"));
  }
  inviteTarget t = TRY(resolveTeamInviteTarget(o));
  // An error while looking for the key ends the command instead of counting as "no key", which
  // could send the invite to the hosted service by mistake.
  bool have_key = TRY(vrelconfig::TeamKeyExists(t.domain, t.team));
  // A key on this machine wins even when the team has a service. Without a key and without a
  // service URL, the local path is still taken and its result returned.
  if (!have_key && !base::IsBlank(t.service_url)) {
    return CreateHostedTeamInviteToken(ctx, selection, o.dir, vrelid::BuildTeamID(t.domain, t.team),
                                       !o.global);
  }
  return CreateTeamInviteToken(t.domain, t.team, t.registry_url, t.service_url, !o.global);
}

}  // namespace workspace
