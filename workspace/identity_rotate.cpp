#include "workspace/identity_rotate.h"

#include <filesystem>

#include "base/cli_error.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "clientsetup/selection.h"
#include "vrelconfig/encryption_state.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/encryption_key.h"
#include "workspace/identity_encryption_key.h"
#include "workspace/identity_log_keep.h"
#include "workspace/identity_registry.h"
#include "workspace/identity_rotate_certs.h"
#include "workspace/init_local.h"

namespace workspace {

namespace fs = std::filesystem;

namespace {

using StepHook = std::function<base::Result<void>(std::string_view step)>;

std::string pendingFileBase(std::string_view id) {
  std::string s = base::Trimmed(id);
  for (char& c : s) {
    if (c == ':' || c == '/' || c == '\\') c = '-';
  }
  return s;
}

std::string pendingRotationStatePath(const std::string& state_dir, std::string_view did_vrel) {
  return (fs::path(state_dir) / "pending" / (pendingFileBase(did_vrel) + ".yaml")).string();
}

// The rotation directory of a pending rotation's state file (its `pending/` folder's parent).
std::string rotationDirOf(const std::string& state_path) {
  return fs::path(state_path).parent_path().parent_path().string();
}

std::pair<std::string, std::string> pendingRotationKeyPaths(const std::string& state_dir,
                                                            std::string_view new_did) {
  fs::path base = fs::path(state_dir) / "pending" / pendingFileBase(new_did);
  return {base.string() + ".signing.key", base.string() + ".signing.pub"};
}

std::string publicPathFor(const std::string& key_path) {
  if (key_path.ends_with(".key")) return key_path.substr(0, key_path.size() - 4) + ".pub";
  return key_path + ".pub";
}

struct pendingRotationState {
  std::string stable_id, old_did, new_did, registry_url, pending_key;
};

// The state file is YAML of plain scalars; each value is written as a JSON string, which YAML
// reads back unchanged.
base::Result<std::optional<pendingRotationState>> loadPendingRotationState(
    const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (vrelconfig::IsNotExist(text.error())) return std::optional<pendingRotationState>();
    return base::Fail(text.error());
  }
  pendingRotationState s;
  for (std::string_view line : base::Split(*text, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = base::Trimmed(line.substr(0, colon));
    std::string raw = base::Trimmed(line.substr(colon + 1));
    std::string value = raw;
    if (raw.starts_with('"')) {
      auto parsed = vrelid::wire::Parse(raw);
      if (!parsed || !parsed->is_string()) {
        return base::Fail(
            fmt::format("parse pending rotation state {}: bad value for {}", path, key));
      }
      value = parsed->get<std::string>();
    }
    if (key == "stable_id") s.stable_id = value;
    if (key == "old_did") s.old_did = value;
    if (key == "new_did") s.new_did = value;
    if (key == "registry_url") s.registry_url = value;
    if (key == "pending_key") s.pending_key = value;
  }
  return std::optional<pendingRotationState>(s);
}

base::Result<void> savePendingRotationState(const std::string& path,
                                            const pendingRotationState& s) {
  auto q = [](const std::string& v) { return nlohmann::json(v).dump(); };
  std::string text = "stable_id: " + q(s.stable_id) + "\nold_did: " + q(s.old_did) +
                     "\nnew_did: " + q(s.new_did) + "\n";
  if (!s.registry_url.empty()) text += "registry_url: " + q(s.registry_url) + "\n";
  text += "pending_key: " + q(s.pending_key) + "\n";
  return vrelid::atomicWriteFileMode(path, text, 0600);
}

base::Result<void> removeIfPresent(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(fmt::format("remove {}: {}", path, ec.message()));
  }
  return {};
}

// Makes `dir` (and its missing parents) and leaves it to the owner alone: it holds private keys.
base::Result<void> makePrivateDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(fmt::format("create {}: {}", dir.string(), ec.message()));
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return base::Fail(fmt::format("chmod {}: {}", dir.string(), ec.message()));
  return {};
}

