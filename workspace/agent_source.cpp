// Team sources and agent initialisation of agents layouts.
#include "workspace/agent_source.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/cli_error.h"
#include "base/files.h"
#include "base/strings.h"
#include "clientsetup/client.h"
#include "clientsetup/selection.h"
#include "telvo/client.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/invites.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/user_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/service/onboarding.h"
#include "workspace/agent_add.h"
#include "workspace/agent_add_global.h"
#include "workspace/agent_naming.h"
#include "workspace/apikey_bootstrap.h"
#include "workspace/coord_workspace_helpers.h"
#include "workspace/init_connect.h"
#include "workspace/invite_redeem.h"
#include "workspace/membership.h"
#include "workspace/onboarding_state.h"
#include "workspace/onboarding_urls.h"
#include "workspace/team_admin.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;

// An unset variable and a blank one both come back as "", so callers need to test for emptiness
// alone.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : base::Trimmed(v);
}

base::Error oneSource() {
  return base::UsageErrorf(
      "set only one team source: TELVO_API_KEY, --invite-token, --username, or "
      "--namespace/--team");
}

// Passes when both halves are blank as well as when both are set; just one of the two is a usage
// error naming the other. Callers that need a pair must therefore test for blankness themselves.
base::Result<void> checkBYOTPair(const AgentsOptions& f) {
  bool ns = !base::IsBlank(f.ns), team = !base::IsBlank(f.team);
  if (ns && !team) return base::Fail(base::UsageErrorf("--team is required with --namespace"));
  if (team && !ns) return base::Fail(base::UsageErrorf("--namespace is required with --team"));
  return {};
}

// Counts the explicitly named team sources. --namespace and --team are halves of one source and
// add 1 together, so "--namespace a --team b" gives 1, while an API key plus --username gives 2
// and is refused by both resolvers. The current workspace is not counted, because it is a fallback
// and may coexist with a flag.
int signals(const AgentsOptions& f) {
  return int(!env("TELVO_API_KEY").empty()) + int(!base::IsBlank(f.invite_token)) +
         int(!base::IsBlank(f.ns) || !base::IsBlank(f.team)) + int(!base::IsBlank(f.username));
}

// A current directory or selection that cannot be resolved reads as having no team, so the
// resolvers go on to their next choice instead of reporting that error.
bool currentWorkspaceHasTeam(const AgentsOptions& f) {
  auto cwd = vrelconfig::CurrentDir();
  if (!cwd) return false;
  auto sel = clientsetup::ResolveSelectionForDir(f.selection, *cwd);
  return sel && !base::IsBlank(sel->team_id);
}

// An explicit alias is used as written apart from trimming; the slug is made just for a plan that
// has a name and no alias.
std::string planAlias(const TeamBootstrapAgentPlan& p) {
  std::string a = base::Trimmed(p.alias);
  return a.empty() ? SanitizeSlug(p.name) : a;
}

// An invite paired with the service its team uses, so that the joining agent connects where the
// inviting side does.
struct InviteWithURL {
  std::string token;
  std::string service_url;
};

// Makes an invite to the team that the workspace at dir belongs to. The way it is made depends on
// whether the team's key is held on this machine: with the key the token is created locally,
// otherwise the workspace's own selection is used to request a hosted one. A workspace without a
// team is an error, since there is nothing to invite to.
base::Result<InviteWithURL> inviteFromWorkspace(const base::Context& ctx, const AgentsOptions& f,
                                                std::string_view dir) {
  auto sel = TRY(clientsetup::ResolveSelectionForDir(f.selection, dir));
  std::string team_id = base::Trimmed(sel.team_id);
  if (team_id.empty()) return base::Fail(fmt::format("workspace {} has no active team", dir));
  auto parts = TRY(vrelid::ParseTeamID(team_id));
  // May still be blank after both fields; acceptAndConnect then falls back to the redemption's
  // answer or the flags.
  std::string service = base::Trimmed(sel.telvo_url);
  if (service.empty()) service = base::Trimmed(sel.base_url);
  workspace::CreatedInvite invite;
  if (TRY(vrelconfig::TeamKeyExists(parts.domain, parts.name))) {
    std::string registry = TRY(ResolveWorkspaceTeamRegistryURL(dir, service, parts.domain));
    invite =
        TRY(workspace::CreateTeamInviteToken(parts.domain, parts.name, registry, service, true));
  } else {
    invite = TRY(CreateHostedTeamInviteToken(ctx, f.selection, dir, team_id, true));
  }
  return InviteWithURL{invite.token, service};
}

// Changes the client it is given: --registry becomes its fallback registry. The returned URL is
// read from the client after that change, so the caller and the client agree on the registry in
// use.
base::Result<std::string> configuredRegistry(const AgentsOptions& f,
                                             vrelid::RegistryClient& client) {
  std::string reg = base::Trimmed(f.registry);
  if (!reg.empty()) {
    if (auto r = client.SetFallbackRegistryURL(reg); !r) {
      return base::Fail(base::Errorf("invalid --registry: {}", r.error()));
    }
  }
  return base::Trimmed(client.defaultRegistryURL());
}

// Holds the normalized spellings, so that a team ID or invite built from them names the same team
// that was registered.
struct byotTeam {
  std::string domain, team, registry, service;
};

