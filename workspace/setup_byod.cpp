/*
 * Sets up an agent under a domain the user controls. RunBYODOnboarding settles the name and
 * domain, locks the directory, and has prepareBYODPlan derive the keys, ids and DNS record that
 * the later steps share. confirmAndVerifyDNS then stands between the plan and the registry calls,
 * which accept the namespace, claim an address for a global identity and obtain the team
 * certificate. The signing key is on disk before the registry sees it, and key and certificate are
 * stored before the final connect, so an interrupted run can be taken up again with the same key.
 */
#include "workspace/setup_byod.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/cli_error.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_types.h"
#include "workspace/identity_log_keep.h"
#include "workspace/onboarding_state.h"
#include "workspace/onboarding_urls.h"

namespace workspace {

namespace fs = std::filesystem;

namespace {

// Blanks and letter case are ignored, so " Yes " turns the check off, while an unset variable, an
// empty one or "0" leaves it on. The answer also decides whether a non-interactive run may go on
// without the check.
bool skipDNSVerify() {
  const char* v = std::getenv("VRELID_SKIP_DNS_VERIFY");
  if (v == nullptr) return false;
  std::string s = base::ToLowerASCII(base::TrimSpace(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

// The values are derived once, so the DNS record, the registry calls and the stored files agree on
// them. `needs_dns` means that no controller key for the domain was found before this run; the two
// `_key` fields at the end hold private keys.
struct byodPlan {
  std::string name, domain, address, did_vrel, did_key, controller_did, registry_url;
  std::string dns_name, dns_value, created_at;
  bool needs_dns = false;
  std::string identity_key, controller_key;
};

// The checks look at the normalized form, not at what was typed. A slash is refused because
// addresses are built as domain/name and split at the first slash; a name without a dot, such as
// "localhost", is refused too.
base::Result<std::string> normalizeDomain(std::string_view d) {
  std::string dom = vrelconfig::NormalizeDomain(d);
  if (dom.empty()) return base::Fail(base::UsageErrorf("--domain is required"));
  if (dom.find('/') != std::string::npos)
    return base::Fail(base::UsageErrorf("--domain must not contain '/'"));
  if (dom.find('.') == std::string::npos || dom.front() == '.' ||
      dom.find("..") != std::string::npos) {
    return base::Fail(base::UsageErrorf("--domain must be a fully qualified domain name"));
  }
  return dom;
}

// `kept` is the signing key an interrupted run left in the directory (ResumableSigningKey has
// refused everything else there already); the plan goes on with it.
base::Result<byodPlan> prepareBYODPlan(const std::string& dir, const std::string& name_in,
                                       const std::string& domain_in, const std::string& registry_in,
                                       vrelid::TXTResolver* resolver,
                                       const std::optional<std::string>& kept) {
  byodPlan p;
  p.name = TRY(NormalizeIDCreateName(name_in));
  p.domain = TRY(normalizeDomain(domain_in));
  std::error_code ec;
  // Both refusals come before the controller key is loaded or created, so a directory that is
  // already set up is turned away without making a key for the domain.
  if (std::string identity = vrelconfig::IdentityFile(dir); fs::exists(identity, ec)) {
    return base::Fail(base::UsageErrorf("standalone identity already exists at {}", identity));
  }
  if (std::string f = vrelconfig::WorkspaceFile(dir); fs::exists(f, ec)) {
    return base::Fail(base::UsageErrorf("refusing to overwrite existing {}", f));
  }
  std::string registry = base::Trimmed(registry_in);
  // A blank value means neither the options nor the service named a registry. The domain's own
  // record is then asked, for at most five seconds; a failed lookup or a record without a URL is
  // no error and falls through to the default registry.
  if (registry.empty()) {
    auto authority = vrelid::DiscoverAuthoritativeRegistry(
        base::Context::Background().WithTimeout(std::chrono::seconds(5)), resolver, p.domain);
    registry = authority && !authority->registry_url.empty()
                   ? authority->registry_url
                   : std::string(vrelid::kDefaultRegistryURL);
  }
  p.registry_url = registry;
  // Must be asked before the next statement, which creates a missing key: in the other order the
  // key would be found every time and the DNS step would never run. A later run for the same
  // domain finds the key and skips that step.
  p.needs_dns = !TRY(vrelconfig::ControllerKeyExists(p.domain));
  p.controller_key = TRY(LoadOrCreateControllerKey(p.domain, registry));
  // The public half of the private key starts at byte 32.
  p.controller_did = vrelid::ComputeDIDKey(p.controller_key.substr(32));
  // For a kept key the public half is cut out of it, so the did:key and did:vrel below come out
  // the same as in the interrupted run and match what the registry may already hold.
  vrelid::Keypair kp =
      kept ? vrelid::Keypair{kept->substr(32), *kept} : TRY(vrelid::GenerateKeypair());
  p.identity_key = kp.private_key;
  p.did_key = vrelid::ComputeDIDKey(kp.public_key);
  p.did_vrel = vrelid::ComputeStableID(kp.public_key);
  p.address = p.domain + "/" + p.name;
  p.dns_name = vrelid::VRELIDTXTName(p.domain);
  p.dns_value = fmt::format("vrelid=v1; controller={};", p.controller_did);
  // The registry is named in the record only when it differs from the default, so the value is
  // either "vrelid=v1; controller=<did>;" or the same text followed by " registry=<url>;".
  if (registry != vrelid::kDefaultRegistryURL)
    p.dns_value += fmt::format(" registry={};", registry);
  p.created_at = base::FormatRFC3339(base::SystemNow());
  return p;
}

// Asks and checks in a loop until the record names our controller or the user declines. A failed
// check is only reported and the question comes again, which leaves time for a new record to
// spread; declining, or an error from the prompt itself, ends the onboarding.
base::Result<void> confirmAndVerifyDNS(const BYODOnboardingOptions& o, const byodPlan& p,
                                       Report& report) {
  if (!p.needs_dns || skipDNSVerify()) return {};
  for (;;) {
    bool verify = TRY(o.confirm("Verify this DNS TXT record now?"));
    if (!verify) {
      return base::Fail(base::UsageErrorf(
          "publish the TXT record, check it with `vrel id namespace check-txt {}`, then rerun "
          "identity creation",
          base::ShellQuote(p.domain)));
    }
    auto found = vrelid::VerifyExactDomainAuthority(
        base::Context::Background().WithTimeout(std::chrono::seconds(15)), o.txt_resolver.get(),
        p.domain);
    // Finding a record is not enough: one that names another controller key is reported with both
    // ids and the loop goes on.
    if (found && found->controller_did == p.controller_did) return {};
    report.Info(found ? fmt::format("DNS TXT record names controller {}, expected {}",
                                    found->controller_did, p.controller_did)
                      : fmt::format("DNS TXT check failed: {}", found.error()));
  }
}

}  // namespace

base::Result<ConnectOutput> RunBYODOnboarding(const base::Context& base_ctx,
                                              const BYODOnboardingOptions& o, Report& report) {
  std::string label = o.global ? "Agent name" : "Agent alias";
  std::string name = o.global ? base::Trimmed(o.name) : base::Trimmed(o.alias);
  // A local run prefers the alias but accepts the name in its place: name "bob" with no alias
  // gives the agent alias "bob". A global run does not fall back to the alias, since its name
  // becomes part of the public address.
  if (name.empty() && !o.global) name = base::Trimmed(o.name);
  if (name.empty()) {
    if (o.non_interactive) {
      return base::Fail(
          base::UsageErrorf("missing required flag: --{}", o.global ? "name" : "alias"));
    }
    name = TRY(o.ask_required(label));
  }
  name = TRY(NormalizeIDCreateName(name));
  std::string domain = base::Trimmed(o.domain);
  if (domain.empty()) {
    if (o.non_interactive) return base::Fail(base::UsageErrorf("missing required flag: --domain"));
    domain = TRY(o.ask_required("Domain"));
  }
  // Used for the messages only. The domain that is acted on comes from the plan, after the
  // stricter checks of normalizeDomain.
  std::string shown_domain = vrelconfig::NormalizeDomain(domain);
  if (o.global) {
    report.Info(
        fmt::format("Creating global BYOD identity.\n  Agent name {} becomes public address {}/{}.",
                    base::Quote(name), shown_domain, name));
  } else {
    report.Info(fmt::format(
        "Creating local BYOD workspace identity.\n  Agent alias {} is used inside team {}:{}.\n"
        "  No public did:vrel address will be registered for this workspace.",
        base::Quote(name), "default", shown_domain));
  }
  ServiceURLs urls = TRY(ResolveOnboardingServiceURLs(o.selection, o.service_url));
  std::string registry_url = base::Trimmed(o.registry_url);
  if (registry_url.empty()) registry_url = base::Trimmed(urls.registry);

  // One setup of the directory at a time; a key an interrupted run left is taken up, since the
  // registry may already hold its address and certificate.
  base::FileLock lock = TRY(LockDirectorySetup(o.working_dir));
  std::optional<std::string> kept = TRY(ResumableSigningKey(o.working_dir));
  byodPlan plan =
      TRY(prepareBYODPlan(o.working_dir, name, domain, registry_url, o.txt_resolver.get(), kept));
  // The DNS step has to ask a question, so a run that may not ask stops here, before any registry
  // call. The test has to follow the plan, which is where `needs_dns` is worked out.
  if (o.non_interactive && plan.needs_dns && !skipDNSVerify()) {
    return base::Fail(base::UsageErrorf(
        "BYOD DNS setup for {} requires a TTY; rerun `vrel init --byod --domain {}` interactively "
        "after publishing the required TXT record",
        plan.domain, base::ShellQuote(plan.domain)));
  }
  // Depends on `needs_dns` alone, so the record is shown even when its verification is switched
  // off.
  if (plan.needs_dns) {
    report.Info(
        fmt::format("Create this DNS TXT record before continuing:\n  Name:  {}\n  Value: {}",
                    plan.dns_name, plan.dns_value));
  }
  TRY(confirmAndVerifyDNS(o, plan, report));
  if (kept) {
    report.Info(fmt::format("Resuming with the signing key already in {}",
                            vrelconfig::WorktreeSigningKeyPath(o.working_dir)));
  }
  // The name must stay the last argument, because the address conflict below drops it to suggest
  // the same command with another name. A global run gives, for example, `vrel init --byod
  // --global --domain example.com --name bob`.
  std::vector<std::string> rerun_args{"vrel", "init", "--byod"};
  if (o.global) rerun_args.push_back("--global");
  for (const std::string& a : {std::string("--domain"), plan.domain,
                               std::string(o.global ? "--name" : "--alias"), plan.name}) {
    rerun_args.push_back(a);
  }
  std::string rerun = base::FormatShellCommand(rerun_args);

  vrelid::RegistryClient registry = TRY(clientsetup::NewConfiguredRegistryClient());
  if (auto r = registry.SetFallbackRegistryURL(plan.registry_url); !r) {
    return base::Fail(base::Errorf("invalid planned registry URL: {}", r.error()));
  }
  // The registry calls below use the URL the client settled on, which is why it is read back here
  // and not taken from the plan.
  std::string reg_url = registry.defaultRegistryURL();
  // One limit of thirty seconds covers the registry calls together. It starts only now, so time
  // spent at the DNS prompt does not count against it.
  base::Context ctx = base_ctx.WithTimeout(std::chrono::seconds(30));
  // Comes before the claim and the certificate, since both are made under this namespace with the
  // same controller key.
  TRY(EnsureStandaloneNamespace(ctx, registry, reg_url, plan.domain, plan.controller_key));
  // The key is on disk before the registry hears of it: a claimed address stays bound to it for
  // good, and a member certificate holds its alias, so a rerun after a kill must find the key the
  // registry knows.
  std::optional<NewSigningKeyFile> key_file;
  if (!kept) key_file = TRY(NewSigningKeyFile::Save(o.working_dir, plan.identity_key));
  // A failure after the key is on disk: a key this run made goes when nothing can hold it; a
  // kept one stays, and the message says how to finish with it.
  auto failed = [&](const base::Error& err) {
    if (key_file) return key_file->Failed(err);
    if (!kept) return err;
    return base::Errorf("{} (the signing key stays in {}; run `{}` again to finish with it)", err,
                        vrelconfig::WorktreeSigningKeyPath(o.working_dir), rerun);
  };
  if (o.global) {
    vrelid::AtomicAddressClaimParams claim;
    claim.domain = plan.domain;
    claim.address_name = plan.name;
    claim.did_vrel = plan.did_vrel;
    claim.current_did_key = plan.did_key;
    claim.identity_signing_key = plan.identity_key;
    claim.namespace_controller_signing_key = plan.controller_key;
    // Marked before the request leaves: if the answer is lost, the registry may still have
    // accepted the claim, and the key must then not be treated as unused.
    if (key_file) key_file->Sending();
    // Claiming again what an earlier run of this key claimed is answered as "existing".
    if (auto r = registry.ClaimIdentityAddressAt(ctx, reg_url, claim); !r) {
      const auto* conflict = r.error().As<vrelid::AtomicAddressClaimConflictError>();
      // Only this code gets the advice on freeing the name; other conflicts and errors take the
      // general path below.
      if (conflict != nullptr && base::Trimmed(conflict->code) == "address_taken_different_owner") {
        // Another identity holds the name: running the same command again cannot help, unless
        // that identity is gone and its name is freed first (its membership, then its address).
        std::string way_out = fmt::format(
            "If the identity holding it is gone (its directory was deleted), free the name with "
            "`{}`, then `{}`, and run `{}` again",
            base::FormatShellCommand(std::vector<std::string>{
                "vrel", "team", "remove-agent", plan.name, "--team-id", "default:" + plan.domain}),
            base::FormatShellCommand(std::vector<std::string>{"vrel", "id", "namespace",
                                                              "delete-address", "--domain",
                                                              plan.domain, "--name", plan.name}),
            rerun);
        // A kept key may already be held by the registry, so it stays, and the user is offered
        // another name to finish with it.
        if (kept) {
          std::vector<std::string> other = rerun_args;
          // Drops the old name but leaves its flag. The placeholder is appended after the quoting,
          // so the message ends in a readable `--name <another name>`.
          other.pop_back();
          return base::Fail(base::UsageErrorf(
              "{} is claimed by another identity (the signing key stays in {}; run `{}` to "
              "finish with it under another name). {}",
              plan.address, vrelconfig::WorktreeSigningKeyPath(o.working_dir),
              base::FormatShellCommand(other) + " <another name>", way_out));
        }
        return base::Fail(failed(
            base::Error::Wrap(fmt::format("{}. {}; if it is still at work, choose another --name",
                                          r.error().Message(), way_out),
                              r.error())));
      }
      return base::Fail(failed(r.error()));
    }
    if (key_file) key_file->Bound();
  }
  // A global agent can carry an alias in the team that differs from its address: name "bob" with
  // alias "build" claims example.com/bob and puts "build" in the certificate.
  std::string alias = base::Trimmed(o.alias).empty() ? plan.name : base::Trimmed(o.alias);
  std::optional<vrelid::TeamCertificate> registered;
  // A key made in this run cannot be in a certificate yet, so only a kept one is looked up. If the
  // lookup fails the run stops, because going on could produce a second certificate for the same
  // member.
  if (kept) {
    // An earlier run may have registered the certificate and been stopped before storing it:
    // that one is used, not a second one.
    auto found = FindRegisteredMemberCertificate(ctx, registry, reg_url, plan.domain, "default",
                                                 plan.identity_key, alias);
    if (!found) return base::Fail(failed(found.error()));
    registered = *found;
  }
  LocalTeamMember member;
  if (registered) {
    member.team_id = registered->team_id;
    member.team_did_key = registered->team_did_key;
    member.certificate = *registered;
  } else {
    if (key_file) key_file->Sending();
    // A local member passes an empty did:vrel and address with the lifetime "ephemeral", which
    // keeps global identity fields out of its certificate.
    auto bootstrapped = BootstrapLocalTeamMemberWithLifetime(
        ctx, registry, reg_url, plan.domain, "default", plan.controller_key,
        o.global ? plan.did_vrel : "", plan.identity_key, o.global ? plan.address : "", alias,
        o.global ? "persistent" : "ephemeral");
    if (!bootstrapped) return base::Fail(failed(bootstrapped.error()));
    if (key_file) key_file->Bound();
    member = std::move(*bootstrapped);
  }
  // The connect at the end is given the directory and not the certificate, so both must be on disk
  // by then.
  TRY(PersistLocalSigningKeyAndCertificate(o.working_dir, plan.identity_key, &member.certificate));
  // Only a global identity gets this file. `did` takes the did:key and `stable_id` the did:vrel,
  // both derived from the same signing key.
  if (o.global) {
    vrelconfig::WorktreeIdentity id;
    id.did = plan.did_key;
    id.stable_id = plan.did_vrel;
    id.address = plan.address;
    id.custody = "self";
    id.lifetime = "persistent";
    id.registry_url = plan.registry_url;
    id.registry_status = "registered";
    id.created_at = plan.created_at;
    TRY(vrelconfig::SaveWorktreeIdentityTo(vrelconfig::IdentityFile(o.working_dir), id));
    // Kept beside the identity for a registry that forgets it (a restarted local stack); best
    // effort.
    (void)KeepIdentityLog(ctx, registry, reg_url, o.working_dir, plan.did_vrel, plan.did_key);
  }
  CertificateConnectOptions connect{o.working_dir, urls.service, o.role_name,
                                    o.human_name,  o.agent_type, ""};
  // Runs on the caller's context, so the thirty seconds of the registry calls do not limit it.
  return InitCertificateConnectWithOptions(base_ctx, connect, report);
}

}  // namespace workspace
