// Local-stack init: with the identity registry on this machine, `vrel init` creates everything
// itself: an agent key, the namespace "local" (controller key in the user's store), the team
// "default" (team key in the user's store), a certificate for the agent, then the connect.
#include "workspace/init_local.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/cli_error.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "clientsetup/base_url.h"
#include "clientsetup/client.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_types.h"
#include "workspace/identity_log_keep.h"
#include "workspace/init_connect.h"
#include "workspace/onboarding_state.h"
#include "workspace/team_alias.h"

namespace workspace {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLocalDomain = "local";
constexpr std::string_view kLocalTeam = "default";

// The command that frees `alias` in the local team, from any directory of this HOME: it names
// the team, as a directory that failed to bind has none, and the registry, when the
// environment's is not this one.
std::string freeAliasCommand(const std::string& alias, const std::string& registry_url) {
  std::vector<std::string> args{"vrel",         "team",
                                "remove-agent", alias,
                                "--team-id",    fmt::format("{}:{}", kLocalTeam, kLocalDomain)};
  auto configured = clientsetup::NewConfiguredRegistryClient();
  if (!configured || base::Trimmed(configured->defaultRegistryURL()) != registry_url) {
    args.push_back("--registry");
    args.push_back(registry_url);
  }
  return base::FormatShellCommand(args);
}

}  // namespace

base::Result<ConnectOutput> RunImplicitLocalInit(const base::Context& parent,
                                                 const LocalInitOptions& o, Report& report) {
  const std::string& dir = o.dir;
  const std::string& service_url = o.service_url;
  const std::string& registry_url = o.registry_url;
  if (base::IsBlank(dir)) return base::Fail("working directory is required");
  if (base::IsBlank(service_url)) return base::Fail("telvo URL is required");
  if (base::IsBlank(registry_url)) return base::Fail("vrelid registry URL is required");
  std::string alias(base::TrimSpace(o.alias));
  if (alias.empty()) {
    return base::Fail(base::UsageErrorf(
        "--alias is required when vrel init targets a localhost vrelid registry"));
  }
  // The identity plan: the name is the alias lower-cased; the key of the namespace "local"
  // comes from the user's store or is created there; the agent key is the one an interrupted
  // run left in .vrel/, else a fresh one.
  TRY(NormalizeIDCreateName(alias));
  base::FileLock lock = TRY(LockDirectorySetup(dir));
  std::optional<std::string> kept = TRY(ResumableSigningKey(dir));
  std::string controller_key = TRY(LoadOrCreateControllerKey(kLocalDomain, registry_url));
  vrelid::RegistryClient registry = TRY(clientsetup::NewConfiguredRegistryClient());
  if (auto r = registry.SetFallbackRegistryURL(registry_url); !r) {
    return base::Fail(base::Errorf("invalid planned registry URL: {}", r.error()));
  }
  std::vector<std::string> rerun_words{"vrel", "init", "--alias", alias};
  rerun_words.insert(rerun_words.end(), o.rerun_flags.begin(), o.rerun_flags.end());
  std::string rerun = base::FormatShellCommand(rerun_words);
  // Registry failures say which side failed; an unreachable one says how to start it.
  auto registryFailure = [&](const base::Error& err) {
    if (vrelid::HTTPStatusCode(err) == 404) {
      // A registry that knows none of its own routes may be the coordination service: the two
      // URLs given the other way round.
      auto answers = clientsetup::ResolveWorkingBaseURL(parent.WithTimeout(std::chrono::seconds(5)),
                                                        nullptr, registry_url);
      if (answers) {
        return base::Error::Wrap(
            fmt::format("{} (given as the registry URL) answers as the coordination service: the "
                        "two URLs look swapped. TELVO_URL (or --telvo-url) is the service URL, "
                        "what vrel-stack prints as service=; VRELID_REGISTRY_URL (or "
                        "--vrelid-registry) is the registry URL, what it prints as registry= "
                        "(the registry said: {})",
                        registry_url, err.Message()),
            err);
      }
    }
    if (IsRegistryUnavailableError(err)) {
      return base::Errorf(
          "local vrelid registry {} is not reachable; start the local stack (for "
          "example {}) and retry: {}",
          registry_url, o.start_hint, err);
    }
    return err;
  };

  // The agent key is on disk before any registry step: whatever the registry comes to hold,
  // its key exists. A key this run made goes again only when nothing can hold it.
  std::string agent_key;
  std::optional<NewSigningKeyFile> key_file;
  if (kept) {
    agent_key = *kept;
    report.Info(fmt::format("Resuming with the signing key already in {}",
                            vrelconfig::WorktreeSigningKeyPath(dir)));
  } else {
    agent_key = TRY(vrelid::GenerateKeypair()).private_key;
    key_file = TRY(NewSigningKeyFile::Save(dir, agent_key));
  }
  auto failed = [&](const base::Error& cause, const base::Error& shown) {
    if (key_file) return key_file->Failed(cause, shown);
    if (IsAliasInUseRefusal(cause)) {
      return base::Errorf(
          "{} (the signing key stays in {}; the rerun, or `vrel init --alias <another alias>`, "
          "finishes with it)",
          shown, vrelconfig::WorktreeSigningKeyPath(dir));
    }
    return base::Errorf("{} (the signing key stays in {}; run `{}` again to finish)", shown,
                        vrelconfig::WorktreeSigningKeyPath(dir), rerun);
  };

  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  auto team = EnsureLocalTeam(ctx, registry, registry.default_registry_url, kLocalDomain,
                              kLocalTeam, controller_key);
  if (!team) return base::Fail(failed(team.error(), registryFailure(team.error())));
  std::optional<vrelid::TeamCertificate> cert;
  if (kept) {
    // An earlier run may have registered a certificate for this key and been stopped before
    // storing it: that one is used, not a second one.
    auto found = FindRegisteredMemberCertificate(ctx, registry, registry.default_registry_url,
                                                 kLocalDomain, kLocalTeam, agent_key, alias);
    if (!found) return base::Fail(failed(found.error(), registryFailure(found.error())));
    cert = *found;
  }
  if (!cert) {
    auto issued = vrelid::SignTeamCertificate(team->team_key, team->team_id,
                                              vrelid::ComputeDIDKey(agent_key.substr(32)), "", "",
                                              alias, "local", "");
    if (!issued) return base::Fail(failed(issued.error(), issued.error()));
    if (key_file) key_file->Sending();
    auto r = registry.RegisterCertificate(ctx, registry.default_registry_url, kLocalDomain,
                                          kLocalTeam, &*issued, team->team_key);
    if (!r) {
      base::Error err = base::Errorf("register certificate at registry: {}", r.error());
      if (IsAliasInUseRefusal(r.error())) {
        err = AliasHeldByAnotherKeyError(
            alias, r.error(), freeAliasCommand(alias, registry.default_registry_url), rerun);
      }
      return base::Fail(failed(r.error(), registryFailure(err)));
    }
    cert = *issued;
  }
  if (key_file) key_file->Bound();
  TRY(vrelconfig::SaveTeamCertificateForTeam(dir, cert->team_id, *cert));
  CertificateConnectOptions connect{dir,
                                    service_url,
                                    std::string(base::TrimSpace(o.role)),
                                    std::string(base::TrimSpace(o.human_name)),
                                    std::string(base::TrimSpace(o.agent_type)),
                                    ""};
  auto out = InitCertificateConnectWithOptions(parent, connect, report);
  if (!out) {
    // The registry holds the key now: the key and certificate stay for the rerun, which
    // connects with them.
    return base::Fail(base::Errorf(
        "the registry certified the agent, but the coordination service refused or did not "
        "answer: {} (the signing key and certificate stay in {}; run `{}` again to connect "
        "with them)",
        out.error(), vrelconfig::WorktreeStateDir(dir), rerun));
  }
  return out;
}

