// The steps every way of creating a directory's identity shares: the target guard that refuses a
// directory already holding identity or binding files, and the writer of the signing key and
// team certificate. Also the registry steps of a local-stack identity and the test that tells
// an unreachable registry from a refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/file_lock.h"
#include "vrelid/identity/team_certificate.h"

namespace vrelid {
class RegistryClient;
}

namespace workspace {

// Adds the git exclude entry, then refuses (exit 2) a directory holding .vrel/signing.key,
// identity.yaml, team-certs or workspace.yaml: "refusing to overwrite existing <path>".
base::Result<void> EnsureConnectTargetClean(std::string_view dir);

// What a killed or failed run of a command that makes a new identity may have left: a signing
// key alone (beside at most a certificates folder holding no certificate). That key is returned
// so that the rerun finishes with it: a registry or service may already hold it. Anything else
// is refused as EnsureConnectTargetClean refuses it; nullopt when the directory is clean. The
// temporary files a killed writer left in the certificates folder are removed; the caller holds
// LockDirectorySetup.
base::Result<std::optional<std::string>> ResumableSigningKey(std::string_view dir);

// A global identity whose setup was stopped after its key and certificate were stored and before
// its identity file was written: the file is written from the certificate, which names the key,
// its did:vrel and its address, with `registry_url` as the registry. Returns whether it wrote
// one; nothing when the file exists or no stored certificate is of this key's global identity.
base::Result<bool> RestoreGlobalIdentityFile(std::string_view dir, std::string_view registry_url);

// The lock of one directory's identity setup (init, connect), in the user's state folder, held
// for the whole run: two runs at once would each make a key, and the one left on disk might not
// be the one a registry certified.
base::Result<base::FileLock> LockDirectorySetup(std::string_view dir);

// .vrel/signing.key (seed PEM, 0600) and the certificate under .vrel/team-certs/.
base::Result<void> PersistLocalSigningKeyAndCertificate(std::string_view dir,
                                                        std::string_view private_key,
                                                        const vrelid::TeamCertificate* cert);

// A new worktree signing key written to .vrel/signing.key (0600, atomically) before the first
// registry or service step that binds it: a name, address or one-time token bound to a key
// that exists nowhere cannot be taken back. Around each binding step the caller says what
// happened, so that a failure removes the file only when nothing can hold the key.
class NewSigningKeyFile {
 public:
  static base::Result<NewSigningKeyFile> Save(std::string_view dir, std::string_view private_key);

  const std::string& path() const { return path_; }
  // Before a step that may bind the key (its reply may be lost after the other side accepted).
  void Sending() {
    if (state_ == kUnsent) state_ = kMaybeBound;
  }
  // The step succeeded: the key is bound and the file is never removed.
  void Bound() { state_ = kBound; }
  // The step was refused (a 4xx reply): it bound nothing.
  void Refused() {
    if (state_ == kMaybeBound) state_ = kUnsent;
  }
  // The error the caller returns, after deciding about the file: removed when nothing can hold
  // the key (no step sent, or the last one refused with a 4xx reply), so that a retry starts
  // clean; otherwise kept, and the error says where.
  base::Error Failed(const base::Error& err);
  // As above, deciding on `cause` and returning `shown` (a mapped form of it).
  base::Error Failed(const base::Error& cause, const base::Error& shown);

 private:
  enum State { kUnsent, kMaybeBound, kBound };
  std::string path_;
  State state_ = kUnsent;
};

// Status 500 or more from a registry, a deadline or cancellation, a network or URL error.
bool IsRegistryUnavailableError(const base::Error& err);

// The name of a planned identity: trimmed, lower-cased; "--name is required" and
// "--name must not contain '/'" are usage errors.
base::Result<std::string> NormalizeIDCreateName(std::string_view name);

// The lock of the user's store of namespace and team controller keys, one per HOME. Finding
// that a key is missing, making it, saving it and (for a team) the registry's decision on it
// are one step under this lock: two runs at once would otherwise each make a key, and the one
// on disk would not be the one the registry holds.
base::Result<base::FileLock> LockControllerKeyStore();

// The namespace controller key of `domain` from the user's store, or a new one stored with its
// metadata. Returns the 64-byte key.
base::Result<std::string> LoadOrCreateControllerKey(std::string_view domain,
                                                    std::string_view registry_url);

// The namespace exists at the registry and is controlled by `controller_key`.
base::Result<void> EnsureStandaloneNamespace(const base::Context& ctx,
                                             vrelid::RegistryClient& registry,
                                             std::string_view registry_url, std::string_view domain,
                                             std::string_view controller_key);

struct LocalTeamMember {
  std::string team_id;
  std::string team_did_key;
  vrelid::TeamCertificate certificate;
};

struct LocalTeam {
  std::string team_id;
  std::string team_key;  // 64 bytes, from the user's store
  std::string team_did_key;
};

// The namespace and the team (its key from the user's store or new, saved before the registry
// pins the team to it), created at the registry or found pinned to that key.
base::Result<LocalTeam> EnsureLocalTeam(const base::Context& ctx, vrelid::RegistryClient& registry,
                                        std::string_view registry_url, std::string_view domain,
                                        std::string_view team_name,
                                        std::string_view controller_key);

// The active certificate the registry holds for `member_key` in the team under `alias` (any
// letter case), fetched with the member's signature: what a run that registered it and was
// killed before storing it left. nullopt when the registry holds none.
base::Result<std::optional<vrelid::TeamCertificate>> FindRegisteredMemberCertificate(
    const base::Context& ctx, vrelid::RegistryClient& registry, std::string_view registry_url,
    std::string_view domain, std::string_view team_name, std::string_view member_key,
    std::string_view alias);

// The team (its key from the user's store or new), created at the registry or found pinned to
// that key; a certificate for the member signed and registered.
base::Result<LocalTeamMember> BootstrapLocalTeamMemberWithLifetime(
    const base::Context& ctx, vrelid::RegistryClient& registry, std::string_view registry_url,
    std::string_view domain, std::string_view team_name, std::string_view controller_key,
    std::string_view member_did_vrel, std::string_view member_key, std::string_view address,
    std::string_view alias, std::string_view lifetime);

}  // namespace workspace
