/*
 * Creates, checks and restores the keys, certificates and registry entries that setting up a
 * directory needs. The local steps guard the state directory, resume from a signing key left by an
 * unfinished run and rebuild a lost identity file. The registry steps build on each other: a
 * controller key owns a namespace, the namespace holds a team pinned to a team key, and that key
 * signs the member's certificate. Keys are written to disk before a registry is asked to bind
 * them, and existing registry entries are accepted when they match the local key, so an
 * interrupted run can be repeated.
 */
#include "workspace/onboarding_state.h"

#include <filesystem>

#include "base/atomic_file.h"
#include "base/cli_error.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifier_types.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_types.h"
#include "workspace/git_runtime_state.h"

namespace workspace {

namespace {
// The private key string carries its public key from byte 32 on, so nothing has to be derived. The
// key must have at least 32 bytes, or substr throws.
std::string didOf(std::string_view private_key) {
  return vrelid::ComputeDIDKey(private_key.substr(32));
}
}  // namespace

// The strict guard: the first guarded entry that exists stops the run, a signing key included.
// ResumableSigningKey walks the same entries but lets an unfinished run continue.
base::Result<void> EnsureConnectTargetClean(std::string_view dir) {
  TRY(EnsureRuntimeDirOwnedForInit(dir));
  TRY(EnsureTelvoRuntimeGitIgnored(dir));
  for (const vrelconfig::LayoutEntry& e :
       vrelconfig::WorktreeEntriesWith(vrelconfig::kRoleConnectGuard)) {
    std::string p = vrelconfig::WorktreeStatePath(dir, e.name);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as existing and is not
    // written through.
    bool exists = std::filesystem::exists(std::filesystem::symlink_status(p, ec));
    // An absent file may be reported through the error code as well, so that one code is no
    // failure. Others leave it unknown whether the entry exists and must stop the run.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(fmt::format("stat {}: {}", p, ec.message()));
    }
    if (exists) return base::Fail(base::UsageErrorf("refusing to overwrite existing {}", p));
  }
  return {};
}

// A returned key means that an earlier run can be resumed, an empty optional that there is nothing
// to resume, and an error that the directory must not be touched. Two guarded entries are
// tolerated: the signing key, and a certificate folder that holds no certificate.
base::Result<std::optional<std::string>> ResumableSigningKey(std::string_view dir) {
  TRY(EnsureRuntimeDirOwnedForInit(dir));
  TRY(EnsureTelvoRuntimeGitIgnored(dir));
  bool have_key = false;
  for (const vrelconfig::LayoutEntry& e :
       vrelconfig::WorktreeEntriesWith(vrelconfig::kRoleConnectGuard)) {
    std::string p = vrelconfig::WorktreeStatePath(dir, e.name);
    std::error_code ec;
    bool exists = std::filesystem::exists(std::filesystem::symlink_status(p, ec));
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(fmt::format("stat {}: {}", p, ec.message()));
    }
    if (!exists) continue;
    if (e.name == vrelconfig::kSigningKeyFileName) {
      have_key = true;
      continue;
    }
    if (e.name == vrelconfig::kTeamCertsDirName) {
      // The folder is made before the first certificate is renamed into it; what a writer
      // killed before the rename left there goes now (the caller holds the setup lock).
      base::RemoveTempsOfEndedWriters(vrelconfig::TeamCertificatesDir(dir));
      auto certs = vrelconfig::ListTeamCertificates(dir);
      // A folder that cannot be listed falls through to the refusal below, as its contents are
      // unknown.
      if (certs && certs->empty()) continue;
    }
    return base::Fail(base::UsageErrorf("refusing to overwrite existing {}", p));
  }
  // This waits for the end of the loop so that a key is not handed out while another guarded entry
  // forbids the run.
  if (!have_key) return std::optional<std::string>();
  std::string path = vrelconfig::WorktreeSigningKeyPath(dir);
  auto key = vrelid::LoadSigningKey(path);
  // An unreadable key is not treated as absent: a fresh one would take its place while a registry
  // may still know the old one.
  if (!key) {
    return base::Fail(base::Errorf(
        "{} holds the signing key of an earlier run that did not finish, and it cannot be read "
        "({}); restore it from a backup, or move it aside to start over with a new key if no "
        "registry or service holds it",
        path, key.error()));
  }
  return std::optional<std::string>(*key);
}