namespace {

// Of this directory's signing key and the keys its rotations archived, the one whose did:vrel is
// `did_vrel`: the identity's first key, where its registration starts. "" when none is here.
std::string firstIdentityKey(std::string_view dir, std::string_view did_vrel,
                             const std::string& current) {
  if (vrelid::ComputeStableID(vrelid::Ed25519PublicKeyOf(current)) == did_vrel) return current;
  std::error_code ec;
  fs::path archive = fs::path(vrelconfig::WorktreeStateDir(dir)) / "rotated";
  for (fs::directory_iterator it(archive, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".key") continue;
    auto key = vrelid::LoadSigningKey(it->path().string());
    if (key && vrelid::ComputeStableID(vrelid::Ed25519PublicKeyOf(*key)) == did_vrel) return *key;
  }
  return "";
}

// Of this directory's archived keys, the one whose did:key is `did_key`; "" when none is.
std::string archivedKeyOf(std::string_view dir, const std::string& did_key) {
  std::error_code ec;
  fs::path archive = fs::path(vrelconfig::WorktreeStateDir(dir)) / "rotated";
  for (fs::directory_iterator it(archive, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".key") continue;
    auto key = vrelid::LoadSigningKey(it->path().string());
    if (key && vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(*key)) == did_key) return *key;
  }
  return "";
}