// The lock of one identity's rotations, under the `.vrel` folder that holds its identity file.
// A second rotation is refused rather than queued: once the first one finishes, the key the
// second one was asked to replace is gone.
base::Result<base::FileLock> lockRotation(const std::string& identity_path,
                                          std::string_view did_vrel) {
  fs::path dir = fs::path(identity_path).parent_path() / vrelconfig::kRotationDirName;
  TRY(makePrivateDir(dir));
  std::string path = (dir / (pendingFileBase(did_vrel) + ".lock")).string();
  base::FileLock lock = TRY(base::TryLockExclusive(path));
  if (!lock.held()) {
    return base::Fail(fmt::format(
        "another `vrel id rotate-key` for {} is running (lock {}); let it finish, then check the "
        "result with `vrel id show`",
        base::Trimmed(did_vrel), path));
  }
  return lock;
}

// A refusal after which the registry surely did not take the new key. A time-out, a lost reply
// or a server error leaves that open.
bool rotationSurelyRefused(const base::Error& err) {
  const auto* r = err.As<vrelid::RegistryError>();
  return r != nullptr && vrelid::IsDefiniteRefusalStatus(r->status_code);
}

base::Result<void> cleanupPendingRotationKeypair(const std::string& private_path) {
  TRY(removeIfPresent(private_path));
  return removeIfPresent(publicPathFor(private_path));
}

base::Result<void> ensurePublicKeyMatchesPrivate(const std::string& key_path) {
  std::string key = TRY(vrelid::LoadSigningKey(key_path));
  return vrelid::SaveKeypairAt(key_path, publicPathFor(key_path), std::string_view(key).substr(32),
                               key);
}

base::Result<bool> activeKeyMatchesDID(const std::string& key_path, std::string_view did) {
  std::string key = TRY(vrelid::LoadSigningKey(key_path));
  return vrelid::ComputeDIDKey(std::string_view(key).substr(32)) == base::Trimmed(did);
}

base::Result<std::string> promotePendingRotationKeypair(const std::string& active,
                                                        const std::string& pending,
                                                        std::string_view new_did) {
  auto matches = activeKeyMatchesDID(active, new_did);
  if (matches && *matches) {
    TRY(ensurePublicKeyMatchesPrivate(active));
    return active;
  }
  if (!matches && !vrelconfig::IsNotExist(matches.error())) return base::Fail(matches.error());
  std::error_code ec;
  fs::rename(pending, active, ec);
  if (ec) return base::Fail(fmt::format("rename {} to {}: {}", pending, active, ec.message()));
  fs::rename(publicPathFor(pending), publicPathFor(active), ec);
  if (ec) {
    if (auto rewritten = ensurePublicKeyMatchesPrivate(active); !rewritten) {
      return base::Fail(fmt::format("rename {} to {}: {}", publicPathFor(pending),
                                    publicPathFor(active), ec.message()));
    }
  }
  return active;
}

base::Error rotationFinalizeError(const std::string& state_path, std::string_view step,
                                  const base::Error* cause) {
  if (cause != nullptr) {
    return base::Errorf(
        "registry rotation succeeded but local finalize failed: {}: {} (pending recovery state "
        "at {})",
        step, *cause, state_path);
  }
  return base::Error::New(
      fmt::format("registry rotation succeeded but local finalize failed: {} (pending recovery "
                  "state at {})",
                  step, state_path));
}

