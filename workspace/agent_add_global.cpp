/*
 * Gives an agent a global identity: claims its address at the VRELID registry, obtains a team
 * certificate, writes identity and membership into the agent's home and connects it.
 * AddGlobalAgent and JoinAgentsGlobalIdentity both lock the home, obtain a signing key with a
 * pending state, and hand them to claimAndFinishGlobal. That pending state, saved in the home,
 * records how far the claim and the certificate got, so a rerun goes on with the same key. A fresh
 * run deletes its files when the registry surely refused the claim; once the claim may have been
 * applied, key and state stay on disk.
 */
#include "workspace/agent_add_global.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/cli_error.h"
#include "base/file_lock.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/user_state.h"
#include "vrelconfig/yaml_doc.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/registry_types.h"
#include "workspace/agent_layout.h"
#include "workspace/agent_source.h"
#include "workspace/encryption_key_setup.h"
#include "workspace/init_connect.h"
#include "workspace/invite_redeem.h"
#include "workspace/membership.h"
#include "workspace/onboarding_state.h"
#include "workspace/onboarding_urls.h"
#include "workspace/team_admin.h"
#include "workspace/team_alias.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;
namespace yd = vrelconfig::yamldoc;

// Purely textual: "a/./b" and "a/x/../b" both become "a/b", without touching the disk or resolving
// symlinks. The lock path is built from this form, so that such spellings of one home share one
// lock.
std::string cleanHome(std::string_view home) {
  return fs::path(std::string(home)).lexically_normal().string();
}

// Undoes newGlobalPending: the whole state directory goes, signing key included, so this must not
// run once a claim may have been applied. The home itself is removed only when nothing else is in
// it; if it cannot be read, is_empty returns false and it stays.
void cleanupNewAgentsAddGlobalPending(std::string_view home) {
  std::string h = cleanHome(home);
  std::error_code ec;
  fs::remove_all(vrelconfig::WorktreeStateDir(h), ec);
  if (fs::is_empty(h, ec)) fs::remove(h, ec);
}

// For failures after the claim was applied. The message repeats the add command with shell-quoted
// values from the pending state, not from the flags of this run, and passes the original error on
// as the cause.
base::Error retryError(const AgentsAddGlobalPendingState& s, std::string_view home,
                       const base::Error& err) {
  return base::Error::Wrap(
      fmt::format("{}\n\nVRELID accepted the global address claim for {}. Retry with:\n  vrel "
                  "agents add --global {} --namespace {} --team {}\nDo not delete {} or "
                  "{} unless you intentionally abandon this claim.",
                  err.Message(), s.global_address, base::ShellQuote(s.responsibility),
                  base::ShellQuote(s.domain), base::ShellQuote(s.team_name),
                  AgentsAddGlobalPendingPath(home),
                  vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName)),
      err);
}

// A refusal the registry gave for certain; anything else (a deadline, a lost reply, a server
// failure) may have been applied.
bool definiteRefusal(const base::Error& err) {
  // A conflict answer counts as a refusal whatever status it came with.
  if (err.As<vrelid::AtomicAddressClaimConflictError>() != nullptr) return true;
  const auto* re = err.As<vrelid::RegistryError>();
  // The range is 400 to 499: a 404 means the claim was turned down, while a 500 or 503 leaves open
  // whether it was applied. An error of any other type also lands on the open side.
  return re != nullptr && re->status_code >= 400 && re->status_code < 500;
}

// Turns a conflict code into advice the user can act on. An unknown code is shown as it came, with
// the registry's message; an error that is no conflict, such as a timeout, takes the plain wording
// at the end and is not a usage error.
base::Error claimError(const AgentsAddGlobalPendingState& s, const base::Error& err) {
  if (const auto* c = err.As<vrelid::AtomicAddressClaimConflictError>()) {
    std::string code = base::Trimmed(c->code);
    if (code == "primitive_disabled" || code == "primitive_not_supported") {
      return base::UsageErrorf(
          "VRELID registry at {} does not support atomic address claims; upgrade vrelid-service "
          "before using vrel agents add --global",
          s.registry_url);
    }
    if (code == "did_taken_different_key") {
      return base::UsageErrorf(
          "global identity {} is already registered to a different key; restore the original "
          "{} or choose a different global name",
          s.did_vrel, vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName));
    }
    if (code == "namespace_not_registered") {
      return base::UsageErrorf(
          "namespace {} is not registered at VRELID; run vrel id namespace prepare-controller, "
          "publish/check _vrelid, then retry",
          s.domain);
    }
    if (code == "namespace_authority_invalid") {
      return base::UsageErrorf(
          "namespace controller key for {} does not match VRELID; run vrel id namespace "
          "check-txt --domain {} and restore the matching ~/.vrelid controller key",
          s.domain, s.domain);
    }
    if (code == "address_taken_different_owner") {
      return base::UsageErrorf(
          "global address {} is already claimed by another identity; rerun vrel agents add "
          "--global with a different --identity-prefix or naming pattern",
          s.global_address);
    }
    return base::UsageErrorf("atomic global address claim failed with {}: {}", code,
                             c->error_message);
  }
  return base::Errorf("claim global address {} at VRELID: {}", s.global_address, err);
}

}  // namespace

