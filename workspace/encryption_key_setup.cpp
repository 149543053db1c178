/*
 * Keeps a usable X25519 key record for the identity of a worktree and publishes its signed
 * assertion. Both public functions load the identity and go through ensureRecord, which works
 * under a file lock and either reuses the active record, activates a listed one that was never
 * made active, or makes a new one. Publishing then reads the assertion back from disk and sends it
 * to the registry, for an identity with a did:vrel, and after that to the service. The shared
 * state is on disk: key and assertion files are written before the state that names them, and the
 * state is saved before anything is sent.
 */
#include "workspace/encryption_key_setup.h"

#include <cstdlib>
#include <filesystem>

#include "base/base64.h"
#include "base/cli_error.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "clientsetup/client.h"
#include "telvo/client.h"
#include "vrelconfig/encryption_state.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/selection.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/service/service_client.h"

namespace workspace {

namespace {

// An empty address or registry_url means that none is known, and identityRegistryURL then moves on
// to its next source.
struct localIdentity {
  std::string did;        // did:key of the identity
  std::string stable_id;  // did:vrel, or "" for a local identity
  // With "self" the did has been checked against the signing key; with another value it has not.
  std::string custody;
  std::string signing_key;   // 64 bytes
  std::string address;       // "domain/name" of a global identity
  std::string registry_url;  // the registry recorded for the identity, if any
};

// The signing key is loaded first, so a worktree without a readable one fails here whatever its
// custody. The other fields come from the identity file or, when that file does not exist, from
// the key and the active team's certificate and membership.
base::Result<localIdentity> loadLocalIdentity(const std::string& dir) {
  localIdentity id;
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(dir));
  if (!key) return base::Fail(base::Errorf("load signing key: {}", key.error()));
  id.signing_key = *key;
  // The last 32 of the 64 bytes are the public half, from which the did:key is computed.
  std::string key_did = vrelid::ComputeDIDKey(key->substr(32));
  auto ident = vrelconfig::ResolveIdentity(dir);
  if (ident) {
    id.did = base::Trimmed(ident->did);
    id.stable_id = base::Trimmed(ident->stable_id);
    id.custody = base::Trimmed(ident->custody);
    id.address = base::Trimmed(ident->address);
    id.registry_url = base::Trimmed(ident->registry_url);
  } else if (vrelconfig::IsNotExist(ident.error())) {
    // With no identity file the key itself defines the did, so the comparison further down holds
    // by construction.
    id.did = key_did;
    id.custody = "self";
    // A global member without an identity file still carries its did:vrel and address in the
    // certificate, and its membership names the registry.
    if (auto state = vrelconfig::LoadTeamState(dir)) {
      // These lookups are optional. If the state or the certificate cannot be loaded, stable_id
      // stays empty and the identity is handled as a local one.
      if (auto cert = vrelconfig::LoadTeamCertificateForTeam(dir, state->active_team)) {
        id.stable_id = base::Trimmed(cert->member_did_vrel);
        id.address = base::Trimmed(cert->member_address);
      }
      if (const auto* m = state->ActiveMembership()) {
        id.registry_url = vrelconfig::FollowedRegistryURLIn(dir, m->registry_url);
      }
    }
  } else {
    return base::Fail(ident.error());
  }
  // Other custodies return before the did comparison and leave the decision to the caller:
  // EnsureLocalIdentityEncryptionKeyForDir does nothing for them, ensureRecord refuses them.
  if (id.custody != "self") return id;
  // The assertion is signed with this key on behalf of this did, so a pair that does not belong
  // together has to stop here.
  if (id.did != key_did) {
    return base::Fail(base::UsageErrorf(
        "current identity is invalid: {} did {} does not match {} {}",
        vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName), base::Quote(id.did),
        vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName), base::Quote(key_did)));
  }
  return id;
}

// One shared error value, so that the publishing code can recognise this case with Is and report a
// skipped target instead of failing.
const base::Error& errMissingRegistryContext() {
  static const base::Error err = base::Error::New("missing identity registry context");
  return err;
}

// The registry that holds the identity: the one the environment pins, else the one recorded
// for the identity, else the one its address domain names.
base::Result<std::string> identityRegistryURL(const base::Context& ctx, const localIdentity& id,
                                              vrelid::RegistryClient& registry) {
  // A blank variable counts as unset. When it is set, the address comes from the registry client
  // and not from the text read here.
  if (const char* env = std::getenv("VRELID_REGISTRY_URL"); env != nullptr && !base::IsBlank(env)) {
    return registry.defaultRegistryURL();
  }
  if (!id.registry_url.empty()) return id.registry_url;
  // "example.com/alice" gives "example.com". Without a slash, find returns npos and substr yields
  // the whole address, which is why the next condition looks for the slash again before it uses
  // the domain.
  std::string domain = id.address.substr(0, id.address.find('/'));
  if (id.address.find('/') != std::string::npos && !base::IsBlank(domain)) {
    return registry.DiscoverRegistry(ctx, base::Trimmed(domain));
  }
  return base::Fail(base::Errorf(
      "{}: global identity {} has no registry_url or address domain; cannot safely choose an "
      "VRELID registry",
      errMissingRegistryContext(), id.stable_id));
}