// The local steps after the registry accepted the rotation. Each step is safe to repeat, so a
// rerun after any failure completes them.
base::Result<void> finalizeRotation(const std::string& state_path, const pendingRotationState& s,
                                    const std::string& identity_path,
                                    const std::string& signing_key_path, const std::string& old_key,
                                    const StepHook& hook) {
  auto stepHook = [&hook](std::string_view step) -> base::Result<void> {
    RotationKillPoint(step);
    if (hook) return hook(step);
    return {};
  };
  auto fail = [&](std::string_view step, const base::Error& cause) {
    return base::Fail(rotationFinalizeError(state_path, step, &cause));
  };
  // The old pair first: once the active key is replaced, the archive is its only copy.
  if (!old_key.empty()) {
    auto archived = stepHook("archive");
    if (archived) {
      archived = vrelid::ArchiveKey(fs::path(signing_key_path).parent_path().string(), s.old_did,
                                    std::string_view(old_key).substr(32), old_key);
    }
    if (!archived) return fail("failed to archive the previous signing key", archived.error());
  }
  auto promoted = stepHook("promote");
  if (promoted) {
    auto p = promotePendingRotationKeypair(signing_key_path, s.pending_key, s.new_did);
    if (!p) promoted = base::Fail(p.error());
  }
  if (!promoted) return fail("failed to activate the new local signing key", promoted.error());
  auto identity = vrelconfig::LoadWorktreeIdentityFrom(identity_path);
  if (!identity) return fail("failed to reload local identity state", identity.error());
  identity->did = s.new_did;
  identity->registry_status = "registered";
  if (!s.registry_url.empty()) identity->registry_url = s.registry_url;
  auto saved = stepHook("identity");
  if (saved) saved = vrelconfig::SaveWorktreeIdentityTo(identity_path, *identity);
  if (!saved) return fail("failed to update local identity state", saved.error());
  // The state file goes last: while it exists, a rerun finds the rotation and completes it.
  auto cleaned = stepHook("keys");
  if (cleaned) cleaned = cleanupPendingRotationKeypair(s.pending_key);
  if (!cleaned) return fail("failed to clean pending rotation key material", cleaned.error());
  auto removed = stepHook("state");
  if (removed) {
    // The kept log goes on with the entry the registry took, also when it cannot be read back
    // now: a registry that forgets the identity is given back this log.
    std::string root = vrelconfig::WorktreeRootFromIdentityPath(identity_path);
    (void)KeepPendingRotationEntry(root, rotationDirOf(state_path), s.stable_id);
    removed = removeIfPresent(PendingRotationEntryPath(rotationDirOf(state_path), s.stable_id));
  }
  if (removed) removed = removeIfPresent(state_path);
  if (!removed) return fail("failed to remove pending rotation state", removed.error());
  return {};
}

// The old private key, from the active file or (once archived) from rotated/.
std::string loadOldKey(const std::string& signing_key_path, std::string_view old_did) {
  if (auto active = vrelid::LoadSigningKey(signing_key_path)) {
    if (vrelid::ComputeDIDKey(std::string_view(*active).substr(32)) == old_did) return *active;
  }
  std::string archived =
      (fs::path(signing_key_path).parent_path() / "rotated" / (pendingFileBase(old_did) + ".key"))
          .string();
  if (auto key = vrelid::LoadSigningKey(archived)) return *key;
  return "";
}

// The archive of earlier signing keys beside the active one.
std::string archivedKeysDir(const std::string& signing_key_path) {
  return (fs::path(signing_key_path).parent_path() / "rotated").string();
}

bool isArchivedDID(const std::string& archived_dir, std::string_view did) {
  if (base::IsBlank(did)) return false;
  auto key =
      vrelid::LoadSigningKey((fs::path(archived_dir) / (pendingFileBase(did) + ".key")).string());
  return key && vrelid::ComputeDIDKey(std::string_view(*key).substr(32)) == base::Trimmed(did);
}

// The did:key the active encryption key's assertion binds, when one is recorded.
std::string activeEncryptionBinding(const std::string& root) {
  auto state =
      vrelconfig::LoadEncryptionKeyStateFrom(vrelconfig::WorktreeEncryptionStatePath(root));
  if (!state) return "";
  const vrelconfig::EncryptionKeyRecord* active = state->ActiveRecord();
  if (active == nullptr || base::IsBlank(active->assertion_path)) return "";
  auto a = LoadEncryptionKeyAssertion(root, active->assertion_path);
  return a ? base::Trimmed(a->identity_did) : "";
}