// The namespace and team of --namespace/--team registered at the registry, with the local
// controller key.
base::Result<byotTeam> ensureBYOTTeam(const base::Context& parent, const AgentsOptions& f) {
  // Names, service URL and controller key are settled before a registry client is made, so a bad
  // flag or a missing key fails with nothing registered.
  std::string domain = vrelconfig::NormalizeDomain(f.ns);
  std::string team = base::ToLowerASCII(base::Trimmed(f.team));
  if (domain.empty()) {
    return base::Fail(base::UsageErrorf("--namespace is required for one-step agents bootstrap"));
  }
  if (team.empty())
    return base::Fail(base::UsageErrorf("--team is required for one-step agents bootstrap"));
  std::string service = AgentsServiceURL(f);
  auto normalized = NormalizeTelvoBaseURL(service);
  if (!normalized) return base::Fail(base::Errorf("invalid --telvo-url: {}", normalized.error()));
  service = *normalized;
  // Registering the namespace and the team both take this key, so without it the run stops here
  // and names the command that prepares one.
  auto key = vrelconfig::LoadControllerKey(domain);
  if (!key) {
    return base::Fail(
        base::Errorf("no local namespace controller key for {}: {}\n\nRun `vrel id namespace "
                     "prepare-controller --domain {}` first.",
                     domain, key.error(), domain));
  }
  auto client = TRY(clientsetup::NewConfiguredRegistryClient());
  std::string registry = TRY(configuredRegistry(f, client));
  // One timeout covers both registrations below, so a slow namespace step leaves less time for the
  // team step.
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  if (auto r = EnsureStandaloneNamespace(ctx, client, registry, domain, *key); !r) {
    return base::Fail(base::Errorf("ensure namespace {}: {}", domain, r.error()));
  }
  // Runs after the namespace is ensured, because the team is registered under that domain.
  TRY(workspace::EnsureLocalTeamRegistered(ctx, &client, registry, domain, team,
                                           base::Trimmed(f.team_display_name), *key));
  return byotTeam{domain, team, registry, service};
}

// The team has to be registered before an invite to it is created; the invite then carries the
// same registry and service that the registration used.
base::Result<InviteWithURL> byotInvite(const base::Context& ctx, const AgentsOptions& f) {
  auto t = TRY(ensureBYOTTeam(ctx, f));
  auto invite = TRY(CreateTeamInviteToken(t.domain, t.team, t.registry, t.service, true));
  return InviteWithURL{invite.token, t.service};
}

// A plan with a global address joins with its own claimed address, not through a local invite.
bool globalPlan(const TeamBootstrapAgentPlan& p) {
  // Both conditions are needed: a global scope with a blank address counts as not global here, and
  // the agent joins through an invite like a local one.
  return base::Trimmed(p.identity_scope) == "global" && !base::IsBlank(p.global_address);
}

// Joins one agent in three steps: redeem the token, store the resulting membership in dir, then
// connect with the certificate. Later steps use what the earlier ones produced, so the order is
// fixed. A run stopped after redemption can leave a certificate without a connected workspace,
// which assessAgentWorkspace reports as kCertified and joinOrFinish completes without redeeming
// again.
base::Result<void> acceptAndConnect(const base::Context& ctx, const AgentsOptions& f,
                                    Report& report, std::string_view dir, std::string_view token,
                                    std::string_view invite_service, std::string_view alias,
                                    std::string_view role, std::string_view address) {
  // The redemption gets the invite's service or the plain flag, and may get a blank URL; the
  // environment and the built-in default are consulted further down, for the connection.
  std::string url = base::Trimmed(invite_service);
  if (url.empty()) url = base::Trimmed(f.telvo_url);
  InviteRedeemOptions redeem{std::string(dir), std::string(token), std::string(alias),
                             std::string(address), url};
  auto accepted = TRY(AcceptTeamInviteWithDetails(ctx, redeem, report));
  std::string service;
  // The first non-blank candidate wins: the service the redemption reported, then the invite's,
  // then the one from flags, environment or default. With the first two blank, AgentsServiceURL
  // decides.
  for (std::string c : {accepted.telvo_url, std::string(invite_service), AgentsServiceURL(f)}) {
    if (!base::IsBlank(c)) {
      service = base::Trimmed(c);
      break;
    }
  }
  // Stored with the same service that the connection below uses, so the recorded membership and
  // the connected workspace do not point at different places.
  TRY(UpsertAcceptedTeamMembershipState(dir, &accepted.output, &accepted.certificate,
                                        accepted.registry_url, service, true));
  CertificateConnectOptions connect{std::string(dir), service, base::Trimmed(role), "", "", ""};
  TRY(InitCertificateConnectWithOptions(ctx, connect, report));
  return {};
}

}  // namespace

// The flag wins over TELVO_URL, which wins over the hosted default. The value is not normalized
// here; callers that need a normalized URL do that and report the error against --telvo-url.
std::string AgentsServiceURL(const AgentsOptions& f) {
  std::string url = base::Trimmed(f.telvo_url);
  if (url.empty()) url = env("TELVO_URL");
  if (url.empty()) url = std::string(vrelid::kDefaultHostedURL);
  return url;
}