// Rebuilds plan and output from the pending state, so that the rerun uses the alias, role and
// address of the first run instead of newly planned ones. Needs `b.pending` to be set and, when
// `declared` is true, an entry for the responsibility in `b.spec.agents`, since at() throws
// without one. Changes memory only; AddGlobalAgent writes the layout later.
base::Result<void> ApplyAgentsAddGlobalResume(const AgentsOptions& f, AgentsAddBuild& b,
                                              bool declared) {
  const auto& s = *b.pending;
  auto& p = b.plan;
  auto& o = b.output;
  std::string role = base::Trimmed(s.role_name);
  // A state without a role can still be resumed when the layout declares the agent, because its
  // entry names the role. With neither source the resume is refused.
  if (role.empty() && declared) role = base::Trimmed(b.spec.agents.at(p.responsibility).role_name);
  if (role.empty()) {
    return base::Fail(base::UsageErrorf("pending global add for {} is missing role_name",
                                        base::Quote(p.responsibility)));
  }
  p.role_name = role;
  p.name = p.alias = base::Trimmed(s.alias);
  p.identity_scope = "global";
  p.global_address = base::Trimmed(s.global_address);
  o.layout_only = false;
  o.role_name = role;
  o.role_created = false;
  o.identity_prefix = base::Trimmed(s.identity_prefix);
  o.team_source = "byot";
  // The stored prefix wins, since it belongs to the address that may already be claimed. With
  // "ops" pending and "dev" given, "ops" stays and a warning is added. The flag is normalized
  // before the comparison, so a spelling that normalizes to the stored prefix gives no warning.
  if (!base::IsBlank(f.identity_prefix)) {
    std::string given = TRY(NormalizeAgentsNamingField("identity-prefix", f.identity_prefix));
    if (given != o.identity_prefix) {
      o.warnings.push_back(
          fmt::format("using pending identity prefix {}; --identity-prefix {} is ignored on retry",
                      o.identity_prefix, given));
    }
  }
  if (!declared) {
    // The first run stopped before the layout was written: declare it now.
    if (!b.spec.roles.contains(role)) {
      TeamBootstrapRoleSpec r;
      r.title = TitleFromSlug(role);
      r.file = "roles/" + role + ".md";
      b.spec.roles[role] = r;
      std::error_code ec;
      // A role missing from the spec may still have its file, left by a run that stopped before
      // team.yaml was written. Such a file does not count as created, and the later layout write
      // is told so through this flag.
      o.role_created = !fs::exists(b.layout.agents_root + "/" + r.file, ec);
    }
    TeamBootstrapAgentSpec entry;
    entry.role_name = role;
    entry.identity_scope = "global";
    entry.work = "repo_root";
    entry.home_template = "home/" + p.responsibility;
    b.spec.agents[p.responsibility] = entry;
  }
  // Copied last, so that the output shows the plan with the resumed values.
  o.agent = p;
  return {};
}

base::Result<vrelid::AtomicAddressClaimResult> DefaultClaimAgentsAddGlobalAddress(
    const base::Context& ctx, vrelid::RegistryClient& client, std::string_view registry_url,
    const vrelid::AtomicAddressClaimParams& params) {
  // The error is passed on untouched, because claimAndFinishGlobal decides by its type whether the
  // key may be deleted.
  return client.ClaimIdentityAddressAt(ctx, registry_url, params);
}