// Binds an encryption key to the identity's new signing key and publishes it: at the registry,
// where senders outside the team look it up, then at the service of the worktree's team. The
// earlier key stays listed for reading what was sent to it. A key an interrupted run already
// made for the new signing key is taken up. The new key becomes active once the registry has
// it; a failure at the service only warns: the next encrypted send publishes it there.
base::Result<void> rebindEncryptionKey(const base::Context& ctx, const std::string& root,
                                       Report& report) {
  vrelconfig::ResolvedIdentity id = TRY(clientsetup::ResolveIdentityForDir(root));
  if (base::Trimmed(id.custody) != "self" || base::IsBlank(id.stable_id)) return {};
  std::string key = TRY(ResolveIdentitySigningKey(&id));
  std::string did = base::Trimmed(id.did);
  std::string stable = base::Trimmed(id.stable_id);
  std::string state_path = vrelconfig::WorktreeEncryptionStatePath(root);
  base::FileLock lock = TRY(LockEncryptionKeyState(state_path));
  vrelconfig::EncryptionKeyState state = TRY(LoadEncryptionKeyStateOrEmpty(state_path));
  const vrelconfig::EncryptionKeyRecord* active = state.ActiveRecord();
  if (active == nullptr) return {};  // no encryption key was set up: nothing to carry over
  std::string active_id = active->key_id;
  std::optional<vrelconfig::EncryptionKeyRecord> rec;
  std::optional<vrelid::EncryptionKeyAssertion> assertion;
  for (const vrelconfig::EncryptionKeyRecord& r : state.keys) {
    if (base::IsBlank(r.assertion_path)) continue;
    auto a = LoadEncryptionKeyAssertion(root, r.assertion_path);
    if (!a || base::Trimmed(a->encryption_key_id) != base::Trimmed(r.key_id)) continue;
    if (!vrelid::VerifyEncryptionKeyAssertion(&*a, did, stable, base::SystemNow())) continue;
    auto priv = vrelid::LoadX25519PrivateKey(ResolveWorktreeRelativePath(root, r.private_key_path));
    if (!priv) continue;
    rec = r;
    assertion = *a;
    if (r.key_id == active_id) break;
  }
  if (!rec) {
    NewEncryptionKey made = TRY(CreateLocalEncryptionKeyRecord(id, key, active_id));
    rec = made.record;
    assertion = made.assertion;
    // Listed before it is published, so that whatever the registry accepts can be read.
    state.UpsertRecord(*rec);
    TRY(vrelconfig::SaveEncryptionKeyStateTo(state_path, &state));
  }
  RotationKillPoint("e2ee-made");
  vrelid::RegistryClient client = TRY(ResolveIdentityRegistryClient(&id));
  std::string url = TRY(CurrentIdentityRegistryURL(ctx, &id, &client));
  if (auto p = client.PublishEncryptionKey(ctx, url, stable, &*assertion); !p) {
    return base::Fail(base::Errorf("publish encryption key to vrelid: {}", p.error()));
  }
  rec->published_at = NowSeconds();
  state.active_key_id = rec->key_id;
  state.UpsertRecord(*rec);
  TRY(vrelconfig::SaveEncryptionKeyStateTo(state_path, &state));
  report.Info(fmt::format("Published encryption key {} for the new signing key.", rec->key_id));
  if (auto loaded = vrelconfig::LoadWorkspaceAndTeamState(root);
      loaded && loaded->workspace && loaded->team_state &&
      vrelconfig::ActiveMembershipFor(&*loaded->workspace, &*loaded->team_state) != nullptr) {
    auto cs = clientsetup::ResolveClientSelectionForDir(ctx, {}, root);
    base::Result<void> published;
    if (!cs) {
      published = base::Fail(cs.error());
    } else if (auto p = cs->client->PublishMyEncryptionKey(ctx, *assertion); !p) {
      published = base::Fail(p.error());
    }
    if (!published) {
      report.Warn(fmt::format(
          "Warning: could not publish encryption key {} at the team's service: {}; the next "
          "encrypted send publishes it",
          rec->key_id, published.error().Message()));
    }
  }
  return {};
}