// The log this directory stands for: the one it kept, continued by the entry of a rotation cut
// short after its key became the active one. Nothing when it does not end at `current_did`.
std::optional<std::vector<vrelid::DidKeyEvidence>> directoryLog(std::string_view dir,
                                                                const std::string& did_vrel,
                                                                const std::string& current_did) {
  auto kept = LoadKeptIdentityLog(dir, did_vrel);
  if (!kept) return std::nullopt;
  if (base::Trimmed(kept->back().new_did_key) == current_did) return kept;
  auto entry = LoadPendingRotationEntry(vrelconfig::RotationDir(dir), did_vrel);
  if (!entry) return std::nullopt;
  auto continued = ContinuedIdentityLog(*std::move(kept), *entry, did_vrel);
  if (!continued || base::Trimmed(continued->back().new_did_key) != current_did) {
    return std::nullopt;
  }
  return continued;
}

// Whether an unfinished rotation of this directory moves the identity to `did_key`: the registry
// holding that key is the rotation's own doing, which `vrel id rotate-key` finishes.
bool pendingRotationTo(std::string_view dir, const std::string& did_vrel,
                       const std::string& did_key) {
  auto entry = LoadPendingRotationEntry(vrelconfig::RotationDir(dir), did_vrel);
  return entry && base::Trimmed(entry->new_did_key) == did_key;
}

// The identity's address, registered to it again when the registry lost it (a registration cut
// short between its log and its address). An address held by another identity is an error.
base::Result<void> ensureAddress(const base::Context& ctx, vrelid::RegistryClient& registry,
                                 const std::string& url, const std::string& domain,
                                 const vrelconfig::IdentityAddressParts& address,
                                 const std::string& did_vrel, const std::string& current_did,
                                 const std::string& shown, Report& report) {
  auto held = registry.GetNamespaceAddressAt(ctx, url, domain, address.name);
  if (held) {
    if (base::Trimmed(held->did_vrel) == did_vrel) return {};
    return base::Fail(fmt::format(
        "the registry at {} holds the address {} for {}, not for this directory's identity {}", url,
        shown, base::Trimmed(held->did_vrel), did_vrel));
  }
  const auto* refusal = held.error().As<vrelid::RegistryError>();
  if (refusal == nullptr || refusal->status_code != 404) {
    return base::Fail(
        base::Errorf("look up the address {} at the registry: {}", shown, held.error()));
  }
  std::string controller_key = TRY(LoadOrCreateControllerKey(domain, url));
  TRY(EnsureStandaloneNamespace(ctx, registry, url, domain, controller_key));
  if (auto r = registry.RegisterAddressAt(ctx, url, domain, address.name, did_vrel, current_did,
                                          controller_key);
      !r) {
    return base::Fail(
        base::Errorf("register the address {} of {} again: {}", shown, did_vrel, r.error()));
  }
  report.Info(fmt::format("Registered the address {} of {} again at {}", shown, did_vrel, url));
  return {};
}

// The registry's log of the identity brought to the one this directory stands for, when the
// registry holds an earlier part of it (given back by the holder of an older key, or missing a
// rotation it lost). Any other log at the registry is an error that says how it differs.
base::Result<void> bringRegistryLogUpToDate(const base::Context& ctx, std::string_view dir,
                                            vrelid::RegistryClient& registry,
                                            const std::string& url, const std::string& did_vrel,
                                            const std::string& current, const std::string& held_key,
                                            Report& report) {
  std::string current_did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(current));
  std::string kept_path = KeptIdentityLogPath(dir);
  auto mine = directoryLog(dir, did_vrel, current_did);
  if (!mine) {
    // No log kept here: a registration from the identity's first key cut short before its
    // rotation to the key in use is finished from the archived key the registry holds.
    if (std::string archived = archivedKeyOf(dir, held_key); !archived.empty()) {
      if (auto r = registry.RotateDIDKey(ctx, url, did_vrel, archived, current); !r) {
        return base::Fail(
            base::Errorf("register the current key of {} again: {}", did_vrel, r.error()));
      }
      return {};
    }
    return base::Fail(fmt::format(
        "the registry at {} names {} as the current key of {}, not this directory's key {}, and "
        "{} holds no log of the identity that ends at this directory's key to set it right",
        url, held_key, did_vrel, current_did, kept_path));
  }
  auto theirs = registry.GetDIDLog(ctx, url, did_vrel);
  if (!theirs) {
    return base::Fail(
        base::Errorf("read the log of {} at the registry: {}", did_vrel, theirs.error()));
  }
  size_t common = 0;
  while (common < theirs->size() && common < mine->size() &&
         base::Trimmed((*theirs)[common].entry_hash) == base::Trimmed((*mine)[common].entry_hash)) {
    ++common;
  }
  if (common < theirs->size()) {
    if (common == mine->size()) {
      return base::Fail(fmt::format(
          "the registry at {} holds a log of {} that goes on past this directory's key {} to {}: "
          "the key of this directory was rotated away elsewhere",
          url, did_vrel, current_did, held_key));
    }
    return base::Fail(fmt::format(
        "the registry at {} holds a log of {} that differs from the one kept in {} at entry {} "
        "(its current key {} is not this directory's key {}); it was not changed",
        url, did_vrel, kept_path, common + 1, held_key, current_did));
  }
  if (auto r = registry.RestoreDIDLog(ctx, url, did_vrel, *mine, current); !r) {
    return base::Fail(
        base::Errorf("bring the registry's log of {} up to date: {}", did_vrel, r.error()));
  }
  report.Info(fmt::format(
      "The registry at {} held {} of the {} entries of the log of {}; it has them all again", url,
      theirs->size(), mine->size(), did_vrel));
  return {};
}

}  // namespace