// Turns flags and environment into one source kind, which InitTeamBootstrapPrimaryAgent later
// dispatches on. The value field is filled for "invite" alone; the other kinds read what they need
// from the options again.
base::Result<TeamSource> ResolveTeamBootstrapSource(const AgentsOptions& f) {
  // With more than one explicit source refused here, the order of the tests below does not
  // silently prefer one flag over another.
  if (signals(f) > 1) return base::Fail(oneSource());
  if (!env("TELVO_API_KEY").empty()) return TeamSource{"api-key", ""};
  if (!base::IsBlank(f.invite_token)) return TeamSource{"invite", base::Trimmed(f.invite_token)};
  // Either half enters this branch, so a lone --team is reported as incomplete instead of falling
  // through to the current workspace.
  if (!base::IsBlank(f.ns) || !base::IsBlank(f.team)) {
    TRY(checkBYOTPair(f));
    return TeamSource{"byot", ""};
  }
  if (!base::IsBlank(f.username)) return TeamSource{"hosted-new", ""};
  // Tested before interactive, so an interactive run inside a workspace with a team forwards that
  // team and does not start a new hosted one.
  if (currentWorkspaceHasTeam(f)) return TeamSource{"current-workspace", ""};
  if (f.interactive) return TeamSource{"hosted-new", ""};
  return base::Fail(base::UsageErrorf(
      "non-interactive agents bootstrap requires a team source: TELVO_API_KEY, --invite-token, "
      "--username, --namespace/--team, or run from an initialized vrel workspace to forward its "
      "current team"));
}

// Follows the same order as ResolveTeamBootstrapSource with two differences: --username is refused
// with advice, and an interactive run gets no hosted fallback. It therefore does not return
// "hosted-new", and provisioning cannot create a hosted team.
base::Result<TeamSource> ResolveAgentsProvisionSource(const AgentsOptions& f) {
  if (signals(f) > 1) return base::Fail(oneSource());
  if (!env("TELVO_API_KEY").empty()) return TeamSource{"api-key", ""};
  if (!base::IsBlank(f.invite_token)) return TeamSource{"invite", base::Trimmed(f.invite_token)};
  if (!base::IsBlank(f.ns) || !base::IsBlank(f.team)) {
    TRY(checkBYOTPair(f));
    return TeamSource{"byot", ""};
  }
  if (!base::IsBlank(f.username)) {
    return base::Fail(base::UsageErrorf(
        "vrel agents provision does not create a hosted team from --username; use `vrel agents "
        "bootstrap --username <name>` for first-time hosted setup, or ask an existing team "
        "member for an invite and run `vrel agents provision --invite-token <token> "
        "--identity-prefix <you>`"));
  }
  if (currentWorkspaceHasTeam(f)) return TeamSource{"current-workspace", ""};
  return base::Fail(base::UsageErrorf(
      "vrel agents provision requires a team source before it can mutate files: set "
      "TELVO_API_KEY, --invite-token, --username, --namespace/--team, or run from an initialized "
      "vrel workspace to forward its current team"));
}

// True as soon as one source is named, even half of the --namespace/--team pair; completeness and
// conflicts are left to ResolveAgentsProvisionSource.
bool HasAgentsProvisionExplicitSource(const AgentsOptions& f) {
  return !env("TELVO_API_KEY").empty() || !base::IsBlank(f.invite_token) || !base::IsBlank(f.ns) ||
         !base::IsBlank(f.team) || !base::IsBlank(f.username);
}

// An empty string on success means the flags state no expectation. An invite or API key does not
// contribute one; the ID comes from --namespace and --team alone.
base::Result<std::string> ExpectedAgentsProvisionTeamID(const AgentsOptions& f) {
  if (base::IsBlank(f.ns) && base::IsBlank(f.team)) return std::string();
  TRY(checkBYOTPair(f));
  std::string ns = TRY(NormalizeAgentsNamespace(f.ns));
  std::string team = TRY(NormalizeAgentsNamingField("team", f.team));
  return vrelid::BuildTeamID(ns, team);
}

// The flag goes straight to validation, so a malformed one is reported. Environment values are
// turned into a slug first, because a login name need not fit the naming rules.
base::Result<std::string> ResolveAgentsIdentityPrefix(const AgentsOptions& f) {
  std::string prefix = base::Trimmed(f.identity_prefix);
  if (prefix.empty()) {
    for (const char* name : {"TELVO_IDENTITY_PREFIX", "TELVO_HUMAN", "USER"}) {
      std::string v = env(name);
      // The first variable with a value ends the search: with TELVO_HUMAN and USER both set, and
      // TELVO_IDENTITY_PREFIX unset, USER is not looked at.
      if (!v.empty()) {
        prefix = SanitizeSlug(v);
        break;
      }
    }
  }
  // Having no prefix is not an error here; the caller receives "" and decides whether it needs
  // one.
  if (prefix.empty()) return std::string();
  return NormalizeAgentsNamingField("identity-prefix", prefix);
}