// What follows the switch to the new key: the team certificates renewed where the team key is
// here, and an encryption key bound to the new key. Returns the teams left unrenewed.
std::vector<std::string> afterRotation(const base::Context& ctx, const std::string& root,
                                       const std::vector<CertificateRenewal>& plans,
                                       const std::string& new_key, Report& report) {
  std::vector<std::string> unfinished = RenewTeamCertificates(ctx, root, plans, new_key, report);
  if (auto e2ee = rebindEncryptionKey(ctx, root, report); !e2ee) {
    report.Warn(fmt::format(
        "Warning: could not bind an encryption key to the new signing key: {}; rerun `vrel id "
        "rotate-key`, or `vrel id encryption-key setup`, to publish it (the next encrypted send "
        "does too)",
        e2ee.error().Message()));
  }
  return unfinished;
}

// The key a pending rotation moves to, wherever the interrupted run left it: still pending, or
// already the active one.
std::optional<std::string> pendingNewKey(const pendingRotationState& s,
                                         const std::string& signing_key_path) {
  for (const std::string& path : {s.pending_key, signing_key_path}) {
    auto key = vrelid::LoadSigningKey(path);
    if (key && vrelid::ComputeDIDKey(std::string_view(*key).substr(32)) == s.new_did) return *key;
  }
  return std::nullopt;
}

// A registry that holds the old key but lost the rotation (the local stack lost its state and
// was given back the log as it was before it) is handed back the rotation's entry exactly as it
// was signed, so that whoever saw it sees the same log again. False when the entry was never
// kept, does not follow the registry's head, or the registry refuses it.
bool handBackRotationEntry(const base::Context& ctx, vrelid::RegistryClient& client,
                           const std::string& url, const std::string& state_path,
                           const pendingRotationState& s, const std::string& signing_key_path) {
  auto entry = LoadPendingRotationEntry(rotationDirOf(state_path), s.stable_id);
  auto new_key = pendingNewKey(s, signing_key_path);
  if (!entry || !new_key || base::Trimmed(entry->new_did_key) != s.new_did) return false;
  auto log = client.GetDIDLog(ctx, url, s.stable_id);
  if (!log) return false;
  auto continued = ContinuedIdentityLog(*std::move(log), *entry, s.stable_id);
  if (!continued) return false;
  return client.RestoreDIDLog(ctx, url, s.stable_id, *continued, *new_key).has_value();
}