// Rebuilds the identity file from the signing key and a matching certificate. True means that a
// file was written; false means that something was already at the path, the key did not load or no
// certificate fitted.
base::Result<bool> RestoreGlobalIdentityFile(std::string_view dir, std::string_view registry_url) {
  std::string path = vrelconfig::IdentityFile(dir);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return false;
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(dir));
  if (!key) return false;
  std::string pub = key->substr(32);
  std::string did = vrelid::ComputeDIDKey(pub);
  std::string stable = vrelid::ComputeStableID(pub);
  for (const auto& stored : TRY(vrelconfig::ListTeamCertificates(dir))) {
    const vrelid::TeamCertificate& c = stored.certificate;
    // Both ids derived from the key must match, so another member's certificate in the folder is
    // passed over. One without an address is skipped too, since the identity file needs it.
    if (base::Trimmed(c.member_did_key) != did || base::Trimmed(c.member_did_vrel) != stable ||
        base::IsBlank(c.member_address)) {
      continue;
    }
    vrelconfig::WorktreeIdentity id;
    id.did = did;
    id.stable_id = stable;
    id.address = base::Trimmed(c.member_address);
    id.custody = "self";
    id.lifetime = "persistent";
    id.registry_url = base::Trimmed(registry_url);
    id.registry_status = "registered";
    // This is the time of the rebuild; the first creation time is not recovered.
    id.created_at = base::FormatRFC3339(base::SystemNow());
    TRY(vrelconfig::SaveWorktreeIdentityTo(path, id));
    return true;
  }
  return false;
}

// The lock's name comes from a hash of the directory's path, so the lock file does not have to
// live in the directory being set up. Normalising first makes "/w/a/../p" and "/w/p" share one
// lock; it works on the text alone and resolves no links.
base::Result<base::FileLock> LockDirectorySetup(std::string_view dir) {
  std::string digest =
      vrelid::Sha256(std::filesystem::path(std::string(dir)).lexically_normal().string());
  std::string hex;
  // Sixteen bytes give 32 hex digits. The unsigned type keeps a byte such as 0xff from being
  // formatted as a negative number.
  for (unsigned char c : std::string_view(digest).substr(0, 16)) hex += fmt::format("{:02x}", c);
  std::string path = TRY(vrelconfig::VRELIDLockFile("setup-" + hex + ".lock"));
  return base::LockExclusive(path);
}

base::Result<void> PersistLocalSigningKeyAndCertificate(std::string_view dir,
                                                        std::string_view private_key,
                                                        const vrelid::TeamCertificate* cert) {
  if (base::IsBlank(dir)) return base::Fail("working directory is required");
  if (private_key.empty()) return base::Fail("signing key is required");
  if (cert == nullptr) return base::Fail("team certificate is required");
  // The ignore rule comes before the key, so that git does not see the key as a new file in
  // between.
  TRY(EnsureTelvoRuntimeGitIgnored(dir));
  // The key goes before the certificate: a run that stops between the two leaves a lone key, which
  // ResumableSigningKey accepts.
  TRY(vrelid::writePrivateKey(vrelconfig::WorktreeSigningKeyPath(dir), private_key));
  TRY(vrelconfig::SaveTeamCertificateForTeam(dir, cert->team_id, *cert));
  return {};
}

// The returned object remembers the path so that Failed can later delete the key or name the file
// that still holds it. As above, the ignore rule precedes the key.
base::Result<NewSigningKeyFile> NewSigningKeyFile::Save(std::string_view dir,
                                                        std::string_view private_key) {
  if (base::IsBlank(dir)) return base::Fail("working directory is required");
  TRY(EnsureTelvoRuntimeGitIgnored(dir));
  NewSigningKeyFile f;
  f.path_ = vrelconfig::WorktreeSigningKeyPath(dir);
  TRY(vrelid::writePrivateKey(f.path_, private_key));
  return f;
}

// Here the same error decides the key's fate and is shown to the user.
base::Error NewSigningKeyFile::Failed(const base::Error& err) { return Failed(err, err); }

// Decides whether a new key may be deleted after a failure. `cause` is what gets examined, while
// `shown` is what the user reads, so a caller can add context without hiding the HTTP status.
base::Error NewSigningKeyFile::Failed(const base::Error& cause, const base::Error& shown) {
  if (state_ == kMaybeBound) {
    // A 4xx reply is a refusal, so the key was not bound: 409 deletes it. A 503, or a timeout that
    // carries no status, leaves the outcome open and the key stays.
    auto status = vrelid::HTTPStatusCode(cause);
    if (status && *status >= 400 && *status < 500) state_ = kUnsent;
  }
  if (state_ == kUnsent) {
    std::error_code ec;
    // A failed removal is ignored, so that the original error is still the one reported.
    std::filesystem::remove(path_, ec);
    return shown;
  }
  return base::Errorf("{} (the new signing key stays in {}: the other side may hold it)", shown,
                      path_);
}