namespace {

using takenNames = std::pair<std::set<std::string>, std::set<std::string>>;

// A local invite token names its team and registry.
std::optional<vrelconfig::TeamInviteToken> localInviteToken(const AgentsOptions& f) {
  // A hosted invite and a token that does not decode both give nullopt, meaning that the team
  // cannot be read from the token. Neither is reported as an error at this point.
  std::string token = base::Trimmed(f.invite_token);
  if (token.empty() || vrelid::IsHostedSpawnInviteToken(token)) return std::nullopt;
  auto decoded = vrelconfig::DecodeInviteToken(token);
  if (!decoded) return std::nullopt;
  return *decoded;
}

// Collects the names already taken in a team from its certificates: first holds aliases, second
// holds the name parts of member addresses. Both are lower-cased, so comparisons must use
// lower-case names too.
base::Result<takenNames> registryTeamNames(const base::Context& parent, std::string_view registry,
                                           std::string_view domain, std::string_view team) {
  auto client = TRY(clientsetup::NewConfiguredRegistryClient());
  std::string reg = base::Trimmed(registry);
  if (!reg.empty()) TRY(client.SetFallbackRegistryURL(reg));
  // A short limit, as this is a check made ahead of the real work.
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(10));
  auto certs = client.ListCertificates(ctx, reg, domain, team, true);
  takenNames out;
  if (!certs) {
    const auto* re = certs.error().As<vrelid::RegistryError>();
    // A team the registry does not know has no members yet, so 404 yields empty sets. Other
    // failures are returned, since treating them as "nothing taken" would hide a clash.
    if (re != nullptr && re->status_code == 404) return out;
    return base::Fail(
        base::Errorf("list existing team certificates for preflight: {}", certs.error()));
  }
  for (const auto& c : *certs) {
    std::string alias = base::ToLowerASCII(base::Trimmed(c.alias));
    if (!alias.empty()) out.first.insert(alias);
    std::string addr = base::Trimmed(c.member_address);
    // The part after the first slash is the name: "ns/Dana" has its slash at index 2, so substr(3)
    // gives "Dana", stored as "dana". An address without a slash adds nothing.
    size_t slash = addr.find('/');
    if (slash != std::string::npos) {
      std::string name = base::ToLowerASCII(base::Trimmed(addr.substr(slash + 1)));
      if (!name.empty()) out.second.insert(name);
    }
  }
  return out;
}

// The aliases of the team a workspace belongs to: those its service lists, and those its
// registry has certified (a member that joined but never connected holds its alias there
// without the service knowing it). The registry is asked as well as it can be: when it cannot
// answer, its refusal of a taken alias later names the alias.
base::Result<takenNames> workspaceTeamNames(const base::Context& ctx, const AgentsOptions& f,
                                            std::string_view dir) {
  // A failure to resolve the workspace or to list its service's aliases is returned to the caller,
  // whereas a failed registry lookup is dropped and the service's list stands alone.
  auto cs = TRY(clientsetup::ResolveClientSelectionForDir(ctx, f.selection, dir));
  takenNames out;
  out.first = TRY(FetchWorkspaceTeamAliases(ctx, cs.client, cs.selection.workspace_id));
  if (auto parts = vrelid::ParseTeamID(base::Trimmed(cs.selection.team_id))) {
    // The workspace's own registry comes before --registry, since the flag may concern a different
    // team. If both are blank, registryTeamNames sets no fallback on its client.
    std::string registry = base::Trimmed(cs.selection.registry_url);
    if (registry.empty()) registry = base::Trimmed(f.registry);
    if (auto certified = registryTeamNames(ctx, registry, parts->domain, parts->name)) {
      out.first.insert(certified->first.begin(), certified->first.end());
      out.second.insert(certified->second.begin(), certified->second.end());
    }
  }
  return out;
}

// The same test as currentWorkspaceHasTeam, for a directory the caller names.
bool hasTeam(const AgentsOptions& f, std::string_view dir) {
  auto sel = clientsetup::ResolveSelectionForDir(f.selection, dir);
  return sel && !base::IsBlank(sel->team_id);
}

}  // namespace

base::Result<std::pair<std::set<std::string>, std::set<std::string>>>
ExistingBYOTNamesForAgentsProvision(const base::Context& ctx, const AgentsOptions& f) {
  // Normalizes the pair just as ExpectedAgentsProvisionTeamID does, so the names are looked up for
  // the very team whose ID is expected.
  std::string ns = TRY(NormalizeAgentsNamespace(f.ns));
  std::string team = TRY(NormalizeAgentsNamingField("team", f.team));
  return registryTeamNames(ctx, f.registry, ns, team);
}

// Tells whether the taken names can be looked up before an agent joins. An API key or --username
// gives false, because the options do not say which team it will lead to; an invite counts when
// its token can be decoded locally. ExistingTeamNamesForAgents relies on this order of cases.
bool AgentsTeamKnownBeforeJoin(const AgentsOptions& f) {
  if (!env("TELVO_API_KEY").empty()) return false;
  if (!base::IsBlank(f.ns) && !base::IsBlank(f.team)) return true;
  if (!base::IsBlank(f.invite_token)) return localInviteToken(f).has_value();
  if (!base::IsBlank(f.username)) return false;
  return currentWorkspaceHasTeam(f);
}

// Empty sets can mean that the team is not known yet as well as that no name is taken, so a caller
// must not read them as proof that an alias is free.
base::Result<takenNames> ExistingTeamNamesForAgents(const base::Context& ctx,
                                                    const AgentsOptions& f,
                                                    std::string_view workspace_dir) {
  // A workspace that already has a team, such as one joined by an earlier run, is asked first; the
  // source flags are consulted when there is none.
  if (!base::IsBlank(workspace_dir) && hasTeam(f, workspace_dir)) {
    return workspaceTeamNames(ctx, f, workspace_dir);
  }
  if (!AgentsTeamKnownBeforeJoin(f)) return takenNames{};
  if (!base::IsBlank(f.ns) && !base::IsBlank(f.team)) {
    return ExistingBYOTNamesForAgentsProvision(ctx, f);
  }
  // The token's registry is preferred to the flag because it belongs to the team being invited to.
  if (auto token = localInviteToken(f)) {
    std::string registry = base::Trimmed(token->registry_url);
    if (registry.empty()) registry = base::Trimmed(f.registry);
    return registryTeamNames(ctx, registry, vrelconfig::NormalizeDomain(token->domain),
                             base::ToLowerASCII(base::Trimmed(token->team_name)));
  }
  // What remains after the pair and the invite is the current workspace, whose team
  // AgentsTeamKnownBeforeJoin has just confirmed.
  std::string cwd = TRY(vrelconfig::CurrentDir());
  return workspaceTeamNames(ctx, f, cwd);
}