base::Result<void> DefaultConnectAgentsAddGlobal(const base::Context& ctx, Report& report,
                                                 std::string_view dir, std::string_view service_url,
                                                 std::string_view role) {
  CertificateConnectOptions o{
      std::string(dir), std::string(service_url), std::string(role), "", "", ""};
  TRY(InitCertificateConnectWithOptions(ctx, o, report));
  return {};
}

// Works in two recorded stages, signing and registering, and skips a stage the pending state marks
// as done. `s` is changed in place, so the caller sees the progress too.
base::Result<LocalTeamBootstrapResult> EnsureAgentsAddGlobalCertificate(
    const base::Context& ctx, vrelid::RegistryClient& client, std::string_view registry_url,
    std::string_view controller_key, std::string_view identity_key, AgentsAddGlobalPendingState& s,
    std::string_view home) {
  (void)identity_key;
  // Runs on a resume as well, because the team key it returns is needed both to sign and to
  // register the certificate.
  auto team = TRY(workspace::EnsureLocalTeamRegistered(ctx, &client, registry_url, s.domain,
                                                       s.team_name, "", controller_key));
  if (!s.certificate) {
    s.certificate =
        TRY(vrelid::SignTeamCertificate(team.team_key, team.team_id, s.current_did_key, s.did_vrel,
                                        s.global_address, s.alias, "global", "persistent"));
    // Saved before registration: a run killed in between registers this same certificate next time
    // instead of signing a second one.
    TRY(SaveAgentsAddGlobalPending(home, &s));
  }
  if (!s.certificate_registered) {
    TRY(RefuseAliasHeldByAnotherIdentity(ctx, client, registry_url, s.domain, s.team_name, s.alias,
                                         s.current_did_key, s.did_vrel));
    auto r = client.RegisterCertificate(ctx, registry_url, s.domain, s.team_name, &*s.certificate,
                                        team.team_key);
    // An earlier run can have registered the certificate and stopped before the flag below was
    // saved. The registry then answers that it is already registered, which here counts as
    // success.
    if (!r && r.error().As<vrelid::CertificateAlreadyRegisteredError>() == nullptr) {
      return base::Fail(base::Errorf("register team certificate: {}", r.error()));
    }
    s.certificate_registered = true;
    TRY(SaveAgentsAddGlobalPending(home, &s));
  }
  return LocalTeamBootstrapResult{team.team_id, team.team_did_key, team.team_key_path,
                                  *s.certificate};
}

