/*
 * Makes, checks and publishes the X25519 encryption key of a worktree's identity and records it in
 * a state file. A setup or rotation settles which identity is meant, takes the state lock, and
 * then finishes a pending replacement, makes a new key or publishes the active one again. A new
 * key's files are written before the state that lists them, and that state is saved before
 * anything is sent. A key found on disk is used only after its record, private key and assertion
 * have been checked against each other and the identity.
 */
#include "workspace/identity_encryption_key.h"

#include <filesystem>

#include "base/base64.h"
#include "base/cli_error.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/selection.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/service/service_client.h"
#include "workspace/identity_registry.h"

namespace workspace {

namespace fs = std::filesystem;

// The lock sits on a sibling file, so it can be taken before the state file itself exists, as on a
// first setup.
base::Result<base::FileLock> LockEncryptionKeyState(const std::string& state_path) {
  return base::LockExclusive(state_path + ".lock");
}

// Only a missing file counts as empty. Another read or parse error goes to the caller, because
// taking a damaged state for an empty one would make setup create a first key and save over the
// list of earlier keys.
base::Result<vrelconfig::EncryptionKeyState> LoadEncryptionKeyStateOrEmpty(
    const std::string& state_path) {
  auto loaded = vrelconfig::LoadEncryptionKeyStateFrom(state_path);
  if (loaded) return *loaded;
  if (vrelconfig::IsNotExist(loaded.error())) return vrelconfig::EncryptionKeyState{};
  return base::Fail(loaded.error());
}

// With dir "/w", the path " keys/../a.key " gives "/w/a.key". A blank path stays empty instead of
// turning into the directory itself. The cleaning is lexical and does not look at the disk.
std::string ResolveWorktreeRelativePath(std::string_view dir, std::string_view path) {
  std::string p = base::Trimmed(path);
  if (p.empty()) return p;
  if (p.front() == '/') return p;
  return (fs::path(std::string(dir)) / p).lexically_normal().string();
}

// The assertion is built first because it yields the key id, and both file names derive from that
// id. If either write fails no record is returned, so the caller has nothing to list for a
// half-written key.
base::Result<NewEncryptionKey> CreateLocalEncryptionKeyRecord(
    const vrelconfig::ResolvedIdentity& identity, std::string_view signing_key,
    std::string_view previous_key_id) {
  vrelid::X25519Keypair kp = TRY(vrelid::GenerateX25519Keypair());
  NewEncryptionKey out;
  // The did and stable id are trimmed here just as in validateEncryptionRecordAssertion, so the
  // text that is signed is the text later checked. An empty previous_key_id stands for a first
  // key.
  out.assertion = TRY(vrelid::BuildEncryptionKeyAssertion(
      signing_key, base::Trimmed(identity.did), base::Trimmed(identity.stable_id), kp.public_key,
      previous_key_id, base::SysTime{}));
  vrelconfig::EncryptionKeyRecord& rec = out.record;
  rec.key_id = out.assertion.encryption_key_id;
  // validateEncryptionRecordPrivateKey encodes the public key the same way and compares the two as
  // text, so another base64 variant here would make a sound key look mismatched.
  rec.public_key = base::Base64Encode(kp.public_key, base::Base64::kStdRaw);
  // The record holds paths relative to the worktree; they are joined with the directory only to
  // reach the files, so the state stays usable when the worktree is moved.
  rec.private_key_path = vrelconfig::WorktreeEncryptionPrivateKeyRelativePath(rec.key_id);
  rec.assertion_path = vrelconfig::WorktreeEncryptionAssertionRelativePath(rec.key_id);
  rec.created_at = out.assertion.created_at;
  rec.not_before = out.assertion.not_before;
  rec.expires_at = out.assertion.expires_at;
  const std::string dir = identity.working_dir;
  TRY(vrelid::SaveX25519PrivateKey((fs::path(dir) / rec.private_key_path).string(),
                                   kp.private_key));
  std::string json = vrelid::EncryptionKeyAssertionToJSON(out.assertion).dump(2) + "\n";
  TRY(vrelid::atomicWriteFileMode((fs::path(dir) / rec.assertion_path).string(), json, 0600));
  return out;
}

// Reads and decodes only: neither the signature nor the binding to an identity is checked here.
// Callers pass the result to validateEncryptionRecordAssertion before relying on it.
base::Result<vrelid::EncryptionKeyAssertion> LoadEncryptionKeyAssertion(const std::string& dir,
                                                                        std::string_view rel) {
  std::string path = ResolveWorktreeRelativePath(dir, rel);
  auto text = base::ReadFile(path);
  if (!text) {
    return base::Fail(base::Errorf("read encryption key assertion {}: {}", path, text.error()));
  }
  auto doc = vrelid::wire::Parse(*text);
  if (!doc) {
    return base::Fail(base::Errorf("parse encryption key assertion {}: {}", path, doc.error()));
  }
  auto a = vrelid::EncryptionKeyAssertionFromJSON(*doc);
  if (!a) return base::Fail(base::Errorf("parse encryption key assertion {}: {}", path, a.error()));
  return *a;
}

// ---- setup and rotation ----

namespace {

// A missing key file is reported as a usage error, since the directory has no key to work with;
// any other failure keeps its cause in the message.
base::Result<std::string> loadKeyOrCLIError(const std::string& path) {
  auto key = vrelid::LoadSigningKey(path);
  if (!key) {
    if (vrelconfig::IsNotExist(key.error())) {
      return base::Fail(base::UsageErrorf("current identity has no local signing key"));
    }
    return base::Fail(base::Errorf("failed to load signing key: {}", key.error()));
  }
  return *key;
}

// An address that cannot be split goes whole into the handle, and the domain stays as it was.
void setDomainAndHandle(vrelconfig::ResolvedIdentity* id) {
  auto parts = vrelconfig::CutIdentityAddress(id->address);
  if (parts.ok) {
    id->domain = parts.domain;
    id->handle = parts.name;
  } else {
    id->handle = id->address;
  }
}

// The identity of an active team certificate, when the worktree has one.
base::Result<std::optional<vrelconfig::ResolvedIdentity>> certificateIdentity(
    const std::string& dir) {
  // The active team of the team state is tried first; the workspace's active membership is the
  // fallback when that gave no certificate. State or certificates that fail to load count as
  // absent here, so the search moves on instead of stopping.
  std::optional<vrelid::TeamCertificate> cert;
  std::string registry;
  if (auto state = vrelconfig::LoadTeamState(dir); state && !base::IsBlank(state->active_team)) {
    if (const auto* m = state->Membership(state->active_team)) {
      registry = base::Trimmed(m->registry_url);
    }
    if (auto c = vrelconfig::LoadTeamCertificateForTeam(dir, state->active_team)) cert = *c;
  }
  if (!cert) {
    if (auto loaded = vrelconfig::LoadWorkspaceAndTeamState(dir);
        loaded && loaded->workspace && loaded->team_state) {
      if (const auto* m =
              vrelconfig::ActiveMembershipFor(&*loaded->workspace, &*loaded->team_state)) {
        // A registry found in the first step is kept even if its certificate could not be loaded;
        // the fallback membership only fills a blank.
        if (registry.empty()) {
          if (const auto* tm = loaded->team_state->Membership(m->team_id)) {
            registry = base::Trimmed(tm->registry_url);
          }
        }
        if (auto c = vrelconfig::LoadTeamCertificateForTeam(dir, m->team_id)) cert = *c;
      }
    }
  }
  if (!cert) return std::optional<vrelconfig::ResolvedIdentity>();
  std::string key_path = vrelconfig::WorktreeSigningKeyPath(dir);
  std::string key = TRY(loadKeyOrCLIError(key_path));
  // The bytes from offset 32 on are the public half of the signing key. The key must hold at least
  // 32 bytes, because substr throws when the offset lies past the end.
  std::string key_did = vrelid::ComputeDIDKey(std::string_view(key).substr(32));
  std::string member = base::Trimmed(cert->member_did_key);
  if (member.empty()) return base::Fail("active team certificate is missing member_did_key");
  // Once a certificate is found, a mismatch is an error and not a reason to try the identity file:
  // an assertion signed with this key would not belong to the member the certificate names.
  if (member != key_did) {
    return base::Fail(fmt::format(
        "current signing key did:key {} does not match active team certificate member_did_key {}",
        base::Quote(key_did), base::Quote(member)));
  }
  if (registry.empty()) {
    if (auto loaded = vrelconfig::LoadWorktreeIdentityFromDir(dir)) {
      registry = base::Trimmed(loaded->identity.registry_url);
    }
  }
  vrelconfig::ResolvedIdentity id;
  id.working_dir = dir;
  id.signing_key_path = key_path;
  id.did = key_did;
  id.stable_id = base::Trimmed(cert->member_did_vrel);
  id.address = base::Trimmed(cert->member_address);
  id.custody = "self";
  id.registry_url = vrelconfig::FollowedRegistryURLIn(dir, registry);
  // A global identity holding a local-scope certificate: the key is still the identity's, so it
  // is asserted for its did:vrel and published at its registry; the team is shown the same key
  // without the did:vrel by the service client.
  if (id.stable_id.empty()) {
    // The directory's own identity is used only if it names the same did:key. Otherwise the stable
    // id stays empty and PublishIdentityEncryptionKey skips the registry.
    if (auto own = vrelconfig::ResolveIdentity(dir);
        own && base::Trimmed(own->did) == key_did && !base::IsBlank(own->stable_id)) {
      id.stable_id = base::Trimmed(own->stable_id);
      id.address = base::Trimmed(own->address);
      if (!base::IsBlank(own->registry_url)) id.registry_url = base::Trimmed(own->registry_url);
    }
  }
  // The scope is taken from identity_scope, then from the certificate's lifetime, and is
  // "ephemeral" when both are blank.
  std::string scope = base::Trimmed(cert->identity_scope);
  if (scope.empty()) scope = base::Trimmed(cert->lifetime);
  id.lifetime = scope.empty() ? "ephemeral" : scope;
  setDomainAndHandle(&id);
  return std::optional<vrelconfig::ResolvedIdentity>(id);
}

}  // namespace

// The identity whose key is meant: an active team certificate, else the identity file, else
// the bare signing key.
base::Result<vrelconfig::ResolvedIdentity> ResolveIdentityForEncryptionKeyForDir(
    std::string_view dir_in) {
  std::string dir = base::Trimmed(dir_in);
  if (auto cert = TRY(certificateIdentity(dir))) return *cert;
  auto id = vrelconfig::ResolveIdentity(dir);
  if (id) {
    TRY(clientsetup::ValidateResolvedIdentity(&*id));
    return *id;
  }
  // Only a missing identity falls through to the bare key. An identity that exists but cannot be
  // resolved is an error, or its key would be treated as that of a local identity without a
  // did:vrel.
  if (!vrelconfig::IsNotExist(id.error())) return base::Fail(id.error());
  // This identity has no stable id, address or registry, so its encryption key can be published
  // only at the service.
  vrelconfig::ResolvedIdentity bare;
  bare.working_dir = dir;
  bare.signing_key_path = vrelconfig::WorktreeSigningKeyPath(dir);
  std::string key = TRY(loadKeyOrCLIError(bare.signing_key_path));
  bare.did = vrelid::ComputeDIDKey(std::string_view(key).substr(32));
  bare.custody = "self";
  bare.lifetime = "ephemeral";
  return bare;
}

namespace {

// Values recomputed from the private key file, so that the checks compare the state and the
// assertion with the key actually held.
struct keyMaterial {
  std::string key_id;
  std::string public_key;
};

// Derives the public key and key id from the private key file and requires both to equal the
// record's. A null record, meaning no active key, is a usage error.
base::Result<keyMaterial> validateEncryptionRecordPrivateKey(
    const std::string& dir, const vrelconfig::EncryptionKeyRecord* rec) {
  if (rec == nullptr) {
    return base::Fail(base::UsageErrorf(
        "local E2E encryption key state has no active key; run `vrel id encryption-key setup`"));
  }
  std::string path = ResolveWorktreeRelativePath(dir, rec->private_key_path);
  auto priv = vrelid::LoadX25519PrivateKey(path);
  // Stays empty both when the private key cannot be loaded and when no public key can be derived
  // from it; the two cases share one message.
  std::optional<std::string> pub;
  if (priv) {
    if (auto p = vrelid::X25519PublicKeyOf(*priv)) pub = *p;
  }
  if (!pub) {
    return base::Fail(base::UsageErrorf(
        "local E2E encryption private key is missing or unreadable at {}; restore it from backup "
        "before publishing this key, or run `vrel id encryption-key rotate` to publish a new key",
        path));
  }
  keyMaterial m;
  m.key_id = TRY(vrelid::ComputeEncryptionKeyID(*pub));
  m.public_key = base::Base64Encode(*pub, base::Base64::kStdRaw);
  if (m.key_id != base::Trimmed(rec->key_id)) {
    return base::Fail(base::UsageErrorf(
        "local E2E encryption private key at {} does not match active key {}; restore the "
        "matching archived key or rotate",
        path, base::Trimmed(rec->key_id)));
  }
  if (m.public_key != base::Trimmed(rec->public_key)) {
    return base::Fail(base::UsageErrorf(
        "local E2E encryption private key at {} does not match active public key metadata; "
        "restore the matching archived key or rotate",
        path));
  }
  return m;
}

// Checks signature binding and time first, then that assertion, record and private key name one
// key. A single odd one out is enough to fail, for instance an assertion file restored from an
// earlier key.
base::Result<void> validateEncryptionRecordAssertion(const vrelconfig::ResolvedIdentity& id,
                                                     const vrelconfig::EncryptionKeyRecord& rec,
                                                     const vrelid::EncryptionKeyAssertion& a,
                                                     const keyMaterial& m) {
  if (auto v = vrelid::VerifyEncryptionKeyAssertion(&a, base::Trimmed(id.did),
                                                    base::Trimmed(id.stable_id), base::SystemNow());
      !v) {
    // The verifier's own text must stay in this message:
    // shouldRefreshEncryptionKeyForIdentityBinding searches it to tell a changed identity from
    // other failures. Without it, setup would stop where it now makes a replacement key.
    return base::Fail(base::UsageErrorf(
        "local E2E encryption-key assertion is stale or mismatched; restore the matching "
        "assertion from backup or run `vrel id encryption-key rotate`: {}",
        v.error().Message()));
  }
  std::string kid = base::Trimmed(a.encryption_key_id);
  std::string pub = base::Trimmed(a.encryption_public_key);
  if (kid != base::Trimmed(rec.key_id) || kid != m.key_id || pub != base::Trimmed(rec.public_key) ||
      pub != m.public_key) {
    return base::Fail(base::UsageErrorf(
        "local E2E encryption-key assertion does not match the active private key; restore the "
        "matching assertion from backup or run `vrel id encryption-key rotate` before "
        "publishing"));
  }
  return {};
}

// Decides by the wording of the error, so these phrases must stay in step with the verifier's
// messages. A match means the assertion binds another did:key or stable id, which a new key with a
// new assertion cures; other failures go back to the user.
bool shouldRefreshEncryptionKeyForIdentityBinding(const base::Error& err) {
  const std::string& text = err.Message();
  return text.find("identity_stable_id") != std::string::npos ||
         text.find("identity_did does not match current did:key") != std::string::npos;
}

// Whether the directory is bound to a service for its active team. Only missing files mean "no
// binding": a binding that cannot be read is an error, or a key would be published nowhere and
// reported as rotated.
base::Result<bool> hasWorkspaceBinding(const std::string& dir) {
  auto loaded = vrelconfig::LoadWorkspaceAndTeamState(dir);
  if (!loaded) {
    if (vrelconfig::IsNotExist(loaded.error())) return false;
    return base::Fail(base::Errorf("read workspace binding: {}", loaded.error()));
  }
  if (!loaded->workspace || !loaded->team_state) return false;
  return vrelconfig::ActiveMembershipFor(&*loaded->workspace, &*loaded->team_state) != nullptr;
}

// The replacement of the active key that an earlier setup or rotation listed and could not
// finish: not active, never published, its assertion naming the active key as the previous one
// and binding the identity now, its private key intact.
std::optional<NewEncryptionKey> pendingReplacement(const std::string& dir,
                                                   const vrelconfig::EncryptionKeyState& state,
                                                   const std::string& active_id,
                                                   const vrelconfig::ResolvedIdentity& id) {
  // Without an active key there is nothing to replace. A first key whose publication failed is
  // already active in the state, so the next setup publishes it again by the ordinary path.
  if (active_id.empty()) return std::nullopt;
  // Searches from the end of the list, so the candidate listed last wins when several qualify.
  for (auto it = state.keys.rbegin(); it != state.keys.rend(); ++it) {
    const vrelconfig::EncryptionKeyRecord& rec = *it;
    if (base::Trimmed(rec.key_id) == active_id || !base::IsBlank(rec.published_at)) continue;
    auto assertion = LoadEncryptionKeyAssertion(dir, rec.assertion_path);
    if (!assertion || assertion->previous_encryption_key_id.value_or("") != active_id) continue;
    auto m = validateEncryptionRecordPrivateKey(dir, &rec);
    // A candidate that fails a check is passed over without an error; if none is left, the caller
    // decides as if no replacement were pending.
    if (!m || !validateEncryptionRecordAssertion(id, rec, *assertion, *m)) continue;
    return NewEncryptionKey{rec, *assertion};
  }
  return std::nullopt;
}

// Takes a record out of the state and removes its files.
void dropRecord(const std::string& dir, vrelconfig::EncryptionKeyState* state,
                const vrelconfig::EncryptionKeyRecord& rec) {
  // `rec` must not refer to an element of state->keys, since erasing would move or destroy it
  // before its paths are used below. The caller passes its own copy and saves the state
  // afterwards.
  std::erase_if(state->keys, [&](const vrelconfig::EncryptionKeyRecord& r) {
    return base::Trimmed(r.key_id) == base::Trimmed(rec.key_id);
  });
  // Removal errors are ignored: a file left behind or already gone does not keep the record
  // listed.
  std::error_code ec;
  fs::remove(ResolveWorktreeRelativePath(dir, rec.private_key_path), ec);
  fs::remove(ResolveWorktreeRelativePath(dir, rec.assertion_path), ec);
}

}  // namespace

// Tries the registry first, then the service, and returns at the first failure. If the registry
// accepts and the service then fails, the result is an error with *accepted at 1, which tells the
// caller that the key is already visible somewhere.
base::Result<PublishedTargets> PublishIdentityEncryptionKey(
    const base::Context& selection_ctx, const base::Context& ctx,
    const clientsetup::SelectionOptions& selection, const vrelconfig::ResolvedIdentity& id,
    const vrelid::EncryptionKeyAssertion& assertion, int* accepted) {
  int none = 0;
  if (accepted == nullptr) accepted = &none;
  *accepted = 0;
  PublishedTargets out;
  if (!base::IsBlank(id.stable_id)) {
    vrelid::RegistryClient client = TRY(ResolveIdentityRegistryClient(&id));
    auto origin = CurrentIdentityRegistryURL(ctx, &id, &client);
    if (!origin) {
      // Not knowing which registry to use is a skip with a reason, so the service can still be
      // tried; any other error in finding it ends the publication.
      if (!origin.error().Is(ErrMissingIdentityRegistryContext())) {
        return base::Fail(origin.error());
      }
      out.skipped.push_back(
          "vrelid: global identity is missing registry_url or address domain; cannot safely "
          "choose a registry");
    } else {
      if (auto p =
              client.PublishEncryptionKey(ctx, *origin, base::Trimmed(id.stable_id), &assertion);
          !p) {
        return base::Fail(base::Errorf("publish encryption key to vrelid: {}", p.error()));
      }
      out.published.push_back("vrelid:" + *origin);
      ++*accepted;
    }
  } else {
    out.skipped.push_back("vrelid: local identity has no did:vrel");
  }
  if (TRY(hasWorkspaceBinding(id.working_dir))) {
    // The client is chosen under selection_ctx and the request runs under ctx. Setup passes its
    // caller's context for the first and its time-limited one for the second.
    clientsetup::ClientSelection cs =
        TRY(clientsetup::ResolveClientSelectionForDir(selection_ctx, selection, id.working_dir));
    if (auto p = cs.client->PublishMyEncryptionKey(ctx, assertion); !p) {
      return base::Fail(base::Errorf("publish encryption key to telvo service: {}", p.error()));
    }
    out.published.push_back("telvo-service");
    ++*accepted;
  } else {
    out.skipped.push_back("telvo-service: no workspace binding");
  }
  // Reaching no target is still a success. Setup notices the empty list and leaves published_at as
  // it was.
  if (out.published.empty()) {
    out.skipped.push_back(
        "no public discovery target was available; run this again after joining or registering "
        "with a service");
  }
  return out;
}

base::Result<EncryptionKeySetupResult> SetUpIdentityEncryptionKey(
    const base::Context& parent, const EncryptionKeySetupOptions& o) {
  // The limit starts before the state lock is waited for, so a long wait leaves less time for
  // publishing.
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  const bool rotate = o.rotate;
  vrelconfig::ResolvedIdentity id = TRY(ResolveIdentityForEncryptionKeyForDir(o.dir));
  std::string key = TRY(ResolveIdentitySigningKey(&id));
  if (base::Trimmed(id.custody) != "self") {
    return base::Fail(base::UsageErrorf(
        "E2E encryption keys are local self-custodial keys; this identity custody is {}",
        base::Quote(base::Trimmed(id.custody))));
  }
  std::string key_did = vrelid::ComputeDIDKey(std::string_view(key).substr(32));
  // The did and the key on disk must agree before any state is touched; otherwise the new
  // assertion would claim a did:key that its signature does not fit.
  if (key_did != base::Trimmed(id.did)) {
    return base::Fail(base::UsageErrorf(
        "current identity is invalid: {} did {} does not match {} {}",
        vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName),
        base::Quote(base::Trimmed(id.did)),
        vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName), base::Quote(key_did)));
  }
  const std::string dir = id.working_dir;
  std::string state_path = vrelconfig::WorktreeEncryptionStatePath(dir);
  // Read, change and write back under the lock: two rotations at once would otherwise each
  // write the state they read, and one new key would lose its record.
  base::FileLock lock = TRY(LockEncryptionKeyState(state_path));
  vrelconfig::EncryptionKeyState state = TRY(LoadEncryptionKeyStateOrEmpty(state_path));
  const vrelconfig::EncryptionKeyRecord* active = state.ActiveRecord();
  // The id is copied because `active` refers to a record of the state, and changing the key list
  // below may invalidate that pointer.
  std::string active_id = active != nullptr ? active->key_id : "";
  if (rotate && active_id.empty()) {
    return base::Fail(base::UsageErrorf(
        "no active E2E encryption key found; run `vrel id encryption-key setup` first"));
  }

  EncryptionKeySetupResult out;
  vrelconfig::EncryptionKeyRecord rec;
  vrelid::EncryptionKeyAssertion assertion;
  // Unset means no new key, an empty string means a first key, and an id means a key that replaces
  // that one. Code below therefore tests has_value and emptiness separately.
  std::optional<std::string> previous;  // set when a new key is to be made
  bool resumed = false;                 // a pending replacement is finished instead
  // Tested before `rotate`, so that repeated attempts after a failed publication do not add one
  // more key each time. A plain setup takes this branch too and then reports "rotated".
  if (auto pending = pendingReplacement(dir, state, active_id, id)) {
    out.status = "rotated";
    rec = pending->record;
    assertion = pending->assertion;
    resumed = true;
  } else if (rotate) {
    out.status = "rotated";
    previous = active_id;
  } else if (active == nullptr) {
    out.status = "created";
    previous = "";
  } else {
    // The private key is checked before publishing again, so that senders are not pointed at a key
    // this worktree cannot decrypt with.
    keyMaterial m = TRY(validateEncryptionRecordPrivateKey(dir, active));
    assertion = TRY(LoadEncryptionKeyAssertion(dir, active->assertion_path));
    if (auto checked = validateEncryptionRecordAssertion(id, *active, assertion, m); !checked) {
      // Only a changed identity leads to an automatic replacement. Other damage, such as an
      // assertion of another key, is returned so that the user can restore a backup or rotate by
      // choice.
      if (!shouldRefreshEncryptionKeyForIdentityBinding(checked.error())) {
        return base::Fail(checked.error());
      }
      out.status = "rotated";
      previous = active_id;
    } else {
      out.status = "published";
      rec = *active;
    }
  }
  if (previous) {
    NewEncryptionKey made = TRY(CreateLocalEncryptionKeyRecord(id, key, *previous));
    rec = made.record;
    assertion = made.assertion;
    // The new key is listed before it is published, so that whatever a target accepted can be
    // read. It replaces an active key only once published: until then senders still encrypt to
    // the old one, and a failed publication leaves the old key active.
    if (active_id.empty()) state.active_key_id = rec.key_id;
    // When key A is replaced by B, the saved state lists both with A active and B's published_at
    // blank, which is the form pendingReplacement looks for. If this save fails, nothing has been
    // sent.
    state.UpsertRecord(rec);
    TRY(vrelconfig::SaveEncryptionKeyStateTo(state_path, &state));
  }
  int accepted = 0;
  auto published = PublishIdentityEncryptionKey(parent, ctx, o.selection, id, assertion, &accepted);
  if (!published) {
    // For a first key or a repeated publication there is no earlier key to go back to, so the
    // state stays as saved and the next setup tries the same key again.
    const bool replacing = (previous.has_value() && !active_id.empty()) || resumed;
    if (!replacing) return base::Fail(published.error());
    auto status = vrelid::HTTPStatusCode(published.error());
    // A 403 with nothing accepted drops the new key. A 503, an error without an HTTP status, or a
    // 403 from the service after the registry accepted keeps it, because some sender may already
    // encrypt to it.
    if (accepted == 0 && status && *status >= 400 && *status < 500) {
      // Refused everywhere: no sender can hold the new key, so it is not kept.
      dropRecord(dir, &state, rec);
      if (auto saved = vrelconfig::SaveEncryptionKeyStateTo(state_path, &state); !saved) {
        return base::Fail(
            base::Errorf("{} (and taking the unpublished key {} out of {} failed: {})",
                         published.error(), rec.key_id, state_path, saved.error()));
      }
      return base::Fail(base::Errorf("{} (the new key was taken out again; {} stays active)",
                                     published.error(), active_id));
    }
    return base::Fail(base::Errorf(
        "{} (the new key {} stays listed and {} stays active until the publication is known; "
        "run `vrel id encryption-key rotate` again to publish and activate it)",
        published.error(), rec.key_id, active_id));
  }
  PublishedTargets targets = *published;
  // False for a first key, which was made active before publishing, and for a repeated publication
  // of the active key. A replacement is switched to here even when every target was skipped.
  const bool activate = (previous.has_value() || resumed) && state.active_key_id != rec.key_id;
  if (activate) state.active_key_id = rec.key_id;
  if (!targets.published.empty()) rec.published_at = NowSeconds();
  if (activate || !targets.published.empty()) {
    state.UpsertRecord(rec);
    auto saved = vrelconfig::SaveEncryptionKeyStateTo(state_path, &state);
    // A failed save is fatal only when the active key was to change: the disk then still names the
    // old key as active and lists the new one as unpublished, so the next run can resume it.
    // Otherwise just the new published_at is lost.
    if (!saved && activate) {
      return base::Fail(
          base::Errorf("make encryption key {} active: {}", rec.key_id, saved.error()));
    }
  }
  out.dir = dir;
  out.record = rec;
  out.state_path = state_path;
  out.published = targets.published;
  out.skipped = targets.skipped;
  return out;
}

}  // namespace workspace