// Each step is looked at from the registry, so a run cut short at any point is finished by the
// next one.
base::Result<void> RestoreGlobalIdentity(const base::Context& ctx, std::string_view dir,
                                         vrelid::RegistryClient& registry, const std::string& url,
                                         Report& report) {
  auto loaded = vrelconfig::LoadWorktreeIdentityFromDir(dir);
  if (!loaded) return {};  // no identity file (a local member), or one the connect reports
  const vrelconfig::WorktreeIdentity& id = loaded->identity;
  std::string did_vrel = base::Trimmed(id.stable_id);
  if (did_vrel.empty() || base::Trimmed(id.custody) != "self") return {};
  vrelconfig::IdentityAddressParts address = vrelconfig::CutIdentityAddress(id.address);
  if (!address.ok) return {};
  std::string domain = vrelconfig::NormalizeDomain(address.domain);
  if (!TRY(vrelconfig::ControllerKeyExists(domain))) return {};
  std::string shown = base::Trimmed(id.address);
  std::string current = TRY(vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(dir)));
  std::string current_did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(current));
  auto held = registry.ResolveKeyAt(ctx, url, did_vrel);
  if (held) {
    std::string held_key = base::Trimmed(held->current_did_key);
    if (held_key != current_did) {
      if (pendingRotationTo(dir, did_vrel, held_key)) {
        report.Info(
            fmt::format("The key rotation of {} to {} is unfinished here; run `vrel id rotate-key` "
                        "to finish it",
                        did_vrel, held_key));
        return ensureAddress(ctx, registry, url, domain, address, did_vrel, held_key, shown,
                             report);
      }
      TRY(bringRegistryLogUpToDate(ctx, dir, registry, url, did_vrel, current, held_key, report));
    }
    // Kept up to date here too (an identity made before logs were kept); best effort.
    (void)KeepIdentityLog(ctx, registry, url, dir, did_vrel, current_did);
    return ensureAddress(ctx, registry, url, domain, address, did_vrel, current_did, shown, report);
  }
  const auto* refusal = held.error().As<vrelid::RegistryError>();
  if (refusal == nullptr || refusal->status_code != 404) {
    return base::Fail(base::Errorf("look up {} at the registry: {}", did_vrel, held.error()));
  }
  std::string controller_key = TRY(LoadOrCreateControllerKey(domain, url));
  // The log kept here, ending at the key the directory signs with, goes back as it was signed:
  // every client that verified it before finds the same head.
  if (auto mine = directoryLog(dir, did_vrel, current_did)) {
    TRY(EnsureStandaloneNamespace(ctx, registry, url, domain, controller_key));
    if (auto r = registry.RestoreDIDLog(ctx, url, did_vrel, *mine, current); !r) {
      return base::Fail(base::Errorf("register {} again: {}", did_vrel, r.error()));
    }
    report.Info(
        fmt::format("Registered the identity {} ({}) again at {}, with its log of {} "
                    "entries as it was",
                    did_vrel, shown, url, mine->size()));
    (void)KeepIdentityLog(ctx, registry, url, dir, did_vrel, current_did);
    return ensureAddress(ctx, registry, url, domain, address, did_vrel, current_did, shown, report);
  }
  std::string first = firstIdentityKey(dir, did_vrel, current);
  if (first.empty()) {
    report.Warn(fmt::format(
        "Warning: the registry at {} does not know {}, and its first signing key is not in {}, "
        "so it cannot be registered again from here",
        url, did_vrel, vrelconfig::WorktreeStateDir(dir)));
    return {};
  }
  TRY(EnsureStandaloneNamespace(ctx, registry, url, domain, controller_key));
  vrelid::AtomicAddressClaimParams claim;
  claim.domain = domain;
  claim.address_name = address.name;
  claim.did_vrel = did_vrel;
  claim.current_did_key = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(first));
  claim.identity_signing_key = first;
  claim.namespace_controller_signing_key = controller_key;
  if (auto r = registry.ClaimIdentityAddressAt(ctx, url, claim); !r) {
    return base::Fail(base::Errorf("register {} again: {}", did_vrel, r.error()));
  }
  if (first != current) {
    if (auto r = registry.RotateDIDKey(ctx, url, did_vrel, first, current); !r) {
      return base::Fail(
          base::Errorf("register the current key of {} again: {}", did_vrel, r.error()));
    }
  }
  (void)KeepIdentityLog(ctx, registry, url, dir, did_vrel, current_did);
  report.Info(fmt::format("Registered the identity {} ({}) again at {}", did_vrel, shown, url));
  return {};
}

