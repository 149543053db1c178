// `vrel init`: binds the current directory to a team. It picks one mode in a fixed order:
// add-on only (tool wiring in a bound directory), API-key bootstrap, certificate connect, the
// local stack (a registry on this machine) or guided onboarding; then prints the record and the
// post-init hints.
#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "clientsetup/local_stack.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/settings.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/frame/update_check.h"
#include "cmd/vrel/setup/agent_tools.h"
#include "cmd/vrel/setup/commands.h"
#include "cmd/vrel/setup/init_connect.h"
#include "cmd/vrel/setup/init_flows.h"
#include "vrelconfig/dotenv_origin.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/encoding/url.h"
#include "vrelid/identity/settings.h"
#include "workspace/apikey_bootstrap.h"
#include "workspace/git_runtime_state.h"
#include "workspace/init_connect.h"
#include "workspace/init_local.h"
#include "workspace/onboarding_state.h"
#include "workspace/onboarding_urls.h"
#include "workspace/setup_init_urls.h"

namespace vrelcli {

namespace {

// Unset, empty and all-blank variables give the same result, "", so callers need only test
// empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : base::Trimmed(v);
}

// What a finished mode hands through finish() to postInitActions: the values for the shell exports
// and for deciding whether to suggest claim-human.
struct initSummary {
  std::string host;
  std::string service_url;
  std::string alias;
  bool api_key_mode = false;
  std::string registry_url;  // the registry the directory was set up with
};

// The directory keeps the registry it was set up with, so that its certificate and identity
// checks ask that registry whatever a later shell names. A registry chosen for this run (the
// flag, or the user's own environment) replaces the one kept; the default fills only a gap.
base::Result<void> keepSetupRegistry(const std::string& dir, std::string_view team_id,
                                     const std::string& registry, bool chosen_now) {
  // Without a team or a registry there is nothing to record, and that is not an error.
  if (base::IsBlank(team_id) || base::IsBlank(registry)) return {};
  auto state = vrelconfig::LoadTeamState(dir);
  // A directory without a team state file is left as it is. Any other load failure is returned, so
  // a file that cannot be read is not overwritten by the save below.
  if (!state)
    return vrelconfig::IsNotExist(state.error()) ? base::Result<void>() : base::Fail(state.error());
  // The pointer leads into state itself, so changing the membership through it changes what
  // SaveTeamState writes.
  vrelconfig::TeamMembership* m = state->Membership(team_id);
  if (m == nullptr || base::Trimmed(m->registry_url) == registry) return {};
  // Example: the directory keeps registry A and this run resolves to B. If B came from the default
  // or a dotenv file, A stays; if it came from --vrelid-registry, B replaces A.
  if (!base::IsBlank(m->registry_url) && !chosen_now) return {};
  m->registry_url = registry;
  return vrelconfig::SaveTeamState(dir, *state);
}

}  // namespace

// Picks the service in order: the given URL, then the address kept by the local stack, then a
// usage error. It does not fall back to the hosted default as resolveInitTelvoURL does, which
// would pair a registry on this machine with a hosted service.
base::Result<std::string> LocalStackServiceURL(App& app, std::string_view given,
                                               const std::string& registry) {
  if (!base::IsBlank(given)) return workspace::NormalizeTelvoBaseURL(base::Trimmed(given));
  // Kept addresses are used only if they belong to the same listener as registry. A second stack
  // on this machine would otherwise be paired with the first one's service.
  if (auto kept = clientsetup::ReadLocalStackAddresses();
      kept && clientsetup::SameLocalListener(registry, kept->registry_url)) {
    app.Report().Info(
        fmt::format("Using the local stack's service {} (kept in {} beside the registry {})",
                    kept->service_url, kept->file, registry));
    return workspace::NormalizeTelvoBaseURL(kept->service_url);
  }
  return base::Fail(UsageErrorf(
      "the registry {} is on this machine, but no service URL is given: export TELVO_URL naming "
      "the local stack's service (what vrel-stack prints as service=), or pass --telvo-url",
      registry));
}

// Returns a phrase to be placed inside a longer message, not a full sentence. With kept addresses
// it names the real ones, shell-quoted so the export can be pasted; without them it is the fixed
// hint.
std::string LocalStackHint() {
  auto kept = clientsetup::ReadLocalStackAddresses();
  if (!kept) return std::string(kLocalStackHint);
  return fmt::format(
      "vrel-stack (without address flags it listens where it listened last: service {}, "
      "registry {}, as kept in {}), then export TELVO_URL={} VRELID_REGISTRY_URL={}",
      kept->service_url, kept->registry_url, kept->file, base::ShellQuote(kept->service_url),
      base::ShellQuote(kept->registry_url));
}

base::Result<workspace::ConnectOutput> BindToLocalStack(App& app,
                                                        const workspace::LocalInitOptions& o,
                                                        bool registry_chosen_now) {
  workspace::ConnectOutput out = TRY(workspace::RunImplicitLocalInit(app.Ctx(), o, app.Report()));
  // This has to follow the init, since the team id under which the registry is stored comes from
  // its output.
  TRY(keepSetupRegistry(o.dir, out.team_id, o.registry_url, registry_chosen_now));
  return out;
}