// Typed errors are decided by status alone: 503 is true, and 404 is false at once, without a look
// at the message text. Only errors without such a type reach the timeout and text tests.
bool IsRegistryUnavailableError(const base::Error& err) {
  if (const auto* r = err.As<vrelid::RegistryError>()) return r->status_code >= 500;
  if (const auto* a = err.As<vrelid::APIError>()) return a->status_code >= 500;
  if (err.Is(base::ErrDeadlineExceeded()) || err.Is(base::ErrCanceled()) ||
      vrelid::IsTimeout(err)) {
    return true;
  }
  // Transport failures read `Get "<url>": <cause>` somewhere along the chain.
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    const std::string& m = e->Message();
    for (const char* method : {"Get \"", "Post \"", "Put \"", "Patch \"", "Delete \"", "Head \""}) {
      if (m.rfind(method, 0) == 0) return true;
    }
    if (m.rfind("parse \"", 0) == 0) return true;  // a URL that does not parse
  }
  return false;
}

// The name is trimmed and lower-cased first, so the checks see what will be returned: " Alice "
// becomes "alice". The specific checks run before the general parse to give the user a clearer
// message.
base::Result<std::string> NormalizeIDCreateName(std::string_view name) {
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  if (n.empty()) return base::Fail(base::UsageErrorf("--name is required"));
  if (n.find('/') != std::string::npos)
    return base::Fail(base::UsageErrorf("--name must not contain '/'"));
  // The registry's address names hold neither: refused here, before anything is written.
  if (n.find_first_of(".\\") != std::string::npos) {
    return base::Fail(base::UsageErrorf("--name {} must not contain '.' or '\\'", base::Quote(n)));
  }
  if (auto checked = vrelid::AddressName::Parse(n); !checked) {
    return base::Fail(base::UsageErrorf("--name: {}", checked.error().Message()));
  }
  return n;
}

// One lock covers both namespace controller keys and team keys. LoadOrCreateControllerKey and
// EnsureLocalTeam take it themselves, so their callers need not.
base::Result<base::FileLock> LockControllerKeyStore() {
  std::string path = TRY(vrelconfig::VRELIDLockFile("controller-keys.lock"));
  return base::LockExclusive(path);
}

base::Result<std::string> LoadOrCreateControllerKey(std::string_view domain,
                                                    std::string_view registry_url) {
  // Held from the existence check to the save. Without it two runs could both find no key, and the
  // second would overwrite the one the first had already returned.
  base::FileLock lock = TRY(LockControllerKeyStore());
  if (TRY(vrelconfig::ControllerKeyExists(domain))) {
    std::string key = TRY(vrelconfig::LoadControllerKey(domain));
    // The namespace is registered at the registry this init uses (one that moved, a stack
    // restarted on new ports): what reads the file later (a team invite) names that one.
    std::string url = base::Trimmed(registry_url);
    // The file is rewritten only when the new URL is not blank and differs from the stored one.
    // Metadata that does not load is passed over, because the key itself is still usable.
    if (auto meta = vrelconfig::LoadControllerMeta(domain);
        meta && !url.empty() && base::Trimmed(meta->registry_url) != url) {
      meta->registry_url = url;
      TRY(vrelconfig::SaveControllerMeta(domain, *meta));
    }
    return key;
  }
  vrelid::Keypair kp = TRY(vrelid::GenerateKeypair());
  // The key is saved before its metadata, so a run that stops in between leaves a key that the
  // next run finds and returns.
  TRY(vrelconfig::SaveControllerKey(domain, kp.private_key));
  vrelconfig::ControllerMeta meta;
  meta.domain = vrelconfig::NormalizeDomain(domain);
  meta.controller_did = vrelid::ComputeDIDKey(kp.public_key);
  meta.registry_url = base::Trimmed(registry_url);
  meta.created_at = base::FormatRFC3339(base::SystemNow());
  TRY(vrelconfig::SaveControllerMeta(domain, meta));
  return kp.private_key;
}