namespace {

// What claimAndFinishGlobal works on: the pending state, and the private key that belongs to its
// `current_did_key`.
struct prepared {
  AgentsAddGlobalPendingState state;
  std::string key;
  // True only when newGlobalPending made the files in this run. It is the permission to delete
  // them on failure; a resumed state keeps it false, as an earlier attempt may have reached the
  // registry.
  bool created = false;
};

// Checks the plan, makes the identity's key and writes it, then the pending state that lets a
// rerun finish; nothing reaches the registry here.
base::Result<prepared> newGlobalPending(const AgentsOptions& f, const std::string& home,
                                        const TeamBootstrapAgentPlan& plan,
                                        std::string_view identity_prefix,
                                        const std::string& team_id) {
  prepared out;
  auto addr = TRY(workspace::ParseMemberAddress(plan.global_address));
  auto parts = TRY(vrelid::ParseTeamID(team_id));
  // Both must lie in one namespace, because the controller key loaded for this single domain
  // authorizes the address claim and is also used to register the team.
  if (addr.domain != parts.domain) {
    return base::Fail(base::UsageErrorf(
        "global address namespace {} does not match team namespace {}", addr.domain, parts.domain));
  }
  // The service URL and the registry URL are checked before the key is generated, so a mistyped
  // flag leaves nothing on disk.
  std::string service = AgentsServiceURL(f);
  auto normalized = NormalizeTelvoBaseURL(service);
  if (!normalized) return base::Fail(base::Errorf("invalid --telvo-url: {}", normalized.error()));
  auto client = TRY(clientsetup::NewConfiguredRegistryClient());
  if (!base::IsBlank(f.registry)) {
    if (auto r = client.SetFallbackRegistryURL(base::Trimmed(f.registry)); !r) {
      return base::Fail(base::Errorf("invalid --registry: {}", r.error()));
    }
  }
  auto kp = TRY(vrelid::GenerateKeypair());
  auto& s = out.state;
  s.responsibility = base::Trimmed(plan.responsibility);
  s.role_name = base::Trimmed(plan.role_name);
  s.alias = base::Trimmed(plan.alias);
  s.global_address = base::Trimmed(plan.global_address);
  s.identity_prefix = base::Trimmed(identity_prefix);
  s.domain = parts.domain;
  s.address_name = addr.name;
  s.team_name = parts.name;
  s.team_id = team_id;
  // Both identifiers come from the same public key, so the key file alone is enough to check on a
  // resume that the state belongs to it.
  s.did_vrel = vrelid::ComputeStableID(kp.public_key);
  s.current_did_key = vrelid::ComputeDIDKey(kp.public_key);
  // Read back from the client after the --registry flag was applied, so the state records the
  // registry that is in effect even when no flag was given.
  s.registry_url = base::Trimmed(client.defaultRegistryURL());
  s.telvo_url = *normalized;
  s.created_at = base::FormatRFC3339(base::SystemNow());
  std::error_code ec;
  std::string state_dir = vrelconfig::WorktreeStateDir(home);
  fs::create_directories(state_dir, ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", state_dir, ec.message()));
  fs::permissions(state_dir, fs::perms::owner_all, ec);
  // The key is on disk before the registry hears of it.
  if (auto r = vrelid::writePrivateKey(vrelconfig::WorktreeSigningKeyPath(home), kp.private_key);
      !r) {
    // Deleting the key is harmless at this point, as no registry has seen it yet.
    cleanupNewAgentsAddGlobalPending(home);
    return base::Fail(r.error());
  }
  if (auto r = SaveAgentsAddGlobalPending(home, &s); !r) {
    cleanupNewAgentsAddGlobalPending(home);
    return base::Fail(r.error());
  }
  out.key = kp.private_key;
  out.created = true;
  return out;
}

// Resumes the pending state when the build found one, otherwise starts a new one. On a resume the
// key is loaded and never generated anew, because the claim is bound to it.
base::Result<prepared> prepareAgentsAddGlobalPending(const AgentsOptions& f, AgentsAddBuild& b) {
  const std::string& home = b.plan.home_dir;
  prepared out;
  if (b.pending) {
    auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(home));
    if (!key)
      return base::Fail(base::Errorf("load pending global add signing key: {}", key.error()));
    // The bytes from offset 32 on are the public key, the same input from which newGlobalPending
    // computed `current_did_key`. A different result means the key file was replaced, and
    // continuing would sign for an identity the state does not describe.
    std::string did = vrelid::ComputeDIDKey(key->substr(32));
    if (did != base::Trimmed(b.pending->current_did_key)) {
      return base::Fail(base::UsageErrorf(
          "pending global add signing key does not match {}; restore the original "
          "{} or remove the pending state after backing it up",
          AgentsAddGlobalPendingPath(home),
          vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName)));
    }
    out.state = *b.pending;
    out.key = *key;
    // A rerun uses the flags it is given now: a mistyped URL of the failed run is replaced.
    auto& s = out.state;
    bool changed = false;
    if (!base::IsBlank(f.telvo_url)) {
      auto n = NormalizeTelvoBaseURL(base::Trimmed(f.telvo_url));
      if (!n) return base::Fail(base::Errorf("invalid --telvo-url: {}", n.error()));
      // The service URL may change at any stage of the add, unlike the registry below, which is
      // fixed once the claim was applied.
      changed = changed || *n != s.telvo_url;
      s.telvo_url = *n;
    }
    if (!base::IsBlank(f.registry)) {
      auto client = TRY(clientsetup::NewConfiguredRegistryClient());
      if (auto r = client.SetFallbackRegistryURL(base::Trimmed(f.registry)); !r) {
        return base::Fail(base::Errorf("invalid --registry: {}", r.error()));
      }
      std::string given = base::Trimmed(client.defaultRegistryURL());
      // Giving the same registry again is accepted even after the claim, so the command suggested
      // in the error below works.
      if (given != base::Trimmed(s.registry_url)) {
        if (s.atomic_claim_applied) {
          // The address now lives at the first registry; the rest of the add must go there.
          return base::Fail(base::UsageErrorf(
              "the global address claim for {} was applied at {}; rerun without --registry or "
              "with --registry {}",
              s.global_address, s.registry_url, s.registry_url));
        }
        s.registry_url = given;
        changed = true;
      }
    }
    // Saved so that a later rerun without the flags keeps the corrected URLs. A refused registry
    // change returns earlier and leaves the file as it was.
    if (changed) TRY(SaveAgentsAddGlobalPending(home, &s));
    return out;
  }
  std::string team_id = TRY(ExpectedAgentsProvisionTeamID(f));
  return newGlobalPending(f, home, b.plan, b.output.identity_prefix, team_id);
}

}  // namespace