// A pending rotation left by an earlier run: completed when the registry holds the new key,
// discarded when it still holds the old one. Returns the result when it completed the rotation.
base::Result<std::optional<IdentityRotateResult>> resumePendingRotation(
    const base::Context& ctx, const std::string& state_path, const pendingRotationState& s,
    const vrelconfig::LoadedWorktreeIdentity& loaded, const std::string& signing_key_path,
    const StepHook& hook, Report& report) {
  auto refuse = [&](const std::string& why) {
    return base::Fail(base::UsageErrorf(
        "pending rotation exists for {} at {}; resolve it before starting another key rotation{}; "
        "rerun `vrel id rotate-key` once the registry answers to complete or discard it",
        s.stable_id, state_path, why));
  };
  vrelconfig::ResolvedIdentity id;
  id.stable_id = s.stable_id;
  id.registry_url =
      s.registry_url.empty() ? base::Trimmed(loaded.identity.registry_url) : s.registry_url;
  auto parts = vrelconfig::CutIdentityAddress(loaded.identity.address);
  if (parts.ok) id.domain = parts.domain;
  vrelid::RegistryClient client = TRY(ResolveIdentityRegistryClient(&id));
  std::string url = TRY(CurrentIdentityRegistryURL(ctx, &id, &client));
  auto current = client.ResolveKeyAt(ctx, url, s.stable_id);
  if (const auto* r = current ? nullptr : current.error().As<vrelid::RegistryError>();
      r != nullptr && r->status_code == 404) {
    // A registry that lost the identity (a local stack that lost its state) is given it back
    // first, as this directory kept it; the rotation then goes on from there.
    std::string root = vrelconfig::WorktreeRootFromIdentityPath(loaded.path);
    if (auto restored = RestoreGlobalIdentity(ctx, root, client, url, report); !restored) {
      return refuse(
          fmt::format(" (registering it again at {} failed: {})", url, restored.error().Message()));
    }
    current = client.ResolveKeyAt(ctx, url, s.stable_id);
  }
  if (!current) return refuse(fmt::format(" (registry check failed: {})", current.error()));
  std::string held = base::Trimmed(current->current_did_key);
  if (held == s.old_did &&
      handBackRotationEntry(ctx, client, url, state_path, s, signing_key_path)) {
    report.Info(fmt::format("Gave the registry back the rotation of {} to {} as it was signed.",
                            s.stable_id, s.new_did));
    held = s.new_did;
  }
  if (held == s.new_did) {
    std::string old_key = loadOldKey(signing_key_path, s.old_did);
    TRY(finalizeRotation(state_path, s, loaded.path, signing_key_path, old_key, hook));
    std::string root = vrelconfig::WorktreeRootFromIdentityPath(loaded.path);
    // Read back as the registry has it now, for a registry that forgets the identity.
    (void)KeepIdentityLog(ctx, client, url, root, s.stable_id, s.new_did);
    auto plans =
        PlanCertificateRenewals(root, s.old_did, s.registry_url.empty() ? url : s.registry_url);
    auto new_key = vrelid::LoadSigningKey(signing_key_path);
    IdentityRotateResult out{true,      "rotated", s.registry_url.empty() ? url : s.registry_url,
                             s.old_did, s.new_did, {}};
    if (!plans || !new_key) {
      return base::Fail(base::Errorf("look at the team certificates of {} after the rotation: {}",
                                     root, !plans ? plans.error() : new_key.error()));
    }
    out.unfinished_teams = afterRotation(ctx, root, *plans, *new_key, report);
    return std::optional<IdentityRotateResult>(out);
  }
  if (held == s.old_did) {
    // The registry never took the new key: nothing of it is in use.
    TRY(cleanupPendingRotationKeypair(s.pending_key));
    TRY(removeIfPresent(PendingRotationEntryPath(rotationDirOf(state_path), s.stable_id)));
    TRY(removeIfPresent(state_path));
    report.Info(fmt::format("Discarded an unfinished rotation of {} the registry never accepted.",
                            s.stable_id));
    return std::optional<IdentityRotateResult>();
  }
  return refuse(fmt::format(" (registry holds {}, neither {} nor {})", held, s.old_did, s.new_did));
}

// The registry's answer to a rotation it did not confirm: whether it took the new key decides
// what stays on disk.
base::Error rotationNotConfirmed(const base::Context& ctx, vrelid::RegistryClient& client,
                                 const std::string& url, const pendingRotationState& s,
                                 const std::string& state_path, const base::Error& err) {
  // The pending files must outlive an accepted rotation whose read-back failed.
  auto held = client.ResolveKeyAt(ctx, url, s.stable_id);
  if (held && base::Trimmed(held->current_did_key) == s.new_did) {
    return rotationFinalizeError(state_path, "registry rotation read-back failed", &err);
  }
  if (held && rotationSurelyRefused(err)) {
    // The registry refused the rotation outright and holds another key: nothing of the new
    // key is in use.
    (void)removeIfPresent(PendingRotationEntryPath(rotationDirOf(state_path), s.stable_id));
    (void)removeIfPresent(state_path);
    (void)cleanupPendingRotationKeypair(s.pending_key);
    return err;
  }
  // A time-out, a lost reply or a server error: the registry may still take the new key, so
  // it stays on disk until a rerun has asked the registry which key it holds.
  return base::Errorf(
      "{} (the registry may still switch to {}: the pending rotation is kept at {}; rerun `vrel "
      "id rotate-key` to complete it, or to discard it if the registry kept {})",
      err, s.new_did, state_path, s.old_did);
}