namespace {

// One execution of the command. Run() selects a mode, and the mode method resolves its own options
// from flags, environment and defaults. The API-key, certificate and local-stack modes end in
// finish(); add-on and guided onboarding print their own results. It holds references to the app
// and the flags, so both must outlive it.
class initRun {
 public:
  initRun(App& app, const InitFlags& f) : app_(app), f_(f) {}

  base::Result<void> Run();

  // Whether the user named the registry for this run: the flag, or the environment as the
  // user set it (not a dotenv file's value).
  bool registryChosenNow() const {
    if (!base::IsBlank(f_.vrelid_registry)) return true;
    // This local variable hides the env() helper inside the function. The two differ: env() also
    // returns values that came from a dotenv file.
    auto env = vrelconfig::EnvironmentValueOf("VRELID_REGISTRY_URL");
    return env.has_value() && !base::IsBlank(*env);
  }

 private:
  base::Result<void> checkFlags() const;
  void addonOnly(const std::string& dir);
  base::Result<void> apiKeyBootstrap(const std::string& dir, const std::string& key);
  base::Result<void> certificateConnect(const std::string& dir);
  base::Result<void> refuseOtherAlias(
      const std::vector<vrelconfig::StoredTeamCertificate>& certs) const;
  base::Result<void> followRegistryURL(const std::string& dir, const std::string& registry);
  bool localStackWanted(const std::string& registry) const;
  base::Result<void> localStack(const std::string& dir, const std::string& service,
                                const std::string& registry);
  base::Result<void> guidedOnboarding(const std::string& dir, const std::string& service,
                                      const std::string& registry);

  // The flag wins over TELVO_ALIAS. An empty result means that no alias was requested.
  std::string resolveAliasValue(std::string_view v) const {
    std::string a = base::Trimmed(v);
    return a.empty() ? env("TELVO_ALIAS") : a;
  }
  // Precedence is the flag, then TELVO_ROLE_NAME, then TELVO_ROLE; the first that is not blank is
  // used.
  std::string requestedRole() const {
    std::string r = base::Trimmed(f_.role);
    if (r.empty()) r = env("TELVO_ROLE_NAME");
    if (r.empty()) r = env("TELVO_ROLE");
    return r;
  }
  // Turns the command-line spelling into the one sent on: both "team-and-contacts" and
  // "contacts-only" become "team_and_contacts". "open" and an empty value pass unchanged, and
  // checkFlags() has already refused anything else.
  std::string inboundWire() const {
    std::string v = base::Trimmed(f_.inbound_mode);
    if (v == "team-and-contacts" || v == "contacts-only") return "team_and_contacts";
    return v;
  }
  // Looks at flags only, so an alias that comes from TELVO_ALIAS does not count as explicit.
  bool hasExplicitOnboardingArgs() const {
    return !base::IsBlank(f_.username) || !base::IsBlank(f_.domain) || !base::IsBlank(f_.alias) ||
           !base::IsBlank(f_.name) || f_.byod || f_.global;
  }
  // JSON mode counts as non-interactive even at a terminal.
  bool interactive() const { return app_.is_tty() && !app_.json; }

  void noteDotenvSettings() const;
  base::Result<bool> workspaceMissing(const std::string& dir) const;
  base::Result<bool> needsFullInitForAddonOnly(const std::string& dir) const;
  base::Result<std::string> resolveInitTelvoURL() const;
  base::Result<std::string> localStackServiceURL(const std::string& registry) const;
  base::Result<std::string> resolveExplicitInitTelvoURL(const std::string& dir) const;
  std::string targetDir(const std::string& dir) const;
  base::Result<void> finish(const workspace::ConnectOutput& out, const initSummary& summary,
                            const std::string& dir);
  void postInitActions(const initSummary& s, const std::string& dir, bool injected_by_default);

  App& app_;
  const InitFlags& f_;
};

// A URL that does not parse gives an empty host rather than an error. The host serves only the
// claim-human suggestion, which also checks the full URL.
std::string hostFromBaseURL(std::string_view url) {
  auto u = vrelid::ParseURL(base::TrimSpace(url));
  if (!u) return "";
  return base::ToLowerASCII(base::TrimSpace(u->host));
}

}  // namespace

// Returns "" when nothing is given instead of filling in a default, because the modes differ
// there: hosted onboarding and the API key use the hosted URL, the certificate mode looks for a
// stored one, and the local stack uses its kept address.
std::string ResolveInitTelvoURLOverride(const InitFlags& f) {
  if (!base::IsBlank(f.telvo_url)) return base::Trimmed(f.telvo_url);
  if (!base::IsBlank(f.url)) return base::Trimmed(f.url);
  return env("TELVO_URL");
}