namespace {

// The registry claim of the address, then the certificate, identity, membership and connection,
// each step recorded in the pending state at `home` so that a rerun continues where a failure
// stopped. `before_certificate` runs once the claim is applied (the layout write of `add`).
base::Result<void> claimAndFinishGlobal(
    const base::Context& parent, Report& report, const std::string& home, prepared& p,
    std::string_view role, const std::function<base::Result<void>()>& before_certificate) {
  auto& steps = AgentsAddStepsFor();
  auto& s = p.state;
  auto controller = vrelconfig::LoadControllerKey(s.domain);
  // Starts as a failure that is replaced once the controller key has loaded. The key is judged
  // first below, so this placeholder text is not what the user sees.
  base::Result<vrelid::RegistryClient> client = base::Fail("registry client");
  if (controller) client = clientsetup::NewConfiguredRegistryClient();
  // The registry of the pending state is used, not the flag, so that a rerun reaches the one that
  // may already hold the address.
  if (controller && client && !base::IsBlank(s.registry_url)) {
    if (auto r = client->SetFallbackRegistryURL(base::Trimmed(s.registry_url)); !r)
      client = base::Fail(r.error());
  }
  if (!controller || !client) {
    // Nothing was sent in this run, so a fresh key and state can go; those of a resumed add must
    // stay.
    if (p.created) cleanupNewAgentsAddGlobalPending(home);
    if (!controller) {
      return base::Fail(
          base::Errorf("load namespace controller key for {}: {}", s.domain, controller.error()));
    }
    return base::Fail(client.error());
  }
  std::string registry = base::Trimmed(client->defaultRegistryURL());
  // One budget of 45 seconds covers the claim, the certificate and the connection together. If the
  // claim takes 40, about 5 remain for the rest, and running out there leaves a state that a rerun
  // can finish.
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(45));

  // Three outcomes: applied, surely refused, or unknown. Only a sure refusal in a run that made
  // the key itself deletes the files.
  if (!s.atomic_claim_applied) {
    vrelid::AtomicAddressClaimParams params;
    params.domain = s.domain;
    params.address_name = s.address_name;
    params.did_vrel = s.did_vrel;
    params.current_did_key = s.current_did_key;
    params.identity_signing_key = p.key;
    params.namespace_controller_signing_key = *controller;
    params.identity_custody = "self";
    params.namespace_custody = "self";
    auto claimed = steps.claim_global_address(ctx, *client, registry, params);
    if (!claimed) {
      if (!definiteRefusal(claimed.error())) {
        // The registry may have applied it: keep the key and the state so a rerun can finish.
        base::Error e = claimError(s, claimed.error());
        return base::Fail(base::Error::Wrap(
            fmt::format("{}\n\nThe claim may have reached VRELID. Retry with:\n  vrel agents add "
                        "--global {} --namespace {} --team {}\nDo not delete {} or "
                        "{} before the retry.",
                        e.Message(), base::ShellQuote(s.responsibility), base::ShellQuote(s.domain),
                        base::ShellQuote(s.team_name), AgentsAddGlobalPendingPath(home),
                        vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName)),
            e));
      }
      // A resumed state survives even a sure refusal, since an earlier attempt with the same key
      // may have been applied.
      if (p.created) cleanupNewAgentsAddGlobalPending(home);
      return base::Fail(claimError(s, claimed.error()));
    }
    // Recorded before any further step. If the save fails, the state on disk still says unclaimed,
    // and the rerun sends the claim again with the same key.
    s.atomic_claim_applied = true;
    if (auto r = SaveAgentsAddGlobalPending(home, &s); !r) {
      return base::Fail(
          retryError(s, home, base::Errorf("save pending atomic-claim state: {}", r.error())));
    }
  }
  // Gathered in one lambda so that a failure of any step gets the same retry advice. Only the
  // certificate step keeps its progress in the pending state; the others run again on each rerun
  // and have to bear being repeated.
  auto rest = [&]() -> base::Result<void> {
    // Empty when called from JoinAgentsGlobalIdentity, which leaves the layout alone.
    if (before_certificate) TRY(before_certificate());
    auto team =
        TRY(steps.ensure_global_certificate(ctx, *client, registry, *controller, p.key, s, home));
    std::string cert_path =
        TRY(vrelconfig::SaveTeamCertificateForTeam(home, s.team_id, team.certificate));
    vrelconfig::WorktreeIdentity id;
    id.did = s.current_did_key;
    id.stable_id = s.did_vrel;
    id.address = s.global_address;
    id.custody = "self";
    id.lifetime = "persistent";
    id.registry_url = s.registry_url;
    id.registry_status = "registered";
    id.created_at = s.created_at;
    TRY(vrelconfig::SaveWorktreeIdentityTo(vrelconfig::IdentityFile(home), id));
    TeamAcceptInviteOutput accepted{"installed", s.team_id, s.alias, cert_path};
    TRY(UpsertAcceptedTeamMembershipState(home, &accepted, &team.certificate, s.registry_url,
                                          s.telvo_url, true));
    TRY(EnsureLocalIdentityEncryptionKeyForDir(home));
    TRY(steps.connect_global(ctx, report, home, s.telvo_url, role));
    return {};
  };
  if (auto r = rest(); !r) return base::Fail(retryError(s, home, r.error()));
  // Removed last, after the connection succeeded; until then the file is what lets a rerun resume.
  // A failure to remove it does not fail the add.
  std::error_code ec;
  fs::remove(AgentsAddGlobalPendingPath(home), ec);
  return {};
}

}  // namespace