// A new rotation: the new pair and the state naming it on disk, then the registry, then the
// local steps.
base::Result<IdentityRotateResult> startRotation(const base::Context& ctx,
                                                 const vrelconfig::ResolvedIdentity& id,
                                                 const std::string& old_key,
                                                 const std::string& state_dir, const StepHook& hook,
                                                 Report& report) {
  vrelid::RegistryClient client = TRY(ResolveIdentityRegistryClient(&id));
  std::string url = TRY(CurrentIdentityRegistryURL(ctx, &id, &client));
  std::string state_path = pendingRotationStatePath(state_dir, id.stable_id);
  if (TRY(loadPendingRotationState(state_path))) {
    return base::Fail(base::UsageErrorf(
        "pending rotation exists for {} at {}; resolve it before starting another key rotation",
        id.stable_id, state_path));
  }
  // The registry is asked first, before anything is written: a registry that cannot be reached
  // or does not know the identity leaves nothing pending.
  if (auto held = client.ResolveKeyAt(ctx, url, id.stable_id); !held) {
    return base::Fail(
        base::Errorf("read the current key of {} at the registry: {} (nothing was changed)",
                     id.stable_id, held.error()));
  }
  TRY(makePrivateDir(state_dir));
  TRY(makePrivateDir(fs::path(state_dir) / "pending"));

  vrelid::Keypair kp = TRY(vrelid::GenerateKeypair());
  pendingRotationState s;
  s.stable_id = id.stable_id;
  s.old_did = base::Trimmed(id.did);
  s.new_did = vrelid::ComputeDIDKey(kp.public_key);
  s.registry_url = url;
  if (s.old_did == s.new_did) {
    return base::Fail("generated replacement did:key unexpectedly matched the current did:key");
  }
  // The team certificates name the key being replaced: renewed after the rotation where the
  // team key is here, and otherwise the user learns now, before the step that cannot be undone,
  // what renewing them takes.
  std::string root = vrelconfig::WorktreeRootFromIdentityPath(id.identity_path);
  std::vector<CertificateRenewal> renewals =
      TRY(PlanCertificateRenewals(root, s.old_did, s.registry_url));
  ReportPlannedRenewals(root, renewals, s.new_did, report);
  auto [priv_path, pub_path] = pendingRotationKeyPaths(state_dir, s.new_did);
  s.pending_key = priv_path;
  TRY(vrelid::SaveKeypairAt(priv_path, pub_path, kp.public_key, kp.private_key));
  if (auto saved = savePendingRotationState(state_path, s); !saved) {
    (void)cleanupPendingRotationKeypair(priv_path);
    return base::Fail(saved.error());
  }

  RotationKillPoint("registry");
  auto mapping = client.RotateDIDKey(
      ctx, url, id.stable_id, old_key, kp.private_key, [&](const vrelid::DidKeyEvidence& entry) {
        return SavePendingRotationEntry(state_dir, id.stable_id, entry);
      });
  if (!mapping) {
    return base::Fail(rotationNotConfirmed(ctx, client, url, s, state_path, mapping.error()));
  }
  if (base::Trimmed(mapping->did_vrel) != base::Trimmed(id.stable_id)) {
    return base::Fail(
        rotationFinalizeError(state_path,
                              fmt::format("registry rotation returned did:vrel {}, expected {}",
                                          base::Quote(base::Trimmed(mapping->did_vrel)),
                                          base::Quote(base::Trimmed(id.stable_id))),
                              nullptr));
  }
  if (base::Trimmed(mapping->current_did_key) != s.new_did) {
    return base::Fail(rotationFinalizeError(
        state_path,
        fmt::format("registry rotation returned current did:key {}, expected {}",
                    base::Quote(base::Trimmed(mapping->current_did_key)), base::Quote(s.new_did)),
        nullptr));
  }
  RotationKillPoint("rotated");
  TRY(finalizeRotation(state_path, s, id.identity_path, id.signing_key_path, old_key, hook));
  // The log with this rotation, kept for a registry that forgets the identity (a restarted
  // local stack); best effort.
  (void)KeepIdentityLog(ctx, client, url, root, id.stable_id, s.new_did);
  IdentityRotateResult out{false, "rotated", url, s.old_did, s.new_did, {}};
  out.unfinished_teams = afterRotation(ctx, root, renewals, kp.private_key, report);
  return out;
}