namespace {

// A service URL or an API key that came with the repository decides where this worktree's
// identity is made: say so before anything is sent.
void initRun::noteDotenvSettings() const {
  // A URL flag overrides TELVO_URL, so the dotenv value would not be used and is not announced.
  const bool url_flag = !base::IsBlank(f_.telvo_url) || !base::IsBlank(f_.url);
  if (auto file = vrelconfig::DotenvSourceOf("TELVO_URL"); file && !url_flag) {
    if (std::string url = env("TELVO_URL"); !url.empty()) {
      // When the URL parses, only its host and port are shown, leaving out the path and the rest.
      // Otherwise the raw text is shown. Either way it came from a file, so it passes through
      // SafeTerminalLine.
      auto parsed = vrelid::ParseURL(url);
      std::string host = parsed ? parsed->HostPort() : "";
      app_.Err().Write(fmt::format("Using TELVO_URL from {}: {}\n", *file,
                                   base::SafeTerminalLine(host.empty() ? url : host)));
    }
  }
  // No flag competes with the API key, so here it is enough that the value is not empty. Only the
  // file is named; the key itself is not printed.
  if (auto file = vrelconfig::DotenvSourceOf("TELVO_API_KEY");
      file && !env("TELVO_API_KEY").empty()) {
    app_.Err().Write(fmt::format("Using TELVO_API_KEY from {}\n", *file));
  }
}

// Three outcomes: a binding that loads gives false, one that does not exist gives true, and
// anything else is an error. A damaged binding therefore does not pass as a missing one, which
// would let a full init run over it.
base::Result<bool> initRun::workspaceMissing(const std::string& dir) const {
  auto ws = vrelconfig::LoadWorktreeWorkspaceFromDir(dir);
  if (ws) return false;
  if (vrelconfig::IsNotExist(ws.error())) return true;
  return base::Fail(base::Errorf("invalid local workspace binding: {}", ws.error()));
}

base::Result<bool> initRun::needsFullInitForAddonOnly(const std::string& dir) const {
  // These flags describe an identity to create, so they call for a full init even where a
  // workspace exists. --human-name and --agent-type are not among them and leave the add-on path
  // open.
  if (f_.byod || f_.global || !f_.username.empty() || !f_.domain.empty() || !f_.alias.empty() ||
      !f_.name.empty() || !f_.role.empty()) {
    return true;
  }
  auto missing = workspaceMissing(dir);
  if (!missing) return false;  // a binding that fails to load counts as present here
  return *missing;
}

// Falls back to the hosted service, so Run() calls it only after the local-stack mode has been
// ruled out.
base::Result<std::string> initRun::resolveInitTelvoURL() const {
  std::string o = ResolveInitTelvoURLOverride(f_);
  if (o.empty()) o = std::string(vrelid::kDefaultHostedURL);
  return workspace::NormalizeTelvoBaseURL(o);
}

base::Result<std::string> initRun::localStackServiceURL(const std::string& registry) const {
  return LocalStackServiceURL(app_, ResolveInitTelvoURLOverride(f_), registry);
}

// A certificate belongs to a team on some particular service, so the hosted URL is not assumed
// here. Without a flag or TELVO_URL it takes the address found for the directory's certificate,
// and if there is none the user has to name it.
base::Result<std::string> initRun::resolveExplicitInitTelvoURL(const std::string& dir) const {
  std::string o = ResolveInitTelvoURLOverride(f_);
  if (!o.empty()) return workspace::NormalizeTelvoBaseURL(o);
  auto found = TRY(workspace::DefaultCertificateInitTelvoURL(dir));
  if (found) return *found;
  return base::Fail(
      UsageErrorf("--telvo-url, --url, or TELVO_URL is required when using certificate auth (team "
                  "certificate found under {}/)",
                  vrelconfig::WorktreeDisplayPath(vrelconfig::kTeamCertsDirName)));
}

// Docs and tool settings go to the root of the git worktree: run in repo/src, they land in repo.
// If no root is found, the directory itself is used.
std::string initRun::targetDir(const std::string& dir) const {
  auto root = workspace::CurrentGitWorktreeRootFromDir(dir);
  return root ? *root : dir;
}

// Runs before the other steps of Run(), so a contradictory command line fails before the directory
// is touched.
base::Result<void> initRun::checkFlags() const {
  if (f_.setup_channel && f_.setup_hooks) {
    return base::Fail(
        "--setup-channel and --setup-hooks are mutually exclusive: the channel supersedes the "
        "notify hook");
  }
  if (f_.inject_docs && f_.do_not_touch_agents_md) {
    return base::Fail("--inject-docs and --do-not-touch-agents-md are mutually exclusive");
  }
  std::string inbound = base::Trimmed(f_.inbound_mode);
  if (!inbound.empty()) {
    if (!f_.global) {
      return base::Fail(
          "--inbound-mode is only valid with --global; local workspaces do not have an inbound "
          "delivery mode");
    }
    if (f_.byod) {
      return base::Fail(
          "--inbound-mode is not supported on --byod global creation today (no server-side "
          "creation endpoint to carry the value); run `vrel init --byod --global` first, then set "
          "the inbound mode from the dashboard or with `vrel inbound-mode "
          "<open|team-and-contacts>`");
    }
    // "contacts-only" is accepted as well; inboundWire() gives it the same meaning as
    // "team-and-contacts".
    if (inbound != "open" && inbound != "team-and-contacts" && inbound != "contacts-only") {
      return base::Fail(
          fmt::format("--inbound-mode must be one of {{open, team-and-contacts}}; got {}",
                      base::Quote(inbound)));
    }
  }
  // The effective values are checked, so a control character is refused whether it came from a
  // flag or from the environment.
  TRY(RefuseControlCharacters("alias", resolveAliasValue(f_.alias)));
  TRY(RefuseControlCharacters("role name", requestedRole()));
  return {};
}

// Returns nothing because the steps report their problems as printed warnings; a failed hook or
// docs step does not fail the command. checkFlags() has ruled out the channel and the hook
// together, so at most one of those two runs.
void initRun::addonOnly(const std::string& dir) {
  std::string target = targetDir(dir);
  if (f_.inject_docs) PrintInjectDocsResult(app_, InjectAgentDocs(app_, target));
  if (f_.setup_channel)
    PrintChannelMCPResult(
        app_, workspace::SetupChannelMCP(target, AgentToolConfirmOf(app_, app_.is_tty())));
  if (f_.setup_hooks)
    PrintClaudeHooksResult(
        app_, workspace::SetupClaudeHooks(target, AgentToolConfirmOf(app_, app_.is_tty())));
}

// Creates the workspace with an API key. The service is the flag or TELVO_URL, else the hosted
// one, and the remaining options pass through the same helpers as in the other modes, so flags and
// variables rank alike.
base::Result<void> initRun::apiKeyBootstrap(const std::string& dir, const std::string& key) {
  std::string override_url = ResolveInitTelvoURLOverride(f_);
  std::string service = TRY(workspace::NormalizeTelvoBaseURL(
      override_url.empty() ? std::string(vrelid::kDefaultHostedURL) : override_url));
  std::string registry = TRY(workspace::ResolveInitVRELIDRegistryURL(f_.vrelid_registry));
  workspace::APIKeyBootstrapOptions o;
  o.working_dir = dir;
  o.service_url = service;
  o.registry_url = registry;
  o.api_key = key;
  o.name = base::Trimmed(f_.name);
  o.alias = resolveAliasValue(f_.alias);
  o.role = requestedRole();
  o.human_name = workspace::ResolveHumanNameValue(f_.human_name);
  o.agent_type = workspace::ResolveAgentTypeValue(f_.agent_type);
  o.global = f_.global;
  o.inbound_mode = inboundWire();
  workspace::ConnectOutput out = TRY(RunAPIKeyBootstrapInit(app_, o));
  TRY(keepSetupRegistry(dir, out.team_id, registry, registryChosenNow()));
  // The summary takes the service URL from the connect output, not the one requested above, so the
  // exports name the service that the bootstrap reported. The true marks API-key mode, which turns
  // off the claim-human suggestion.
  return finish(
      out,
      {hostFromBaseURL(out.telvo_url), out.telvo_url, base::Trimmed(out.alias), true, registry},
      dir);
}

// A directory keeps the alias its certificate names: --alias naming another one would connect
// under the old alias while the user believes it renamed the agent.
base::Result<void> initRun::refuseOtherAlias(
    const std::vector<vrelconfig::StoredTeamCertificate>& certs) const {
  // Reads the flag alone, not TELVO_ALIAS: an alias exported for another directory must not block
  // a reconnect here.
  std::string wanted = base::Trimmed(f_.alias);
  if (wanted.empty()) return {};
  std::string held;
  for (const auto& c : certs) {
    std::string alias = base::Trimmed(c.certificate.alias);
    // One matching certificate is enough, ignoring ASCII case. With certificates for dev and ops,
    // --alias OPS passes, while --alias qa is refused with a message naming dev, the first alias
    // found.
    if (base::EqualFoldASCII(alias, wanted)) return {};
    if (held.empty()) held = alias;
  }
  // Certificates without an alias have nothing to contradict the requested one.
  if (held.empty()) return {};
  return base::Fail(UsageErrorf(
      "this directory is set up as {}; --alias {} does not rename it (an alias is given once, "
      "when a directory is set up). Run `vrel init` here to connect it again as {}, or set up {} "
      "in a fresh directory; `{}` frees the old alias once its directory is gone",
      base::Quote(held), base::Quote(wanted), base::Quote(held), base::Quote(wanted),
      base::FormatShellCommand(std::vector<std::string>{"vrel", "team", "remove-agent", held})));
}

// Reconnects a directory that already holds a team certificate. The order matters: the identity
// file is restored first, then pointed at this run's registry, then a local registry is given back
// its records, and only then is the connect made, which relies on all of these.
base::Result<void> initRun::certificateConnect(const std::string& dir) {
  std::string url = TRY(resolveExplicitInitTelvoURL(dir));
  workspace::ServiceURLs urls =
      TRY(workspace::ResolveOnboardingServiceURLs(SelectionOptionsOf(app_), url));
  // A local stack that restarted knows nothing: what this HOME can register again (its
  // namespace, its team, this directory's certificate) is registered before the connect.
  std::string registry = TRY(workspace::ResolveInitVRELIDRegistryURL(f_.vrelid_registry));
  // A global setup stopped after storing its certificate lacks only its identity file.
  if (TRY(workspace::RestoreGlobalIdentityFile(dir, registry))) {
    app_.Report().Info(fmt::format("Wrote {} again from this directory's certificate",
                                   vrelconfig::IdentityFile(dir)));
  }
  TRY(followRegistryURL(dir, registry));
  // Only a registry on this machine is filled again; at any other registry this step is skipped.
  if (workspace::InitBaseURLIsLocalhost(registry)) {
    if (auto r = workspace::RestoreLocalRegistration(app_.Ctx(), dir, registry, app_.Report());
        !r) {
      // An unreachable registry gets its own message with the command to start the stack, since
      // retrying is pointless until it runs. Any other error means the registration itself failed.
      if (workspace::IsRegistryUnavailableError(r.error())) {
        return base::Fail(base::Errorf(
            "local vrelid registry {} is not reachable; start the local stack (for example {}) "
            "and retry: {}",
            registry, LocalStackHint(), r.error()));
      }
      return base::Fail(
          base::Errorf("register this directory again at the local registry: {}", r.error()));
    }
  }
  workspace::ConnectOutput out =
      TRY(InitCertificateConnectWithOptions(app_, dir, urls.service, requestedRole(), "", "", ""));
  TRY(keepSetupRegistry(dir, out.team_id, registry, registryChosenNow()));
  return finish(
      out, {hostFromBaseURL(urls.service), urls.service, base::Trimmed(out.alias), false, registry},
      dir);
}

// A registry named on this run (the flag, or VRELID_REGISTRY_URL from the real environment,
// never from a dotenv file of the repository) is where the global identity lives from now on: a
// local stack that moved takes the identity file along.
base::Result<void> initRun::followRegistryURL(const std::string& dir, const std::string& registry) {
  bool named = !base::IsBlank(f_.vrelid_registry) ||
               (!env("VRELID_REGISTRY_URL").empty() &&
                !vrelconfig::DotenvSourceOf("VRELID_REGISTRY_URL").has_value());
  if (!named) return {};
  auto loaded = vrelconfig::LoadWorktreeIdentityFromDir(dir);
  // No loadable identity means there is nothing to move, so the run goes on.
  if (!loaded) return {};
  vrelconfig::WorktreeIdentity id = loaded->identity;
  std::string was = base::Trimmed(id.registry_url);
  // An identity that names no registry is left without one, and an unchanged address causes no
  // write.
  if (was.empty() || was == registry) return {};
  id.registry_url = registry;
  // Written back to the path it was loaded from, so the change lands in the file later commands
  // read.
  TRY(vrelconfig::SaveWorktreeIdentityTo(loaded->path, id));
  app_.Report().Info(fmt::format("The identity's registry is now {} (was {})", registry, was));
  return {};
}

// A registry on this machine is not enough: any flag for a hosted, own-domain or global identity
// sends the run to guided onboarding instead. --alias and --role-name do not, as the local flow
// uses both.
bool initRun::localStackWanted(const std::string& registry) const {
  return workspace::InitBaseURLIsLocalhost(registry) && !f_.byod && base::IsBlank(f_.username) &&
         base::IsBlank(f_.domain) && base::IsBlank(f_.name) && !f_.global;
}

base::Result<void> initRun::localStack(const std::string& dir, const std::string& service,
                                       const std::string& registry) {
  // The fields are filled by position and most are strings, so a swapped pair would still compile.
  // Keep this order in step with LocalInitOptions.
  workspace::LocalInitOptions local{dir,
                                    service,
                                    registry,
                                    resolveAliasValue(f_.alias),
                                    requestedRole(),
                                    workspace::ResolveHumanNameValue(f_.human_name),
                                    workspace::ResolveAgentTypeValue(f_.agent_type),
                                    LocalStackHint(),
                                    {}};
  // A rerun a message names goes to the same servers as this run.
  if (!base::IsBlank(f_.telvo_url)) {
    // Only flags are repeated; variables still apply when the user reruns in the same shell. If
    // both URL flags are given, --telvo-url is kept, matching the precedence in
    // ResolveInitTelvoURLOverride.
    local.rerun_flags = {"--telvo-url", base::Trimmed(f_.telvo_url)};
  } else if (!base::IsBlank(f_.url)) {
    local.rerun_flags = {"--url", base::Trimmed(f_.url)};
  }
  if (!base::IsBlank(f_.vrelid_registry)) {
    local.rerun_flags.insert(local.rerun_flags.end(),
                             {"--vrelid-registry", base::Trimmed(f_.vrelid_registry)});
  }
  workspace::ConnectOutput out = TRY(BindToLocalStack(app_, local, registryChosenNow()));
  return finish(out, {hostFromBaseURL(service), service, base::Trimmed(out.alias), false, registry},
                dir);
}

// Passes the flags to the onboarding wizard, which does the setup. Unlike the other connecting
// modes it does not go through finish(), so what should happen afterwards has to travel in these
// options.
base::Result<void> initRun::guidedOnboarding(const std::string& dir, const std::string& service,
                                             const std::string& registry) {
  GuidedOnboardingOptions o;
  o.working_dir = dir;
  o.service_url = service;
  o.registry_url = registry;
  o.byod = f_.byod;
  o.username = base::Trimmed(f_.username);
  o.domain = base::Trimmed(f_.domain);
  // With --global only an explicit --alias counts; TELVO_ALIAS is ignored. Otherwise the variable
  // fills in for a missing flag.
  o.alias = f_.global ? base::Trimmed(f_.alias) : resolveAliasValue(f_.alias);
  o.name = base::Trimmed(f_.name);
  o.human_name = workspace::ResolveHumanNameValue(f_.human_name);
  o.agent_type = workspace::ResolveAgentTypeValue(f_.agent_type);
  o.role_name = requestedRole();
  o.global = f_.global;
  o.inbound_mode = inboundWire();
  o.inject_docs = !f_.do_not_touch_agents_md && !app_.json;
  o.do_not_touch_agents_md = f_.do_not_touch_agents_md;
  // The optional extras are offered only at a terminal, without --json, and when none of the
  // onboarding flags was given: plain `vrel init` may ask about them, `vrel init --alias dev` does
  // not.
  o.offer_optional_setup = interactive() && !hasExplicitOnboardingArgs();
  o.non_interactive = !interactive();
  auto result = TRY(ExecuteGuidedOnboardingWizard(app_, o));
  if (!app_.json) PrintGuidedOnboardingReadyMessage(app_, result);
  return {};
}

// The modes in their fixed order: the first that applies runs.
base::Result<void> initRun::Run() {
  TRY(checkFlags());
  std::string dir = TRY(WorkingDirOr(""));
  // Done before a mode is chosen, as the modes below may write into the runtime directory.
  TRY(workspace::EnsureRuntimeDirOwnedForInit(dir));
  // In a bound directory `vrel init --setup-hooks` only writes the hook. With --alias dev added,
  // or in an unbound directory, the run continues to the full modes.
  if ((f_.inject_docs || f_.setup_channel || f_.setup_hooks) &&
      !TRY(needsFullInitForAddonOnly(dir))) {
    addonOnly(dir);
    return {};
  }
  // Placed before the first mode that contacts a server, so the user sees where the settings came
  // from in time.
  noteDotenvSettings();
  // The key is tested before the certificates, so a directory that holds both takes the API-key
  // path.
  if (std::string key = env("TELVO_API_KEY"); !key.empty()) return apiKeyBootstrap(dir, key);
  // A listing that fails is treated like an empty one, and the checks below decide.
  if (auto certs = vrelconfig::ListTeamCertificates(dir); certs && !certs->empty()) {
    TRY(refuseOtherAlias(*certs));
    return certificateConnect(dir);
  }
  // With neither a key nor a certificate, the modes below would create a new binding, so an
  // existing one stops the run here. A binding that cannot be read stops it too, with its own
  // error.
  if (!TRY(workspaceMissing(dir))) {
    return base::Fail(UsageErrorf("this directory already has a workspace; use a fresh directory"));
  }
  std::string registry = TRY(workspace::ResolveInitVRELIDRegistryURL(f_.vrelid_registry));
  // Decided before the service URL is resolved: resolveInitTelvoURL() would fill in the hosted
  // service, which does not go with a local registry.
  if (localStackWanted(registry)) {
    return localStack(dir, TRY(localStackServiceURL(registry)), registry);
  }
  std::string service = TRY(resolveInitTelvoURL());
  return guidedOnboarding(dir, service, registry);
}

// Common end of the API-key, certificate and local-stack modes. The binding is already stored at
// this point; what follows is output and optional wiring.
base::Result<void> initRun::finish(const workspace::ConnectOutput& out, const initSummary& summary,
                                   const std::string& dir) {
  PrintOutput(app_, ConnectJSON(out), [&] { return FormatConnect(out); });
  bool injected = false;
  // With --inject-docs the injection is left to postInitActions(), so it is not done twice.
  if (!app_.json && !f_.do_not_touch_agents_md && !f_.inject_docs) {
    PrintInjectDocsResult(app_, InjectAgentDocs(app_, targetDir(dir)));
    injected = true;
  }
  // In JSON mode the record is the whole output; the hints would make it unparseable.
  if (app_.json) return {};
  postInitActions(summary, dir, injected);
  return {};
}

// injected_by_default tells whether finish() has already written the team instructions, so the
// hint for them is not shown again.
void initRun::postInitActions(const initSummary& s, const std::string& dir,
                              bool injected_by_default) {
  Writer& out = app_.Out();
  if (f_.print_exports) {
    out.Write("\n# Copy/paste to configure your shell:\n");
    out.Write(FormatShellExports(s.service_url, s.alias, s.registry_url));
  }
  std::string target = targetDir(dir);
  if (f_.inject_docs) PrintInjectDocsResult(app_, InjectAgentDocs(app_, target));
  if (f_.setup_channel)
    PrintChannelMCPResult(
        app_, workspace::SetupChannelMCP(target, AgentToolConfirmOf(app_, app_.is_tty())));
  if (f_.setup_hooks)
    PrintClaudeHooksResult(
        app_, workspace::SetupClaudeHooks(target, AgentToolConfirmOf(app_, app_.is_tty())));
  out.Write("\nNext steps:\n");
  // Pads the command to 36 columns so the descriptions line up. A longer command is not cut; it
  // only pushes its description to the right.
  auto line = [&](std::string_view cmd, std::string_view desc) {
    out.Write(fmt::format("  {:<36} {}\n", cmd, desc));
  };
  // Steps this run has already handled are left out of the suggestions.
  if (!f_.setup_channel) {
    line("vrel init --setup-channel", "Set up Claude Code channel for real-time coordination");
  }
  if (!injected_by_default && !f_.inject_docs) {
    line("vrel init --inject-docs", "Add coordination instructions to CLAUDE.md / AGENTS.md");
  }
  if (ShouldSuggestClaimHuman(s.host, s.service_url, s.api_key_mode)) {
    line(fmt::format("vrel claim-human --email {}", kExampleEmail),
         "Attach your human account for dashboard access");
  }
  out.Write(
      fmt::format("\n"
                  "  Install the channel directly inside Claude Code (real-time coordination):\n"
                  "    /plugin marketplace add telvolabs/claude-plugins\n"
                  "    /plugin install telvo-channel@telvolabs-marketplace\n"
                  "\n"
                  "  Then start Claude Code with the channel enabled:\n"
                  "    claude --dangerously-load-development-channels "
                  "plugin:telvo-channel@telvolabs-marketplace\n"
                  "\n"
                  "  Tell your agent: please read {}\n",
                  kCLITutorialURL));
}

}  // namespace