// Joins the first agent of a layout in the way its source kind demands. It does not resume an
// interrupted join; initPrimaryAgent takes the resumable cases and passes the others here.
base::Result<void> InitTeamBootstrapPrimaryAgent(const base::Context& ctx, const AgentsOptions& f,
                                                 Report& report, const TeamSource& source,
                                                 const TeamBootstrapAgentPlan& plan) {
  std::string alias = planAlias(plan);
  std::string dir = TeamBootstrapAgentWorkspaceDir(plan);
  // Checked before the source is used, so a directory that is not acceptable costs no invite and
  // registers no team.
  TRY(EnsureConnectTargetClean(dir));
  // Must come before the general byot case, which would send a plan with its own address through
  // an invite. The team is still ensured first, as the address joins an existing team.
  if (source.kind == "byot" && globalPlan(plan)) {
    auto t = TRY(ensureBYOTTeam(ctx, f));
    return JoinAgentsGlobalIdentity(ctx, f, report, plan, vrelid::BuildTeamID(t.domain, t.team));
  }
  if (source.kind == "byot") {
    auto invite = TRY(byotInvite(ctx, f));
    return acceptAndConnect(ctx, f, report, dir, invite.token, invite.service_url, alias,
                            plan.role_name, plan.global_address);
  }
  if (source.kind == "invite") {
    // No service is known beside the token, hence the blank argument: redemption gets --telvo-url,
    // and the connection prefers whatever service the redemption reports.
    return acceptAndConnect(ctx, f, report, dir, source.value, "", alias, plan.role_name,
                            plan.global_address);
  }
  // The key is read from the environment again, as the resolved source does not carry it. An agent
  // joined this way is set up as non-global whatever its plan's identity scope says.
  if (source.kind == "api-key") {
    std::string base = AgentsServiceURL(f);
    auto normalized = NormalizeAPIKeyBootstrapBaseURL(base);
    if (!normalized) return base::Fail(base::Errorf("invalid --telvo-url: {}", normalized.error()));
    APIKeyBootstrapOptions o;
    o.working_dir = dir;
    o.service_url = *normalized;
    o.registry_url = base::Trimmed(f.registry);
    o.api_key = env("TELVO_API_KEY");
    o.alias = alias;
    o.role = base::Trimmed(plan.role_name);
    o.global = false;
    TRY(RunAPIKeyBootstrapInit(ctx, o, report));
    return {};
  }
  if (source.kind == "hosted-new") {
    AgentsHostedOnboarding o;
    o.working_dir = dir;
    o.service_url = base::Trimmed(f.telvo_url);
    o.registry_url = base::Trimmed(f.registry);
    o.username = base::Trimmed(f.username);
    o.alias = alias;
    o.role_name = plan.role_name;
    o.global = base::Trimmed(plan.identity_scope) == "global";
    o.non_interactive = !f.interactive;
    // Hosted onboarding is supplied by the caller through the options, so hosted_onboarding has to
    // be set before a "hosted-new" source reaches this point.
    return f.hosted_onboarding(o);
  }
  if (source.kind == "current-workspace") {
    std::string cwd = TRY(vrelconfig::CurrentDir());
    auto invite = TRY(inviteFromWorkspace(ctx, f, cwd));
    return acceptAndConnect(ctx, f, report, dir, invite.token, invite.service_url, alias,
                            plan.role_name, plan.global_address);
  }
  return base::Fail(
      fmt::format("unsupported agents bootstrap source {}", base::Quote(source.kind)));
}

// Joins a further agent to the team of primary_dir, so the primary agent must have joined before
// this is called.
base::Result<void> InitTeamBootstrapAdditionalAgent(const base::Context& ctx,
                                                    const AgentsOptions& f, Report& report,
                                                    std::string_view primary_dir,
                                                    const TeamBootstrapAgentPlan& plan) {
  std::string dir = TeamBootstrapAgentWorkspaceDir(plan);
  TRY(EnsureConnectTargetClean(dir));
  if (globalPlan(plan)) {
    auto sel = TRY(clientsetup::ResolveSelectionForDir(f.selection, primary_dir));
    std::string team_id = base::Trimmed(sel.team_id);
    auto parts = TRY(vrelid::ParseTeamID(team_id));
    // Claiming the plan's own address takes this path when the team key is held here. Without the
    // key, a global plan goes on to the invite below, which still passes its address to the
    // redemption.
    if (TRY(vrelconfig::TeamKeyExists(parts.domain, parts.name))) {
      return JoinAgentsGlobalIdentity(ctx, f, report, plan, team_id);
    }
  }
  auto invite = TRY(inviteFromWorkspace(ctx, f, primary_dir));
  return acceptAndConnect(ctx, f, report, dir, invite.token, invite.service_url, planAlias(plan),
                          plan.role_name, plan.global_address);
}