// A rotation whose registry step and local switch are done but whose follow-up was cut short:
// certificates still naming an archived key where the team key is here, or an encryption key
// still bound to an archived key. The run finishes that instead of rotating again.
base::Result<std::optional<IdentityRotateResult>> finishEarlierRotation(
    const base::Context& ctx, const vrelconfig::ResolvedIdentity& id, const std::string& key,
    Report& report) {
  std::string root = vrelconfig::WorktreeRootFromIdentityPath(id.identity_path);
  std::string archived = archivedKeysDir(id.signing_key_path);
  std::string did = base::Trimmed(id.did);
  std::vector<CertificateRenewal> plans =
      TRY(PlanUnfinishedRenewals(root, archived, did, base::Trimmed(id.registry_url)));
  std::string bound = activeEncryptionBinding(root);
  bool rebind = bound != did && isArchivedDID(archived, bound);
  if (plans.empty() && !rebind) return std::optional<IdentityRotateResult>();
  std::string old_did =
      plans.empty() ? bound : base::Trimmed(plans.front().old_cert.member_did_key);
  report.Info(fmt::format("Finishing the earlier rotation of {} from {} to {}.",
                          base::Trimmed(id.stable_id), old_did, did));
  IdentityRotateResult out{true, "rotated", base::Trimmed(id.registry_url), old_did, did, {}};
  out.unfinished_teams = afterRotation(ctx, root, plans, key, report);
  return std::optional<IdentityRotateResult>(out);
}

// A registry that lost the identity (a local stack that lost its state) is given it back as this
// directory kept it before a rotation or its follow-up goes on. Any other answer is left to the
// steps that follow.
base::Result<void> restoreLostIdentity(const base::Context& ctx,
                                       const vrelconfig::ResolvedIdentity& id, Report& report) {
  vrelid::RegistryClient client = TRY(ResolveIdentityRegistryClient(&id));
  std::string url = TRY(CurrentIdentityRegistryURL(ctx, &id, &client));
  auto held = client.ResolveKeyAt(ctx, url, id.stable_id);
  const auto* r = held ? nullptr : held.error().As<vrelid::RegistryError>();
  if (r == nullptr || r->status_code != 404) return {};
  std::string root = vrelconfig::WorktreeRootFromIdentityPath(id.identity_path);
  if (auto restored = RestoreGlobalIdentity(ctx, root, client, url, report); !restored) {
    return base::Fail(base::Errorf("register {} again at {}: {}", base::Trimmed(id.stable_id), url,
                                   restored.error()));
  }
  return {};
}

}  // namespace

base::Result<IdentityRotateResult> RotateIdentityKey(const base::Context& parent,
                                                     const IdentityRotateOptions& o,
                                                     Report& report) {
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  std::string state_dir = vrelconfig::RotationDir(o.dir);

  // An unfinished rotation is looked at before the identity is checked: its half-done local
  // steps may leave the identity file and the active key naming different keys.
  base::FileLock lock;
  if (auto loaded = vrelconfig::LoadWorktreeIdentityFromDir(o.dir);
      loaded && !base::IsBlank(loaded->identity.stable_id)) {
    lock = TRY(lockRotation(loaded->path, base::Trimmed(loaded->identity.stable_id)));
    std::string state_path = pendingRotationStatePath(state_dir, loaded->identity.stable_id);
    if (auto pending = TRY(loadPendingRotationState(state_path))) {
      std::string key_path = vrelconfig::WorktreeSigningKeyPath(
          vrelconfig::WorktreeRootFromIdentityPath(loaded->path));
      auto done = TRY(
          resumePendingRotation(ctx, state_path, *pending, *loaded, key_path, o.step_hook, report));
      if (done) return *done;
    }
  }

  vrelconfig::ResolvedIdentity id = TRY(clientsetup::ResolveIdentityForDir(o.dir));
  std::string old_key = TRY(ResolveIdentitySigningKey(&id));
  TRY(RequirePersistentSelfCustodialIdentity(&id, old_key));
  if (!lock.held()) lock = TRY(lockRotation(id.identity_path, base::Trimmed(id.stable_id)));
  TRY(restoreLostIdentity(ctx, id, report));
  if (auto finished = TRY(finishEarlierRotation(ctx, id, old_key, report))) return *finished;
  return startRotation(ctx, id, old_key, state_dir, o.step_hook, report);
}

}  // namespace workspace