// Builds lines meant to be pasted into a shell, so each value passes through word() first.
std::string FormatShellExports(std::string_view service_url, std::string_view alias,
                               std::string_view registry_url) {
  // Leaves a value bare if it holds only letters, digits and the listed signs, and otherwise wraps
  // it in single quotes. dev-1 stays dev-1, an empty value becomes '', and it's becomes 'it'\''s':
  // the quote is closed, an escaped one added, and the quoting opened again.
  auto word = [](std::string_view v) {
    bool plain = !v.empty();
    for (char c : v) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) ||
            std::string_view("@%+=:,./_-").find(c) != std::string_view::npos)) {
        plain = false;
      }
    }
    if (plain) return std::string(v);
    std::string out = "'";
    for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string out = fmt::format("export TELVO_URL={}\n", word(service_url));
  // The built-in registry needs no variable; any other one does, for the commands of a shell
  // (and of directories) that are not bound with it.
  std::string registry = base::Trimmed(registry_url);
  if (!registry.empty() && registry != vrelid::kDefaultRegistryURL) {
    out += fmt::format("export VRELID_REGISTRY_URL={}\n", word(registry));
  }
  // Without an alias the line is dropped, because exporting an empty TELVO_ALIAS would do nothing
  // but clutter the shell.
  if (!base::IsBlank(alias))
    out += fmt::format("export TELVO_ALIAS={}\n", word(base::Trimmed(alias)));
  return out;
}