// Can be repeated: a namespace already held by this controller key is a success, one held by
// another key an error. It looks first, registers when there is nothing, and looks again if the
// registration meets a conflict.
base::Result<void> EnsureStandaloneNamespace(const base::Context& ctx,
                                             vrelid::RegistryClient& registry,
                                             std::string_view registry_url, std::string_view domain,
                                             std::string_view controller_key) {
  std::string controller = didOf(controller_key);
  auto compare = [&](const vrelid::RegistryNamespace& ns) -> base::Result<void> {
    if (base::Trimmed(ns.controller_did) != controller) {
      return base::Fail(
          fmt::format("namespace {} is already controlled by {}", domain, ns.controller_did));
    }
    return {};
  };
  auto existing = registry.GetNamespaceAt(ctx, registry_url, domain);
  if (existing) return compare(*existing);
  // Only a 404 shows that the namespace is free. After a timeout or a 500 nothing is known, so no
  // registration is tried.
  if (vrelid::HTTPStatusCode(existing.error()) != 404) return base::Fail(existing.error());
  auto created =
      registry.RegisterNamespaceAt(ctx, registry_url, domain, controller, controller_key);
  if (created) {
    // The reply is checked as well, since later steps sign with this key and need the registry to
    // have recorded it.
    if (base::Trimmed(created->controller_did) != controller) {
      return base::Fail(fmt::format("namespace {} registered unexpected controller {}", domain,
                                    created->controller_did));
    }
    return {};
  }
  // Someone registered the name between the lookup and this attempt. Reading it again tells a
  // parallel run with the same key, which is fine, from another owner.
  if (vrelid::HTTPStatusCode(created.error()) == 409) {
    vrelid::RegistryNamespace again = TRY(registry.GetNamespaceAt(ctx, registry_url, domain));
    return compare(again);
  }
  return base::Fail(created.error());
}

// Makes sure that the namespace, the team key and the team exist, in that order, and that the
// registry has pinned the team to the local key. A repeated run loads the stored key and finds it
// matching. Team "core" in "example.test" is returned with the id "core:example.test".
base::Result<LocalTeam> EnsureLocalTeam(const base::Context& ctx, vrelid::RegistryClient& registry,
                                        std::string_view registry_url, std::string_view domain_in,
                                        std::string_view team_name_in,
                                        std::string_view controller_key) {
  std::string domain = vrelconfig::NormalizeDomain(domain_in);
  std::string team_name = base::ToLowerASCII(base::TrimSpace(team_name_in));
  if (auto r = EnsureStandaloneNamespace(ctx, registry, registry_url, domain, controller_key); !r) {
    return base::Fail(base::Errorf("ensure namespace at registry: {}", r.error()));
  }
  // Held until the registry has decided on a new key: another run then finds the key and the
  // team pinned to it.
  base::FileLock lock = TRY(LockControllerKeyStore());
  std::string team_key;
  bool new_key = false;
  if (TRY(vrelconfig::TeamKeyExists(domain, team_name))) {
    team_key = TRY(vrelconfig::LoadTeamKey(domain, team_name));
  } else {
    // The new key stays in memory until the registry says that the team does not exist. If the
    // team turns out to be pinned to another key, the error below leaves no useless key file
    // behind.
    team_key = TRY(vrelid::GenerateKeypair()).private_key;
    new_key = true;
  }
  std::string team_did = didOf(team_key);
  auto team = registry.GetTeam(ctx, registry_url, domain, team_name);
  if (team) {
    if (base::Trimmed(team->team_did_key) != team_did) {
      return base::Fail(
          fmt::format("team {}/{} is already pinned to {}", domain, team_name, team->team_did_key));
    }
  } else if (vrelid::HTTPStatusCode(team.error()) == 404) {
    // A new key is on disk before the registry pins the team to it: a reply lost after the
    // registry accepted must not leave a team whose controller key exists nowhere.
    if (new_key) TRY(vrelconfig::SaveTeamKey(domain, team_name, team_key));
    auto created =
        registry.CreateTeam(ctx, registry_url, domain, team_name, "", team_did, controller_key);
    if (!created && vrelid::HTTPStatusCode(created.error()) == 409) {
      // Created meanwhile (by a run of another HOME, or one that lost its reply): fine when it
      // is pinned to this key.
      auto again = registry.GetTeam(ctx, registry_url, domain, team_name);
      // A team pinned to another key leaves `created` as the 409 error, which is handled just
      // below.
      if (again && base::Trimmed(again->team_did_key) == team_did) created = *again;
    }
    if (!created) {
      auto status = vrelid::HTTPStatusCode(created.error());
      // Only a key made in this run may be deleted, and only on a 4xx. With a 5xx or no status the
      // registry may have created the team, so the key file stays for the next run.
      if (new_key && status && *status >= 400 && *status < 500) {
        // Refused outright: no team holds the key, so it is not kept.
        if (auto path = vrelconfig::TeamKeyPath(domain, team_name)) {
          std::error_code ec;
          std::filesystem::remove(*path, ec);
        }
      }
      return base::Fail(base::Errorf("create team at registry: {}", created.error()));
    }
  } else {
    return base::Fail(base::Errorf("create team at registry: {}", team.error()));
  }
  return LocalTeam{team_name + ":" + domain, team_key, team_did};
}