namespace {

// One certificate of the directory registered again, when this HOME holds the keys of its team
// and namespace.
base::Result<void> restoreCertificate(const base::Context& parent,
                                      const vrelid::TeamCertificate& cert,
                                      std::string_view registry_url, Report& report) {
  auto team_id = vrelid::ParseTeamID(base::Trimmed(cert.team_id));
  if (!team_id) return {};
  std::string domain = team_id->domain;
  std::string team_name = team_id->name;
  if (!TRY(vrelconfig::ControllerKeyExists(domain)) ||
      !TRY(vrelconfig::TeamKeyExists(domain, team_name))) {
    return {};
  }
  // Loading it through the store also records this registry as the namespace's (a stack that
  // came back on new ports): invites minted from now on name it.
  std::string controller_key = TRY(LoadOrCreateControllerKey(domain, registry_url));
  std::string team_key = TRY(vrelconfig::LoadTeamKey(domain, team_name));
  if (vrelid::ComputeDIDKey(std::string_view(team_key).substr(32)) !=
      base::Trimmed(cert.team_did_key)) {
    return {};  // a certificate of another team key: not this HOME's to register
  }
  vrelid::RegistryClient registry = TRY(clientsetup::NewConfiguredRegistryClient());
  if (auto r = registry.SetFallbackRegistryURL(registry_url); !r) {
    return base::Fail(base::Errorf("invalid registry URL: {}", r.error()));
  }
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  const std::string& url = registry.default_registry_url;
  TRY(EnsureLocalTeam(ctx, registry, url, domain, team_name, controller_key));
  auto r = registry.RegisterCertificate(ctx, url, domain, team_name, &cert, team_key);
  if (r) {
    report.Info(fmt::format("Registered this directory's certificate for {} in {} again at {}",
                            base::Trimmed(cert.alias), base::Trimmed(cert.team_id), url));
    return {};
  }
  if (r.error().As<vrelid::CertificateAlreadyRegisteredError>() != nullptr) return {};
  if (IsAliasInUseRefusal(r.error())) return base::Fail(AliasInUseError(cert.alias));
  return base::Fail(base::Errorf("register certificate at registry: {}", r.error()));
}

}  // namespace

base::Result<void> RestoreLocalRegistration(const base::Context& parent, std::string_view dir,
                                            std::string_view registry_url, Report& report) {
  {
    vrelid::RegistryClient registry = TRY(clientsetup::NewConfiguredRegistryClient());
    if (auto r = registry.SetFallbackRegistryURL(registry_url); !r) {
      return base::Fail(base::Errorf("invalid registry URL: {}", r.error()));
    }
    base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
    TRY(RestoreGlobalIdentity(ctx, dir, registry, registry.default_registry_url, report));
  }
  CertificateForConnect chosen = TRY(LoadCertificateForConnect(dir));
  TRY(restoreCertificate(parent, chosen.cert, registry_url, report));
  // The directory's other memberships come back too; one that cannot is only reported, the
  // team in use is connected all the same.
  auto stored = vrelconfig::ListTeamCertificates(dir);
  if (!stored) return {};
  for (const vrelconfig::StoredTeamCertificate& other : *stored) {
    if (base::Trimmed(other.certificate.certificate_id) ==
        base::Trimmed(chosen.cert.certificate_id)) {
      continue;
    }
    if (auto r = restoreCertificate(parent, other.certificate, registry_url, report); !r) {
      report.Warn(fmt::format("Warning: could not register the certificate of team {} again: {}",
                              other.team_id, r.error().Message()));
    }
  }
  return {};
}

}  // namespace workspace