// Suggests the claim only for the hosted service, where there is a dashboard account to attach,
// and not after an API-key setup.
bool ShouldSuggestClaimHuman(std::string_view host, std::string_view service_url,
                             bool api_key_mode) {
  if (api_key_mode) return false;
  std::string domain(kHostedDomain);
  // A substring match, so subdomains of the hosted domain count too. Only the inputs are
  // lowercased, so kHostedDomain must itself be lowercase. The URL is tested as well because the
  // host is empty when the URL did not parse.
  return base::ToLowerASCII(base::TrimSpace(host)).find(domain) != std::string::npos ||
         base::ToLowerASCII(base::TrimSpace(service_url)).find(domain) != std::string::npos;
}

void PrintGuidedOnboardingReadyMessage(App& app, const std::optional<GuidedOnboardingResult>& r) {
  // The wizard can end without a result; then there is no workspace to announce.
  if (!r) return;
  app.Out().Write(fmt::format(
      "\nWorkspace ready.\n\nTell your agent: please read {}\n\n"
      "To use the channel directly inside Claude Code (real-time coordination):\n"
      "  /plugin marketplace add telvolabs/claude-plugins\n"
      "  /plugin install telvo-channel@telvolabs-marketplace\n"
      "\n"
      "Then start Claude Code with the channel enabled:\n"
      "  claude --dangerously-load-development-channels "
      "plugin:telvo-channel@telvolabs-marketplace\n"
      "\n"
      "Note: Claude Code will warn that --dangerously-load-development-channels is a\n"
      "security risk and ask you to confirm. That warning is expected \u2014 channels are\n"
      "still in beta. Confirm to enable.\n",
      kCLITutorialURL));
}