// Records hold paths relative to the worktree, so they must be joined to its directory before a
// file is opened.
std::string rootJoin(const std::string& dir, const std::string& rel) {
  return (std::filesystem::path(dir) / rel).string();
}

base::Result<vrelid::EncryptionKeyAssertion> loadAssertion(const std::string& dir,
                                                           const std::string& rel) {
  std::string text = TRY(base::ReadFile(rootJoin(dir, rel)));
  // The file may carry comments; its nesting is bounded before it is parsed.
  nlohmann::json doc = vrelid::wire::CheckJSONDepth(text)
                           ? nlohmann::json::parse(text, nullptr, false, true)
                           : nlohmann::json(nlohmann::json::value_t::discarded);
  // The parser is told not to throw and returns a discarded value on bad input. Text that is
  // nested too deeply is given the same value above, so this one test covers both.
  if (doc.is_discarded()) return base::Fail(fmt::format("parse encryption key assertion {}", rel));
  return vrelid::EncryptionKeyAssertionFromJSON(doc);
}

// The active record when its private key and assertion are intact and bind this identity.
bool activeRecordValid(const std::string& dir, const vrelconfig::EncryptionKeyRecord& rec,
                       const localIdentity& id) {
  auto priv = vrelid::LoadX25519PrivateKey(rootJoin(dir, rec.private_key_path));
  if (!priv) return false;
  auto pub = vrelid::X25519PublicKeyOf(*priv);
  // The public key is recomputed from the private key file and compared as text, so the encoding
  // must stay the unpadded one that newRecord stores.
  if (!pub || base::Base64Encode(*pub, base::Base64::kStdRaw) != rec.public_key) return false;
  if (rec.assertion_path.empty()) return false;
  auto assertion = loadAssertion(dir, rec.assertion_path);
  if (!assertion || assertion->encryption_key_id != rec.key_id) return false;
  // The assertion must verify for the present did and did:vrel at the current time. An identity
  // that has since gained a did:vrel therefore makes its old record unusable, and ensureRecord
  // looks for another.
  return vrelid::VerifyEncryptionKeyAssertion(&*assertion, id.did, id.stable_id, base::SystemNow())
      .has_value();
}

// Makes the key pair and writes its two files, but leaves the state alone: the caller has to list
// the record and make it active. `previous` is the id of the key being replaced, or "" when there
// was none.
base::Result<vrelconfig::EncryptionKeyRecord> newRecord(const std::string& dir,
                                                        const localIdentity& id,
                                                        std::string_view previous) {
  vrelid::X25519Keypair kp = TRY(vrelid::GenerateX25519Keypair());
  std::string key_id = TRY(vrelid::ComputeEncryptionKeyID(kp.public_key));
  vrelid::EncryptionKeyAssertion a = TRY(vrelid::BuildEncryptionKeyAssertion(
      id.signing_key, id.did, id.stable_id, kp.public_key, previous, base::SysTime{}));
  vrelconfig::EncryptionKeyRecord rec;
  rec.key_id = key_id;
  rec.public_key = base::Base64Encode(kp.public_key, base::Base64::kStdRaw);
  rec.private_key_path = vrelconfig::WorktreeEncryptionPrivateKeyRelativePath(key_id);
  rec.assertion_path = vrelconfig::WorktreeEncryptionAssertionRelativePath(key_id);
  rec.created_at = a.created_at;
  rec.not_before = a.not_before;
  rec.expires_at = a.expires_at;
  // Both files are written before the caller saves the state, so a saved state does not name files
  // that were never written. A failure here leaves the old state in force.
  TRY(vrelid::SaveX25519PrivateKey(rootJoin(dir, rec.private_key_path), kp.private_key));
  std::string json = vrelid::EncryptionKeyAssertionToJSON(a).dump(2) + "\n";
  TRY(vrelid::atomicWriteFileMode(rootJoin(dir, rec.assertion_path), json, 0600));
  return rec;
}