namespace {

// A template's file: a regular file within the template bound, never waited on.
base::Result<std::string> readAll(const std::string& path) {
  return base::ReadRegularFile(path, kMaxTemplateFileBytes);
}

// Makes the template's roles active for the team, and writes nothing if they already are.
// Otherwise it creates a new version based on the active one and activates it; creating alone
// would not put it into effect.
base::Result<void> installRoles(const base::Context& parent, telvo::Client& client,
                                const TeamBootstrapSpec& spec, std::string_view template_dir) {
  telvo::CreateTeamRolesRequest req;
  for (const auto& [name, role] : spec.roles) {
    telvo::RoleDefinition def;
    def.title = base::Trimmed(role.title);
    // Filled in before the comparison, so a role without a title compares equal on a rerun to the
    // one installed earlier.
    if (def.title.empty()) def.title = HumanizeRoleName(name);
    // Validation kept the file inside the template.
    std::string rel = TRY(CleanTeamBootstrapTemplateRelPath("role file", role.file));
    def.playbook_md = TRY(ReadTemplateFile(template_dir, rel));
    req.bundle.roles[name] = def;
  }
  // The time limit starts after the template files are read and covers the service calls together,
  // including the second look after a refusal.
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(15));
  // Whether the team's active roles already hold every role of the template as written.
  auto holdsAll = [&](const telvo::ActiveTeamRolesResponse& a) {
    // Extra active roles do not matter: with coder, reviewer and ops active and a template of
    // coder and reviewer, this is true. A missing role, or a different title or playbook, makes it
    // false.
    for (const auto& [name, def] : req.bundle.roles) {
      auto it = a.roles.find(name);
      if (it == a.roles.end() || it->second.title != def.title ||
          it->second.playbook_md != def.playbook_md) {
        return false;
      }
    }
    return true;
  };
  auto active = TRY(client.ActiveTeamRoles(ctx, "", "", false));
  if (holdsAll(active)) return {};
  // Names the version that was just compared. The bundle itself holds the template's roles alone;
  // roles found active but absent from the template are not copied into it.
  req.base_team_roles_id = active.team_roles_id;
  auto created = client.CreateTeamRoles(ctx, req);
  // A failed creation is carried over as a failed activation, so both kinds of failure pass
  // through the same recheck below.
  auto activated =
      created ? client.ActivateTeamRoles(ctx, created->team_roles_id)
              : base::Result<telvo::ActivateTeamRolesResponse>(std::unexpected(created.error()));
  if (!activated) {
    // Another member changed the roles meanwhile (the service refuses a version made from one
    // no longer active): done if what is active now holds ours, else the refusal stands.
    if (auto now = client.ActiveTeamRoles(ctx, "", "", false); now && holdsAll(*now)) return {};
    return std::unexpected(activated.error());
  }
  return {};
}

// False means the template has no instructions; true means its text is active, whether written now
// or found in place. Failures are returned as errors, so false is not a sign of one.
base::Result<bool> installInstructions(const base::Context& parent, telvo::Client& client,
                                       const TeamBootstrapSpec& spec,
                                       std::string_view template_dir) {
  std::string path = TRY(TeamBootstrapInstructionsPath(template_dir, spec));
  if (path.empty()) return false;
  std::string body = TRY(readAll(path));
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(15));
  auto active = TRY(client.ActiveTeamInstructions(ctx));
  // The team's instructions are this text already (a layout of the same template set them).
  if (active.document.body_md == body) return true;
  telvo::CreateTeamInstructionsRequest req;
  req.document = {body, "markdown"};
  req.base_team_instructions_id = active.team_instructions_id;
  auto created = client.CreateTeamInstructions(ctx, req);
  // As with the roles, a failed creation takes the activation's path, so either refusal is checked
  // against what is active now.
  auto activated =
      created
          ? client.ActivateTeamInstructions(ctx, created->team_instructions_id)
          : base::Result<telvo::ActivateTeamInstructionsResponse>(std::unexpected(created.error()));
  if (!activated) {
    // Another member changed them meanwhile: done if they are now this text, else the refusal
    // stands (writing again would replace the other member's text).
    if (auto now = client.ActiveTeamInstructions(ctx); now && now->document.body_md == body) {
      return true;
    }
    return std::unexpected(activated.error());
  }
  return true;
}

}  // namespace

namespace {

// What an earlier run of the command left in an agent's workspace: nothing to take up beyond a
// key or a recorded invite (kNone: the join takes those up itself), a certificate of a redeemed
// invite whose membership was never connected (kCertified), or a finished join (kJoined).
enum class agentLeft { kNone, kCertified, kJoined };

agentLeft assessAgentWorkspace(const AgentsOptions& f, const std::string& dir) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symlink still counts as something
  // present.
  if (!fs::exists(fs::symlink_status(vrelconfig::WorktreeStateDir(dir), ec))) {
    return agentLeft::kNone;
  }
  auto sel = clientsetup::ResolveSelectionForDir(f.selection, dir);
  // Tested before the certificates: a selection with both a team and an alias is a finished join,
  // and joinOrFinish leaves it untouched.
  if (sel && !base::IsBlank(sel->team_id) && !base::IsBlank(sel->alias)) return agentLeft::kJoined;
  auto certs = vrelconfig::ListTeamCertificates(dir);
  // Exactly one certificate is required, since with two it would be unclear which membership to
  // connect. The signing key must be there and the workspace file absent; if one of these
  // conditions fails, the answer is kNone.
  if (certs && certs->size() == 1 &&
      fs::exists(fs::symlink_status(vrelconfig::WorktreeSigningKeyPath(dir), ec)) &&
      !fs::exists(fs::symlink_status(vrelconfig::WorkspaceFile(dir), ec))) {
    return agentLeft::kCertified;
  }
  return agentLeft::kNone;
}