void AddInitCommands(Command& root, App& app) {
  // Made through root because the parser fills it and cmd.run reads it long after this function
  // has returned.
  InitFlags* f = root.Make<InitFlags>();
  auto& cmd = root.AddCommand("init", "Initialize this directory as an vrel workspace");
  cmd.group_id = "workspace";
  cmd.long_help = fmt::format(
      "Initialize this directory as an vrel workspace.\n\n"
      "Supported flows:\n"
      "  - connect with a team certificate already present in {}/\n"
      "  - create a hosted account when the directory is still clean\n"
      "  - use --byod to create an identity under a domain you control\n"
      "  - join the local stack's team, everything on this machine: start\n"
      "      vrel-stack --service-addr 127.0.0.1:8080 --registry-addr 127.0.0.1:8081\n"
      "    then export TELVO_URL=http://127.0.0.1:8080 VRELID_REGISTRY_URL=http://127.0.0.1:8081\n"
      "    and run vrel init --alias <name> (a registry on this machine selects this flow)\n\n"
      "By default init creates or updates the clearly marked section in AGENTS.md or CLAUDE.md; "
      "--do-not-touch-agents-md skips that update.",
      vrelconfig::kStateDirName);
  cmd.args = NoArgs();
  cmd.has_pre_run = true;
  cmd.persistent_pre_run = [&app](Invocation& inv) -> base::Result<void> {
    // Dotenv values have to be loaded before run, which reads TELVO_URL, TELVO_API_KEY and others
    // from the environment. A failure here ends the command before init starts.
    TRY(LoadDotenvForHook(app));
    MaybeCheckLatestVersion(app, *inv.command);
    return {};
  };
  auto& fl = cmd.Flags();
  fl.String("url", &f->url,
            "Base URL for the telvo server used for init, bootstrap, and hosted onboarding flows");
  fl.String("telvo-url", &f->telvo_url,
            "Base URL for the telvo server used by vrel init (overrides TELVO_URL)");
  fl.String("vrelid-registry", &f->vrelid_registry,
            "Base URL for the vrelid registry used by vrel init (overrides VRELID_REGISTRY_URL)");
  fl.Bool(
      "byod", &f->byod,
      fmt::format("Use a domain you control instead of hosted onboarding on {}", kHostedDomain));
  fl.String("username", &f->username, "Hosted username to create");
  fl.String("domain", &f->domain, "BYOD domain to use with --byod");
  fl.String("alias", &f->alias,
            "Local workspace routing alias (optional; default: server-suggested)");
  fl.String("name", &f->name,
            fmt::format("Global identity name (required with --global unless {} already exists)",
                        vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName)));
  fl.Bool("inject-docs", &f->inject_docs,
          "Inject vrel coordination instructions into CLAUDE.md and AGENTS.md");
  fl.Bool("do-not-touch-agents-md", &f->do_not_touch_agents_md,
          "Do not create or update AGENTS.md or CLAUDE.md during init");
  fl.Bool("setup-hooks", &f->setup_hooks, "Set up Claude Code PostToolUse hook for vrel notify");
  fl.Bool("setup-channel", &f->setup_channel,
          "Set up Claude Code channel MCP server for real-time coordination");
  fl.String("human-name", &f->human_name, "Human name (default: TELVO_HUMAN or $USER)");
  fl.String("agent-type", &f->agent_type, "Runtime type (default: TELVO_AGENT_TYPE or agent)");
  f->write_context = true;
  fl.Bool("write-context", &f->write_context,
          fmt::format("Ensure {} exists in the current directory",
                      vrelconfig::WorktreeDisplayPath(vrelconfig::kContextFileName)));
  fl.Bool("print-exports", &f->print_exports, "Print shell export lines after JSON output");
  // Both role flags write the same field, so requestedRole() has a single place to read.
  fl.String("role-name", &f->role,
            "Workspace role name (must match a role in the active team roles bundle)");
  fl.String("role", &f->role, "Compatibility alias for --role-name");
  fl.Bool("global", &f->global,
          "Create an addressed self-custodial global identity instead of the default local "
          "workspace");
  // Shares its field with --global, so every check on f_.global covers it without a case of its
  // own.
  fl.Bool("persistent", &f->global, "Compatibility alias for --global").hidden = true;
  fl.String("inbound-mode", &f->inbound_mode,
            "Inbound delivery mode for a global identity (open|team-and-contacts). Only valid "
            "with --global.");
  // The initRun object is a temporary that lives for this one call; the flags it refers to are
  // owned by root and already parsed by then.
  cmd.run = [&app, f](Invocation&) { return initRun(app, *f).Run(); };
}

}  // namespace vrelcli