// Gives an already planned agent a global identity in the team `team_id` without writing the
// layout. It starts from a new key and has no resume path, hence the check that the directory is
// clean.
base::Result<void> JoinAgentsGlobalIdentity(const base::Context& ctx, const AgentsOptions& f,
                                            Report& report, const TeamBootstrapAgentPlan& plan,
                                            std::string_view team_id) {
  std::string dir = cleanHome(TeamBootstrapAgentWorkspaceDir(plan));
  // The same lock name as in AddGlobalAgent, so the two cannot work on one home at the same time.
  std::string lock_path = TRY(AgentsLockPath("add-global", dir));
  auto lock = base::LockExclusive(lock_path);
  if (!lock) return base::Fail(base::Errorf("lock global add state: {}", lock.error()));
  // Checked under the lock, so that no other global add can fill the directory between this check
  // and the writing of the key.
  TRY(EnsureConnectTargetClean(dir));
  prepared p = TRY(newGlobalPending(f, dir, plan, "", std::string(team_id)));
  return claimAndFinishGlobal(ctx, report, dir, p, base::Trimmed(plan.role_name), {});
}

// Runs the global add for the plan in `b`, fresh or resumed. The lock is taken before the pending
// state is prepared and is held by a local until the function returns, so two runs cannot both
// create a key for one home.
base::Result<void> AddGlobalAgent(const base::Context& ctx, const AgentsOptions& f, Report& report,
                                  AgentsAddBuild& b) {
  const std::string home = b.plan.home_dir;
  std::string lock_path = TRY(AgentsLockPath("add-global", cleanHome(home)));
  auto lock = base::LockExclusive(lock_path);
  if (!lock) return base::Fail(base::Errorf("lock global add state: {}", lock.error()));
  prepared p = TRY(prepareAgentsAddGlobalPending(f, b));
  auto& steps = AgentsAddStepsFor();
  // The layout writes are passed in as a callback that runs after the claim was applied: a refused
  // address leaves team.yaml and the role files unchanged.
  TRY(claimAndFinishGlobal(
      ctx, report, home, p, base::Trimmed(b.plan.role_name), [&]() -> base::Result<void> {
        // The home first, team.yaml last: the layout names the agent only once its files exist.
        TRY(WriteAgentsAddHome(b.plan));
        TRY(steps.materialize(b.layout.agents_root, b.layout.customer_repo_root, b.plan));
        return WriteAgentsAddLayoutFiles(b.layout, b.spec, b.plan, b.output.role_created);
      }));
  // Set only after everything succeeded, so on an error the output does not report the agent as
  // added.
  b.output.dry_run = false;
  b.output.team_source = "byot";
  return {};
}

}  // namespace workspace
