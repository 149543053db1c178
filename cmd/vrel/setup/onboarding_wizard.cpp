// The guided onboarding wizard: reconnect (key and certificate already here), the local stack
// (a registry on this machine: bound as `vrel init --alias` binds), hosted sign-up (a username
// on the hosted service, which issues the certificate and an API key), or the own-domain path;
// then the optional agent-tool setup.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/local_stack.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/settings.h"
#include "cmd/vrel/setup/agent_tools.h"
#include "cmd/vrel/setup/init_connect.h"
#include "cmd/vrel/setup/init_flows.h"
#include "vrelconfig/dotenv_origin.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_types.h"
#include "vrelid/service/onboarding.h"
#include "workspace/git_runtime_state.h"
#include "workspace/init_connect.h"
#include "workspace/onboarding_state.h"
#include "workspace/onboarding_urls.h"
#include "workspace/setup_hosted_signup.h"
#include "workspace/setup_init_urls.h"

namespace vrelcli {

namespace fs = std::filesystem;

namespace {

// Needs both the signing key and at least one certificate. A key alone gives false, which lets
// hostedPath resume an interrupted sign-up with it. A failed lookup or an unreadable certificate
// list also counts as false, not as an error.
bool hasReconnectState(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(vrelconfig::WorktreeSigningKeyPath(dir), ec)) return false;
  auto certs = vrelconfig::ListTeamCertificates(dir);
  return certs && !certs->empty();
}

// False for an error that is not a RegistryError, so callers testing for 404 or 409 let other
// failures through to their general handling.
bool isRegistryStatus(const base::Error& err, int status) {
  const auto* r = err.As<vrelid::RegistryError>();
  return r != nullptr && r->status_code == status;
}

// Connects again with the key and certificate already in the directory. The service comes from the
// option, else from the directory's workspace file, else from the wizard's default.
base::Result<std::optional<GuidedOnboardingResult>> reconnectPath(
    App& app, const GuidedOnboardingOptions& o) {
  workspace::ServiceURLs urls;
  if (!base::IsBlank(o.service_url)) {
    urls = TRY(workspace::ResolveOnboardingServiceURLs(SelectionOptionsOf(app), o.service_url));
  } else {
    auto ws = vrelconfig::LoadWorktreeWorkspaceFromDir(o.working_dir);
    // Only a missing workspace file leads on to the default service. One that exists but can't be
    // loaded stops here, so the directory is not silently connected to a different service.
    if (!ws && !vrelconfig::IsNotExist(ws.error())) return base::Fail(ws.error());
    if (ws && !base::IsBlank(ws->workspace.telvo_url)) {
      urls = TRY(workspace::ResolveOnboardingServiceURLs(SelectionOptionsOf(app),
                                                         ws->workspace.telvo_url));
    } else {
      // Only the service member is set on this branch; that is enough, because the connect below
      // reads nothing else from urls.
      urls.service = TRY(workspace::ResolveGuidedOnboardingTelvoURL(""));
    }
  }
  // The three empty strings are the human name, agent type and API key: a reconnect passes none of
  // them, even if the options hold a name or type.
  workspace::ConnectOutput out = TRY(
      InitCertificateConnectWithOptions(app, o.working_dir, urls.service, o.role_name, "", "", ""));
  PrintOutput(app, ConnectJSON(out), [&] { return FormatConnect(out); });
  TRY(RunGuidedPostInitSetup(app, o));
  return std::optional<GuidedOnboardingResult>(GuidedOnboardingResult{});
}

// The hosted service checks the name; the reasons it gives have their own wording here.
base::Result<std::string> promptAvailableHostedUsername(App& app, const std::string& onboarding) {
  // Ends with an available name, a failed prompt or a failed check; an unavailable name only
  // prints its reason and asks again.
  for (;;) {
    std::string name = TRY(PromptRequiredStringWithIO("Username", "", app.In(), app.Err()));
    // The 15 seconds start anew for each check, after the name is typed, so a slow typist doesn't
    // use them up.
    auto check =
        vrelid::CheckUsername(app.Ctx().WithTimeout(std::chrono::seconds(15)), onboarding, name);
    if (!check) {
      // A 404 is read as a server without hosted onboarding, where another name would not help, so
      // it ends the loop with advice instead of asking again.
      if (isRegistryStatus(check.error(), 404)) {
        return base::Fail(UsageErrorf(
            "hosted onboarding is not available on this server; rerun `vrel init --byod` with a "
            "domain you control"));
      }
      return base::Fail(check.error());
    }
    if (check->available) return name;
    std::string reason = base::Trimmed(check->reason);
    if (reason == "reserved") {
      app.Err().Write(fmt::format("Username {} is reserved. Choose another.\n", base::Quote(name)));
    } else if (reason == "invalid_format") {
      app.Err().Write(
          "Username must use lowercase letters, numbers, or hyphens and be 3-39 characters.\n");
    } else if (reason == "taken") {
      app.Err().Write(
          fmt::format("Username {} is already taken. Try another.\n", base::Quote(name)));
    } else {
      // Also covers an empty reason or one not listed above, so a new reason from the service
      // still gets an answer.
      app.Err().Write(
          fmt::format("Username {} is not available. Try another.\n", base::Quote(name)));
    }
  }
}

// Without a service or registry chosen, init signs up on the hosted service, which needs a
// username; a user who meant the local stack learns here how to choose it instead, with where
// it listens when an earlier start kept that.
std::string missingUsernameText() {
  // The kept addresses are shown plainly in the sentence but shell-quoted in the export command,
  // since that part is meant to be pasted into a shell.
  if (auto kept = clientsetup::ReadLocalStackAddresses()) {
    return fmt::format(
        "missing required flag: --username (the hosted sign-up); to use the local stack instead "
        "(it listens at service {}, registry {}, as kept in {}; start `vrel-stack` if it is not "
        "running), export TELVO_URL={} VRELID_REGISTRY_URL={}, then run `vrel init --alias "
        "<name>` again",
        kept->service_url, kept->registry_url, kept->file, base::ShellQuote(kept->service_url),
        base::ShellQuote(kept->registry_url));
  }
  return "missing required flag: --username (the hosted sign-up); to use the local stack "
         "instead, start `vrel-stack --service-addr 127.0.0.1:8080 --registry-addr "
         "127.0.0.1:8081` and export TELVO_URL=http://127.0.0.1:8080 "
         "VRELID_REGISTRY_URL=http://127.0.0.1:8081, then run `vrel init --alias <name>` again";
}

// `resuming`: an earlier run's key is here and may have signed up the name already, so a name
// the service calls taken goes to the sign-up, which tells whose it is.
base::Result<std::string> resolveHostedUsername(App& app, const std::string& onboarding,
                                                const GuidedOnboardingOptions& o, bool resuming) {
  // Four cases: a blank name is refused when non-interactive, asked for without a check when
  // resuming, and otherwise asked for until available; a given name is checked once, unless
  // resuming. A given name that is unavailable is an error even in an interactive run.
  std::string name = base::Trimmed(o.username);
  if (name.empty()) {
    if (o.non_interactive) return base::Fail(UsageErrorf("{}", missingUsernameText()));
    if (resuming) return PromptRequiredStringWithIO("Username", "", app.In(), app.Err());
    return promptAvailableHostedUsername(app, onboarding);
  }
  if (resuming) return name;
  auto check =
      vrelid::CheckUsername(app.Ctx().WithTimeout(std::chrono::seconds(15)), onboarding, name);
  if (!check) {
    if (isRegistryStatus(check.error(), 404)) {
      return base::Fail(UsageErrorf(
          "hosted onboarding is not available on this server; use --byod with a domain you "
          "control"));
    }
    return base::Fail(check.error());
  }
  if (check->available) return name;
  std::string reason = base::Trimmed(check->reason);
  // A blank reason is shown as "unavailable", so the parentheses in the message are never empty.
  return base::Fail(UsageErrorf("username {} is not available ({})", base::Quote(name),
                                reason.empty() ? "unavailable" : reason));
}

// Signs up on the hosted service and connects the directory. The order is: check the options, find
// the service URLs, lock the directory, settle username and alias, settle the key, sign up, store
// the identity, connect. Until the sign-up succeeds, a failure in the loop goes through the lambda
// `failed`, which adds what to do with the key.
base::Result<std::optional<GuidedOnboardingResult>> hostedPath(App& app,
                                                               const GuidedOnboardingOptions& o) {
  // As every other way of creating an identity: an existing key or identity is never replaced
  // (it may be a global identity's only key).
  TRY(workspace::ResumableSigningKey(o.working_dir));
  // Checked ahead of URL discovery, so an unattended run lacking a flag hears of that first.
  // Either --alias or --name satisfies the second test, whatever the value of global.
  if (o.non_interactive) {
    if (base::IsBlank(o.username)) return base::Fail(UsageErrorf("{}", missingUsernameText()));
    if (base::IsBlank(o.alias) && base::IsBlank(o.name)) {
      return base::Fail(UsageErrorf("missing required flag: --{}", o.global ? "name" : "alias"));
    }
  }
  auto urls = workspace::DiscoverOnboardingServiceURLs(o.service_url);
  if (!urls) {
    // An interactive user is moved to the own-domain path with the same options; an unattended run
    // fails instead, since that path needs a domain the caller may not have given.
    if (!o.non_interactive) {
      app.Err().Write("Managed onboarding is not available here. Switching to BYOD.\n");
      return ExecuteBYODPath(app, o);
    }
    return base::Fail(UsageErrorf(
        "hosted onboarding is not available on this server; use --byod with a domain you control"));
  }
  // A key alone is what an interrupted sign-up left: the service may hold it already, so the
  // sign-up goes on with it. (Taken after the switch to the own-domain path, which takes it.)
  base::FileLock setup_lock = TRY(workspace::LockDirectorySetup(o.working_dir));
  // Looked up a second time because the first look was made without the lock, and another run may
  // have written a key since. This answer decides between resuming and starting fresh.
  std::optional<std::string> kept = TRY(workspace::ResumableSigningKey(o.working_dir));
  std::string username = TRY(resolveHostedUsername(app, urls->onboarding, o, kept.has_value()));
  std::string alias = base::Trimmed(o.alias);
  // --alias wins over --name when both are given. The chosen value is used for the sign-up whether
  // or not the identity is global.
  if (alias.empty()) alias = base::Trimmed(o.name);
  if (alias.empty()) {
    if (o.non_interactive) {
      return base::Fail(UsageErrorf("missing required flag: --{}", o.global ? "name" : "alias"));
    }
    alias = TRY(PromptRequiredStringWithIO(o.global ? "Agent name" : "Agent alias", "alice",
                                           app.In(), app.Err()));
  }
  // The kept string holds both halves: its bytes from offset 32 on are used as the public key, the
  // whole string as the private key. The substr call relies on a string of at least 32 bytes, as a
  // shorter one would make it throw.
  vrelid::Keypair key =
      kept ? vrelid::Keypair{kept->substr(32), *kept} : TRY(vrelid::GenerateKeypair());
  std::optional<workspace::NewSigningKeyFile> new_key_file;
  if (kept) {
    app.Err().Write(fmt::format("Resuming with the signing key already in {}\n",
                                vrelconfig::WorktreeSigningKeyPath(o.working_dir)));
  } else {
    // Saved before the service is contacted: if the run is cut off after the service has accepted
    // the key, the next run finds it here and can resume.
    new_key_file = TRY(workspace::NewSigningKeyFile::Save(o.working_dir, key.private_key));
  }
  // Null exactly when resuming. The code below uses this to tell a key made by this run from one
  // it must leave alone.
  workspace::NewSigningKeyFile* key_file = new_key_file ? &*new_key_file : nullptr;
  // A key an earlier run left is never removed: the failure says how to finish with it. The
  // service answers this key's own sign-up again, so a name it calls taken is someone else's.
  auto failed = [&](const base::Error& cause, const base::Error& shown) {
    // `cause` selects the advice and `shown` is the text the user sees; they differ when a 409 is
    // reworded as a usage error. A key made by this run is left to its NewSigningKeyFile.
    if (key_file != nullptr) return key_file->Failed(cause, shown);
    std::vector<std::string> head{"vrel", "init"};
    if (o.global) head.push_back("--global");
    std::vector<std::string> named{o.global ? "--name" : "--alias", alias};
    std::string path = vrelconfig::WorktreeSigningKeyPath(o.working_dir);
    // Repeating the same name would be refused again, so the advice asks for another. With alias
    // bob and no --global, it reads `vrel init --username <another name> --alias bob`.
    if (isRegistryStatus(cause, 409)) {
      return base::Errorf(
          "{} (the signing key of the earlier run stays in {}; run `{} --username <another name> "
          "{}` to finish with it)",
          shown, path, base::FormatShellCommand(head), base::FormatShellCommand(named));
    }
    // Here the same command may work later, so it is given in full: for username acme and alias
    // bob, `vrel init --username acme --alias bob`.
    std::vector<std::string> same = head;
    for (const std::string& a : {std::string("--username"), username, named[0], named[1]}) {
      same.push_back(a);
    }
    return base::Errorf(
        "{} (the signing key of the earlier run stays in {}; run `{}` again to finish with it)",
        shown, path, base::FormatShellCommand(same));
  };
  // Runs again only when an interactive sign-up is refused with 409. Key and alias stay the same
  // from round to round; only the username changes.
  for (;;) {
    auto h = workspace::ProvisionHostedIdentity(
        app.Ctx(),
        {key, urls->onboarding, urls->registry, username, alias, o.global, o.inbound_mode},
        key_file);
    if (!h) {
      // 409 means the name went to someone else, possibly between the availability check and this
      // call. Other failures can't be cured by a new name and end the sign-up.
      if (!isRegistryStatus(h.error(), 409)) return base::Fail(failed(h.error(), h.error()));
      if (key_file != nullptr) key_file->Refused();
      if (o.non_interactive) {
        // The 409 is passed on as the cause, so a resumed run still gets the advice to pick
        // another name, while the message is the plain usage error.
        return base::Fail(failed(
            h.error(), UsageErrorf("username {} is not available (taken)", base::Quote(username))));
      }
      app.Err().Write(fmt::format("Username {} was taken during signup. Choose another.\n",
                                  base::Quote(username)));
      // This name is checked for availability even when resuming, unlike the first one: it is a
      // new choice, not the name the earlier run may have signed up.
      auto next = promptAvailableHostedUsername(app, urls->onboarding);
      if (!next) return base::Fail(failed(next.error(), next.error()));
      username = *next;
      continue;
    }
    // Must come before the connect, which works from this directory. Failures from here on are
    // returned without the advice of `failed`, since the sign-up itself is done; once the key and
    // a certificate are in place, a new run takes the reconnect path.
    TRY(workspace::PersistHostedIdentity(o.working_dir, *h, o.global));
    workspace::ConnectOutput out = TRY(InitCertificateConnectWithOptions(
        app, o.working_dir, urls->service, o.role_name, o.human_name, o.agent_type, h->api_key));
    PrintOutput(app, ConnectJSON(out), [&] { return FormatConnect(out); });
    TRY(RunGuidedPostInitSetup(app, o));
    // Asked last, when the directory is already connected, so an error in this question doesn't
    // undo the sign-up.
    if (o.offer_optional_setup && !o.non_interactive) {
      TRY(PromptHostedClaimHuman(app, urls->onboarding, o.working_dir));
    }
    return std::optional<GuidedOnboardingResult>(GuidedOnboardingResult{});
  }
}

// The registry of a guided setup that binds to the local stack as `vrel init --alias` does: one
// on this machine (--vrelid-registry, else VRELID_REGISTRY_URL), with nothing asked of the
// hosted or own-domain paths. None otherwise.
base::Result<std::optional<std::string>> localStackRegistry(const GuidedOnboardingOptions& o) {
  // Any option that belongs to another path (own domain, global identity, username, domain or
  // name) rules the local stack out before the registry is even resolved, so a bad registry URL
  // raises no error here in those cases.
  if (!o.local_stack_when_named || o.byod || o.global || !base::IsBlank(o.username) ||
      !base::IsBlank(o.domain) || !base::IsBlank(o.name)) {
    return std::optional<std::string>();
  }
  std::string registry = TRY(workspace::ResolveInitVRELIDRegistryURL(o.registry_url));
  // A registry on another machine gives an empty result, not an error, and the wizard goes on to
  // the hosted path.
  if (!workspace::InitBaseURLIsLocalhost(registry)) return std::optional<std::string>();
  return std::optional<std::string>(registry);
}

base::Result<std::optional<GuidedOnboardingResult>> localStackPath(App& app,
                                                                   const GuidedOnboardingOptions& o,
                                                                   const std::string& registry) {
  std::string alias = base::Trimmed(o.alias);
  if (alias.empty()) {
    // The alias is taken from the option, then TELVO_ALIAS, then a question. A variable holding
    // only spaces is trimmed to nothing and counts as unset.
    if (const char* env = std::getenv("TELVO_ALIAS"); env != nullptr) alias = base::Trimmed(env);
  }
  if (alias.empty()) {
    if (o.non_interactive) {
      return base::Fail(
          UsageErrorf("--alias is required when vrel init targets a localhost vrelid registry"));
    }
    alias = TRY(PromptRequiredStringWithIO("Agent alias", "", app.In(), app.Err()));
  }
  // Trimmed first, so an option of only spaces still gives way to TELVO_URL. If both are blank,
  // LocalStackServiceURL gets an empty string and looks for the address the stack kept.
  std::string given = base::Trimmed(o.service_url);
  if (const char* env = std::getenv("TELVO_URL"); given.empty() && env != nullptr) {
    given = base::Trimmed(env);
  }
  workspace::LocalInitOptions local{o.working_dir,
                                    TRY(LocalStackServiceURL(app, given, registry)),
                                    registry,
                                    alias,
                                    o.role_name,
                                    o.human_name,
                                    o.agent_type,
                                    LocalStackHint(),
                                    {}};
  auto chosen = vrelconfig::EnvironmentValueOf("VRELID_REGISTRY_URL");
  // True when the option or the variable names a registry for this run; a blank value doesn't
  // count. BindToLocalStack replaces a registry kept earlier for the directory only in that case.
  bool chosen_now = !base::IsBlank(o.registry_url) || (chosen && !base::IsBlank(*chosen));
  workspace::ConnectOutput out = TRY(BindToLocalStack(app, local, chosen_now));
  PrintOutput(app, ConnectJSON(out), [&] { return FormatConnect(out); });
  TRY(RunGuidedPostInitSetup(app, o));
  return std::optional<GuidedOnboardingResult>(GuidedOnboardingResult{});
}

}  // namespace