// Ensures the active record; returns it and whether it was created.
base::Result<std::pair<vrelconfig::EncryptionKeyRecord, bool>> ensureRecord(const std::string& dir,
                                                                            bool rotate) {
  localIdentity id = TRY(loadLocalIdentity(dir));
  if (id.custody != "self") {
    return base::Fail(base::UsageErrorf(
        "E2E encryption keys are local self-custodial keys; this identity custody is {}",
        base::Quote(id.custody)));
  }
  std::string path = vrelconfig::WorktreeEncryptionStatePath(dir);
  // The same lock as `vrel id encryption-key`: no concurrent writer loses a record.
  base::FileLock lock = TRY(base::LockExclusive(path + ".lock"));
  // Loaded after the lock is taken and saved before it is released on return. A missing file means
  // an empty state; another error stops here, since going on would replace the unread records with
  // a fresh list.
  vrelconfig::EncryptionKeyState state;
  if (auto loaded = vrelconfig::LoadEncryptionKeyStateFrom(path)) {
    state = *loaded;
  } else if (!vrelconfig::IsNotExist(loaded.error())) {
    return base::Fail(loaded.error());
  }
  const vrelconfig::EncryptionKeyRecord* active = state.ActiveRecord();
  if (active != nullptr && !rotate && activeRecordValid(dir, *active, id)) {
    return std::make_pair(*active, false);
  }
  // Copied out before the state is changed below. It links a new assertion to the key it replaces
  // and marks the record that has just failed its check.
  std::string previous = active != nullptr ? active->key_id : "";
  if (!rotate) {
    // A rotation that was interrupted before it published listed the key it made for the
    // current identity: that key is the one to publish, not another new one (the registry may
    // hold it already).
    for (auto it = state.keys.rbegin(); it != state.keys.rend(); ++it) {
      // Suppose the list is A, B with A active but no longer valid: the walk starts at the end,
      // finds B intact and makes it active. The result is true although no key was generated, so
      // the caller reports "created".
      if (base::Trimmed(it->key_id) == previous || !activeRecordValid(dir, *it, id)) continue;
      vrelconfig::EncryptionKeyRecord pending = *it;
      state.active_key_id = pending.key_id;
      TRY(vrelconfig::SaveEncryptionKeyStateTo(path, &state));
      return std::make_pair(pending, true);
    }
  }
  // Reached on a rotation, even if the active key is still good, or when no listed key is usable.
  // A rotation without an active key passes "" as the previous id.
  vrelconfig::EncryptionKeyRecord rec = TRY(newRecord(dir, id, previous));
  state.UpsertRecord(rec);
  state.active_key_id = rec.key_id;
  TRY(vrelconfig::SaveEncryptionKeyStateTo(path, &state));
  return std::make_pair(rec, true);
}

}  // namespace

// For an identity that is not self-custodial this succeeds and does nothing. The custody is tested
// here because ensureRecord would turn it into a usage error.
base::Result<void> EnsureLocalIdentityEncryptionKeyForDir(std::string_view dir_in) {
  std::string dir = base::Trimmed(dir_in);
  localIdentity id = TRY(loadLocalIdentity(dir));
  if (id.custody != "self") return {};
  TRY(ensureRecord(dir, false));
  return {};
}

base::Result<EncryptionKeySetupOutput> SetupOrRotateIdentityEncryptionKeyForDir(
    const base::Context& ctx, std::string_view dir_in, bool rotate, telvo::Client& client) {
  std::string dir = base::Trimmed(dir_in);
  auto [rec, created] = TRY(ensureRecord(dir, rotate));
  // ensureRecord returns just the record, so the identity is read again for its did:vrel, address
  // and registry.
  localIdentity id = TRY(loadLocalIdentity(dir));
  EncryptionKeySetupOutput out;
  // "published" means that the active key was reused and is merely sent again.
  out.status = created ? (rotate ? "rotated" : "created") : "published";
  out.key_id = rec.key_id;
  out.public_key = rec.public_key;
  // Read from the saved file for new and reused keys alike, so what is sent is what the worktree
  // holds.
  vrelid::EncryptionKeyAssertion a = TRY(loadAssertion(dir, rec.assertion_path));

  // Senders outside the team find a global identity's key at its registry; the service serves
  // it to the team's own members.
  if (id.stable_id.empty()) {
    out.publish_skipped.push_back("vrelid: local identity has no did:vrel");
  } else {
    vrelid::RegistryClient registry = TRY(clientsetup::NewConfiguredRegistryClient());
    if (!id.registry_url.empty()) {
      // A malformed recorded URL ends the call before either target has been contacted.
      if (auto set = registry.SetFallbackRegistryURL(id.registry_url); !set) {
        return base::Fail(base::Errorf("invalid identity registry URL: {}", set.error()));
      }
    }
    auto origin = identityRegistryURL(ctx, id, registry);
    if (!origin) {
      // Only the lack of a registry to choose is tolerated. Another failure, such as a discovery
      // that does not succeed, is returned, and the service is then not reached either.
      if (!origin.error().Is(errMissingRegistryContext())) return base::Fail(origin.error());
      out.publish_skipped.push_back(
          "vrelid: global identity is missing registry_url or address domain; cannot safely "
          "choose a registry");
    } else {
      if (auto published = registry.PublishEncryptionKey(ctx, *origin, id.stable_id, &a);
          !published) {
        return base::Fail(base::Errorf("publish encryption key to vrelid: {}", published.error()));
      }
      out.published.push_back("vrelid:" + *origin);
    }
  }

  // Comes after the registry, so a failure here can leave the key published there. Running again
  // without `rotate` finds the same record, if it is still valid, and sends it to both targets
  // again.
  if (auto published = client->PublishMyEncryptionKey(ctx, a); !published) {
    return base::Fail(
        base::Errorf("publish encryption key to telvo service: {}", published.error()));
  }
  out.published.push_back("telvo-service");
  return out;
}

}  // namespace workspace