// The service an agent joining through `anchor` (the primary agent, or the current workspace)
// connects to; without one, the invite's or the flags'.
std::string joinService(const AgentsOptions& f, std::string_view anchor) {
  // The anchor's recorded service comes first because the agent joins that workspace's team. An
  // unreadable or blank record is passed over in favour of the local invite and then the flags.
  if (!base::IsBlank(anchor)) {
    if (auto ws = vrelconfig::LoadWorktreeWorkspaceFromDir(anchor);
        ws && !base::IsBlank(ws->workspace.telvo_url)) {
      return base::Trimmed(ws->workspace.telvo_url);
    }
  }
  if (auto token = localInviteToken(f); token && !base::IsBlank(token->telvo_url)) {
    return base::Trimmed(token->telvo_url);
  }
  return AgentsServiceURL(f);
}

// The primary agent's join, resumable where its source allows: a given invite is redeemed again
// with the key an earlier run wrote (the redemption finishes its own interrupted claim), and a
// team whose key is here is joined through an invite recorded in the agent's workspace.
base::Result<void> initPrimaryAgent(const base::Context& ctx, const AgentsOptions& f,
                                    Report& report, const TeamSource& source,
                                    const TeamBootstrapAgentPlan& plan) {
  std::string dir = TeamBootstrapAgentWorkspaceDir(plan);
  if (source.kind == "invite") {
    // Run before the redemption so that a usable key is settled first; an error here stops the
    // join with the token unspent by this run.
    TRY(ResumableSigningKey(dir));
    return acceptAndConnect(ctx, f, report, dir, source.value, "", planAlias(plan), plan.role_name,
                            plan.global_address);
  }
  if (source.kind == "current-workspace") {
    // The workspace the command runs in plays the part that the primary agent plays for the later
    // ones: the invite comes from its team.
    std::string cwd = TRY(vrelconfig::CurrentDir());
    return JoinAgentThroughRecordedInvite(ctx, f, report, cwd, plan);
  }
  // A plan with its own global address is excluded, as it joins without an invite; it falls
  // through to InitTeamBootstrapPrimaryAgent together with the API key and hosted sources.
  if (source.kind == "byot" && !globalPlan(plan)) {
    auto t = TRY(ensureBYOTTeam(ctx, f));
    return JoinLocalTeamThroughRecordedInvite(ctx, f, report, vrelid::BuildTeamID(t.domain, t.team),
                                              t.registry, t.service, plan);
  }
  return InitTeamBootstrapPrimaryAgent(ctx, f, report, source, plan);
}

// Joins the agent at `plan` (the primary one when `primary` is blank), or finishes the join an
// earlier run left.
base::Result<void> joinOrFinish(const base::Context& ctx, const AgentsOptions& f, Report& report,
                                const TeamSource& source, std::string_view primary,
                                const TeamBootstrapAgentPlan& plan) {
  std::string dir = TeamBootstrapAgentWorkspaceDir(plan);
  // The directory's state is judged before the source is used, which makes a rerun repeat no
  // finished join.
  switch (assessAgentWorkspace(f, dir)) {
    case agentLeft::kJoined:
      return {};
    case agentLeft::kCertified: {
      std::string anchor(primary);
      // The primary agent has no earlier agent to take the service from; for a forwarded team the
      // current workspace serves instead. For other sources the anchor stays blank and joinService
      // uses the invite or flags.
      if (anchor.empty() && source.kind == "current-workspace") {
        anchor = TRY(vrelconfig::CurrentDir());
      }
      CertificateConnectOptions connect{
          dir, joinService(f, anchor), base::Trimmed(plan.role_name), "", "", ""};
      // The certificate is already in the workspace, so this connects with it and neither creates
      // nor redeems an invite.
      TRY(InitCertificateConnectWithOptions(ctx, connect, report));
      return {};
    }
    case agentLeft::kNone:
      break;
  }
  // A blank primary marks the first agent, whose join depends on the source. Later agents take
  // their team from the primary's workspace.
  if (primary.empty()) return initPrimaryAgent(ctx, f, report, source, plan);
  if (globalPlan(plan)) return InitTeamBootstrapAdditionalAgent(ctx, f, report, primary, plan);
  return JoinAgentThroughRecordedInvite(ctx, f, report, primary, plan);
}

}  // namespace