// Searches the team's certificates for an unrevoked one issued to this member key under this
// alias. A missing team (404) and a list without a match both give an empty optional; other
// failures are errors, so that an unreachable registry does not look like "no certificate".
base::Result<std::optional<vrelid::TeamCertificate>> FindRegisteredMemberCertificate(
    const base::Context& ctx, vrelid::RegistryClient& registry, std::string_view registry_url,
    std::string_view domain, std::string_view team_name, std::string_view member_key,
    std::string_view alias) {
  std::string did = didOf(member_key);
  std::string wanted = base::ToLowerASCII(base::TrimSpace(alias));
  auto rows = registry.ListCertificates(ctx, registry_url, domain, team_name, true);
  if (!rows) {
    if (vrelid::HTTPStatusCode(rows.error()) == 404) {
      return std::optional<vrelid::TeamCertificate>();
    }
    return base::Fail(base::Errorf("list the team's certificates at registry: {}", rows.error()));
  }
  for (const auto& row : *rows) {
    // All three conditions must hold. The alias is compared trimmed and lower-cased, so " Alice "
    // matches "alice", while the DID has to match exactly once trimmed.
    if (!base::IsBlank(row.revoked_at) || base::Trimmed(row.member_did_key) != did ||
        base::ToLowerASCII(base::TrimSpace(row.alias)) != wanted) {
      continue;
    }
    auto cert = registry.FetchTeamCertificate(ctx, registry_url, domain, team_name,
                                              base::Trimmed(row.certificate_id), member_key);
    // A failed fetch ends the search with an error, because the list has already shown that a
    // matching certificate exists.
    if (!cert) {
      return base::Fail(base::Errorf("fetch certificate {} from registry: {}",
                                     base::Trimmed(row.certificate_id), cert.error()));
    }
    return std::optional<vrelid::TeamCertificate>(*cert);
  }
  return std::optional<vrelid::TeamCertificate>();
}

// Ensures the team, signs the member's certificate locally with the team key, then registers it.
// The certificate is returned only after the registry has accepted it, and saving it to disk is
// left to the caller.
base::Result<LocalTeamMember> BootstrapLocalTeamMemberWithLifetime(
    const base::Context& ctx, vrelid::RegistryClient& registry, std::string_view registry_url,
    std::string_view domain_in, std::string_view team_name_in, std::string_view controller_key,
    std::string_view member_did_vrel, std::string_view member_key, std::string_view address,
    std::string_view alias, std::string_view lifetime_in) {
  if (member_key.empty()) return base::Fail("member signing key is required");
  std::string lifetime = base::IsBlank(lifetime_in) ? "persistent" : base::Trimmed(lifetime_in);
  std::string domain = vrelconfig::NormalizeDomain(domain_in);
  std::string team_name = base::ToLowerASCII(base::TrimSpace(team_name_in));
  LocalTeam team =
      TRY(EnsureLocalTeam(ctx, registry, registry_url, domain, team_name, controller_key));
  // A blank lifetime has become "persistent" above and so gives the scope "global". A lifetime
  // that does not normalise to "persistent" gives "local".
  std::string scope = vrelid::NormalizeLifetime(lifetime) == "persistent" ? "global" : "local";
  vrelid::TeamCertificate cert = TRY(vrelid::SignTeamCertificate(
      team.team_key, team.team_id, didOf(member_key), base::Trimmed(member_did_vrel),
      base::Trimmed(address), base::Trimmed(alias), scope, ""));
  if (auto r =
          registry.RegisterCertificate(ctx, registry_url, domain, team_name, &cert, team.team_key);
      !r) {
    // The team and its key stay in place after this failure, so another attempt finds them and
    // only has to sign and register again.
    return base::Fail(base::Errorf("register certificate at registry: {}", r.error()));
  }
  return LocalTeamMember{team.team_id, team.team_did_key, cert};
}

}  // namespace workspace