// Files go to the root of the git worktree, or to the working directory when no root is found:
// started in repo/sub, the setup writes to repo. Each path calls this after its connect, so an
// error here leaves the directory connected.
base::Result<void> RunGuidedPostInitSetup(App& app, const GuidedOnboardingOptions& o) {
  auto root = workspace::CurrentGitWorktreeRootFromDir(o.working_dir);
  std::string target = root ? *root : o.working_dir;
  // do_not_touch_agents_md wins when both flags are set. This step doesn't depend on
  // offer_optional_setup, so it also runs where no questions may be asked.
  if (o.inject_docs && !o.do_not_touch_agents_md) {
    PrintInjectDocsResult(app, InjectAgentDocs(app, target));
  }
  if (!o.offer_optional_setup) return {};
  bool channel = TRY(PromptYesNoWithIO(
      "Set up Claude Code channel for real-time coordination?\n  (Alternative: install the plugin "
      "with /plugin install telvo-channel@telvolabs-marketplace)",
      true, app.In(), app.Err()));
  // Channel and hooks are alternatives: accepting the channel returns before the hooks question,
  // as the hooks are only the polling fallback.
  if (channel) {
    PrintChannelMCPResult(app, workspace::SetupChannelMCP(target, nullptr));
    return {};
  }
  // The default is no here, so pressing Enter at both questions sets up the channel, and declining
  // the channel then pressing Enter sets up nothing.
  if (TRY(PromptYesNoWithIO("Set up Claude hooks for vrel notify? (polling fallback)", false,
                            app.In(), app.Err()))) {
    PrintClaudeHooksResult(app, workspace::SetupClaudeHooks(target, nullptr));
  }
  return {};
}
base::Result<bool> PromptYesNoWithIO(std::string_view question, bool default_yes, LineReader& in,
                                     Writer& out) {
  // The default is passed on as the text "y" or "n" and parsed like a typed answer: with
  // default_yes false, an empty answer becomes "n" and gives false, while " YES " is trimmed and
  // lower-cased and gives true.
  std::string answer =
      TRY(PromptStringWithIO(fmt::format("{} (y/n)", question), default_yes ? "y" : "n", in, out));
  std::string a = base::ToLowerASCII(base::TrimSpace(answer));
  if (a == "y" || a == "yes") return true;
  if (a == "n" || a == "no") return false;
  return base::Fail(UsageErrorf("please answer y or n"));
}

base::Result<std::optional<GuidedOnboardingResult>> ExecuteGuidedOnboardingWizard(
    App& app, const GuidedOnboardingOptions& o) {
  if (base::IsBlank(o.working_dir)) return base::Fail("working directory is required");
  // The order of these tests matters. Existing state comes first, so a directory with key and
  // certificate is reconnected even when byod is set, and no second identity is made. The
  // own-domain choice comes next, then the local stack; the hosted sign-up takes what is left.
  if (hasReconnectState(o.working_dir)) return reconnectPath(app, o);
  if (o.byod) return ExecuteBYODPath(app, o);
  // `vrel run` in a shell with the local stack exported binds to it, as `vrel init --alias`
  // there would, not to a hosted account.
  if (auto registry = TRY(localStackRegistry(o))) return localStackPath(app, o, *registry);
  return hostedPath(app, o);
}

// Gives other files access to the loop above, which is local to this one.
base::Result<std::string> PromptAvailableHostedUsername(App& app, const std::string& onboarding) {
  return promptAvailableHostedUsername(app, onboarding);
}

}  // namespace vrelcli