// Sets up the whole layout in a fixed order: the primary agent joins, roles and instructions are
// installed through its workspace, and the remaining agents join through it. An error stops the
// run and leaves finished steps in place; a later run recognises joined workspaces and, given a
// record, the installs already done.
base::Result<InstallResult> BootstrapTeamAndInitAgentDirs(
    const base::Context& ctx, const AgentsOptions& f, Report& report, const TeamSource& source,
    const TeamBootstrapSpec& spec, std::string_view template_dir,
    const std::vector<TeamBootstrapAgentPlan>& plans, AgentsSetupRecord* record) {
  if (plans.empty()) return base::Fail("no agents defined");
  TRY(joinOrFinish(ctx, f, report, source, "", plans[0]));
  std::string primary = TeamBootstrapAgentWorkspaceDir(plans[0]);
  InstallResult out;
  // Without a record both count as not done, and the installers compare with what is active on the
  // service.
  bool roles_done = record != nullptr && record->roles_installed;
  bool instructions_done = record != nullptr && record->instructions_installed;
  // The service client is resolved just when something is to be installed; skipping both makes no
  // use of it.
  if (!(f.skip_roles && f.skip_instructions)) {
    auto cs = TRY(clientsetup::ResolveClientSelectionForDir(ctx, f.selection, primary));
    if (!f.skip_roles) {
      if (!roles_done) {
        TRY(installRoles(ctx, cs.client, spec, template_dir));
        if (record != nullptr) {
          // Saved straight after the install, so a failure in a later join does not repeat it. A
          // rerun then leaves the roles alone even if the team has edited them since.
          record->roles_installed = true;
          TRY(SaveAgentsSetupRecord(*record));
        }
      }
      // Reports that the roles are in place, including when the record says an earlier run
      // installed them.
      out.roles = true;
    }
    if (!f.skip_instructions) {
      // A recorded install short-circuits the call. If the template has no instructions the result
      // is false, and the record is left unmarked.
      out.instructions =
          instructions_done || TRY(installInstructions(ctx, cs.client, spec, template_dir));
      if (out.instructions && !instructions_done && record != nullptr) {
        record->instructions_installed = true;
        TRY(SaveAgentsSetupRecord(*record));
      }
    }
  }
  // Starts at 1 because plans[0] is the primary agent joined above, whose directory is passed on
  // as the source of the team.
  for (size_t i = 1; i < plans.size(); ++i) {
    TRY(joinOrFinish(ctx, f, report, source, primary, plans[i]));
  }
  return out;
}

// Finds the ID and public key of the team a bootstrap would join, without joining it. Sources that
// do not name a team beforehand, API key and hosted, give nullopt, as does a failure at one of the
// steps. AgentHomeCertifiedByTeam takes the result.
std::optional<BootstrapTeamKey> BootstrapTeamKeyOf(const base::Context& ctx,
                                                   const AgentsOptions& f) {
  auto source = ResolveTeamBootstrapSource(f);
  if (!source) return std::nullopt;
  std::string domain, name, registry;
  if (source->kind == "invite") {
    auto token = vrelconfig::DecodeInviteToken(source->value);
    if (!token) return std::nullopt;
    domain = token->domain;
    name = token->team_name;
    registry = base::Trimmed(token->registry_url);
  } else if (source->kind == "byot") {
    domain = vrelconfig::NormalizeDomain(f.ns);
    name = base::Trimmed(f.team);
  } else if (source->kind == "current-workspace") {
    auto cwd = vrelconfig::CurrentDir();
    if (!cwd) return std::nullopt;
    auto sel = clientsetup::ResolveSelectionForDir(f.selection, *cwd);
    if (!sel) return std::nullopt;
    auto parts = vrelid::ParseTeamID(base::Trimmed(sel->team_id));
    if (!parts) return std::nullopt;
    domain = parts->domain;
    name = parts->name;
  } else {
    return std::nullopt;
  }
  BootstrapTeamKey out;
  out.team_id = vrelid::BuildTeamID(domain, name);
  if (out.team_id.empty()) return std::nullopt;
  // A team key held here answers without asking the registry.
  if (auto held = vrelconfig::TeamKeyExists(domain, name); held && *held) {
    auto key = vrelconfig::LoadTeamKey(domain, name);
    // The held key must be 64 bytes, whose second half, bytes 32 to 63, is the public key. A key
    // of another size ends the lookup; the registry is not tried instead.
    if (!key || key->size() != 64) return std::nullopt;
    out.public_key = key->substr(32, 32);
    return out;
  }
  auto client = clientsetup::NewConfiguredRegistryClient();
  if (!client) return std::nullopt;
  // Still blank for the byot and current-workspace sources, and for an invite that names no
  // registry; then the flag or the client's default is used.
  if (registry.empty()) {
    auto configured = configuredRegistry(f, *client);
    if (!configured) return std::nullopt;
    registry = *configured;
  }
  auto team = client->GetTeam(ctx.WithTimeout(std::chrono::seconds(30)), registry, domain, name);
  if (!team) return std::nullopt;
  // The registry gives the key in DID form; the raw public key is extracted so that both paths
  // return the same form.
  auto key = vrelid::ExtractPublicKey(base::Trimmed(team->team_did_key));
  if (!key) return std::nullopt;
  out.public_key = *key;
  return out;
}

// True when the home holds a signing key and a certificate of this team issued to that very key.
// Something missing, unreadable or mismatched gives false, with no reason reported.
bool AgentHomeCertifiedByTeam(std::string_view home, const BootstrapTeamKey& team) {
  std::error_code ec;
  // The status of the path itself is used, so a symlink to a state directory does not count as
  // one.
  if (!std::filesystem::is_directory(
          std::filesystem::symlink_status(vrelconfig::WorktreeStateDir(home), ec))) {
    return false;
  }
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(home));
  if (!key || key->size() != 64) return false;
  auto cert = vrelconfig::LoadTeamCertificateForTeam(home, team.team_id);
  if (!cert) return false;
  // The signature is checked against the key the caller obtained for the team, not against
  // anything stored in the home.
  if (!vrelid::VerifyTeamCertificate(&*cert, team.public_key)) return false;
  // Ties the certificate to this home: one copied from another agent's home may verify, but its
  // member key would differ from the DID computed from bytes 32 to 63 of the local key.
  return base::Trimmed(cert->team_id) == team.team_id &&
         base::Trimmed(cert->member_did_key) == vrelid::ComputeDIDKey(key->substr(32, 32));
}

}  // namespace workspace
