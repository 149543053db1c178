#include "workspace/mail_e2ee.h"

#include <filesystem>
#include <set>

#include "base/base64.h"
#include "base/cli_error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/selection.h"
#include "telvo/client.h"
#include "vrelconfig/encryption_state.h"
#include "vrelconfig/identity.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/service/service_client.h"
#include "workspace/encryption_key_setup.h"

namespace workspace {

namespace {

constexpr char kNeedsWorkspace[] = "E2E messaging requires an initialized self-custodial workspace";
constexpr char kNeedsPublished[] =
    "E2E messaging requires a published encryption key; run `vrel id encryption-key setup` after "
    "joining a service, or pass --plaintext only for explicit server-readable messaging";
constexpr char kNeedsLocal[] =
    "E2E messaging requires a local encryption key; upgrade vrel and run `vrel id encryption-key "
    "setup`, or pass --plaintext only for explicit server-readable messaging";
constexpr char kNeedsActive[] =
    "E2E messaging requires an active local encryption key; upgrade vrel and run `vrel id "
    "encryption-key setup`, or pass --plaintext only for explicit server-readable messaging";

std::string underRoot(const std::string& dir, const std::string& rel) {
  std::filesystem::path p(rel);
  if (p.is_absolute()) return rel;
  return (std::filesystem::path(dir) / p).string();
}

std::string workingDirOf(const vrelconfig::Selection& sel) {
  std::string d = base::Trimmed(sel.working_dir);
  if (!d.empty()) return d;
  auto cwd = clientsetup::WorkingDirOr("");
  return cwd ? *cwd : std::string();
}

// The earlier keys the state still lists, for opening messages sent to them before a rotation.
// A key whose file is gone or does not match its record is left out: a message to it then says
// which key it needs.
std::vector<vrelid::ArchivedEncryptionKey> previousKeys(
    const std::string& dir, const vrelconfig::EncryptionKeyState& state) {
  std::vector<vrelid::ArchivedEncryptionKey> out;
  const vrelconfig::EncryptionKeyRecord* active = state.ActiveRecord();
  for (const vrelconfig::EncryptionKeyRecord& r : state.keys) {
    if (&r == active || base::IsBlank(r.private_key_path)) continue;
    auto priv = vrelid::LoadX25519PrivateKey(underRoot(dir, r.private_key_path));
    if (!priv) continue;
    auto pub = vrelid::X25519PublicKeyOf(*priv);
    if (!pub) continue;
    auto id = vrelid::ComputeEncryptionKeyID(*pub);
    if (!id || *id != base::Trimmed(r.key_id)) continue;
    // Messages sent to the key name the did:key its assertion bound, which an earlier signing
    // key may have been.
    std::string bound_did;
    if (!base::IsBlank(r.assertion_path)) {
      if (auto text = base::ReadFile(underRoot(dir, r.assertion_path))) {
        if (auto doc = vrelid::wire::Parse(*text)) {
          if (auto a = vrelid::EncryptionKeyAssertionFromJSON(*doc);
              a && base::Trimmed(a->encryption_key_id) == *id) {
            bound_did = base::Trimmed(a->identity_did);
          }
        }
      }
    }
    out.push_back({*id, std::move(*priv), std::move(bound_did)});
  }
  return out;
}

// The key id of a private key file, of an assertion file.
base::Result<std::string> keyIDOfKeyFile(const std::string& path) {
  std::string priv = TRY(vrelid::LoadX25519PrivateKey(path));
  std::string pub = TRY(vrelid::X25519PublicKeyOf(priv));
  return vrelid::ComputeEncryptionKeyID(pub);
}
base::Result<std::string> keyIDOfAssertionFile(const std::string& path) {
  std::string text = TRY(base::ReadFile(path));
  auto doc = TRY(vrelid::wire::Parse(text));
  vrelid::EncryptionKeyAssertion a = TRY(vrelid::EncryptionKeyAssertionFromJSON(doc));
  if (base::IsBlank(a.encryption_key_id)) return base::Fail("no key id");
  return base::Trimmed(a.encryption_key_id);
}

// The most key files of the directory looked at for its key ids: a directory rotates its key
// a handful of times.
constexpr size_t kMaxOwnKeyFiles = 4096;

// Every encryption key id the directory records as its own: those its state lists, and those
// its key folder holds a key or assertion file of, so that they are known while the
// state file itself is away.
std::vector<std::string> ownKeyIDs(const std::string& dir,
                                   const vrelconfig::EncryptionKeyState* state) {
  std::set<std::string> ids;
  if (state != nullptr) {
    for (const auto& r : state->keys) {
      if (!base::IsBlank(r.key_id)) ids.insert(base::Trimmed(r.key_id));
    }
  }
  const std::filesystem::path keys =
      std::filesystem::path(dir) /
      std::filesystem::path(vrelconfig::WorktreeEncryptionPrivateKeyRelativePath("x"))
          .parent_path();
  std::error_code ec;
  size_t seen = 0;
  for (std::filesystem::directory_iterator it(keys, ec), end;
       !ec && it != end && seen < kMaxOwnKeyFiles; it.increment(ec), ++seen) {
    // A file name does not keep every character of a key id: each file says its own.
    std::string name = it->path().filename().string();
    const std::string path = it->path().string();
    if (name.ends_with(".x25519.key")) {
      if (auto id = keyIDOfKeyFile(path)) ids.insert(*id);
    } else if (name.ends_with(".assertion.json")) {
      if (auto id = keyIDOfAssertionFile(path)) ids.insert(*id);
    }
  }
  return {ids.begin(), ids.end()};
}

}  // namespace

E2EEAssertionIdentity E2EEAssertionIdentityForSelection(const vrelconfig::Selection* sel) {
  E2EEAssertionIdentity out;
  if (sel == nullptr) return out;
  out.working_dir = base::Trimmed(sel->working_dir);
  out.did = base::Trimmed(sel->did);
  out.stable_id = base::Trimmed(sel->stable_id);
  if (auto id = vrelconfig::ResolveIdentity(out.working_dir)) {
    std::string did = base::Trimmed(id->did);
    if (!did.empty() && (out.did.empty() || out.did == did)) {
      out.did = did;
      bool local =
          !base::IsBlank(sel->lifetime) && vrelid::NormalizeIdentityScope(sel->lifetime) == "local";
      if (out.stable_id.empty() && !local) out.stable_id = base::Trimmed(id->stable_id);
    }
  }
  return out;
}

base::Result<void> EnsureE2EEKeyReadyForSend(const base::Context& ctx,
                                             clientsetup::ClientSelection& cs) {
  auto out = TRY(
      SetupOrRotateIdentityEncryptionKeyForDir(ctx, workingDirOf(cs.selection), false, cs.client));
  if (out.published.empty()) return base::Fail(base::UsageErrorf("{}", kNeedsPublished));
  return {};
}

base::Result<void> ConfigureClientE2EE(const base::Context& ctx, clientsetup::ClientSelection* cs,
                                       bool required) {
  if (cs == nullptr) return base::Fail(base::UsageErrorf("{}", kNeedsWorkspace));
  if (required) TRY(EnsureE2EEKeyReadyForSend(ctx, *cs));
  std::string dir = workingDirOf(cs->selection);
  auto state = vrelconfig::LoadEncryptionKeyStateFrom(vrelconfig::WorktreeEncryptionStatePath(dir));
  cs->client->SetOwnE2EEKeyIDs(ownKeyIDs(dir, state ? &*state : nullptr));
  if (!state) {
    if (!base::IsNotExist(state.error())) return base::Fail(state.error());
    if (!required) return {};
    return base::Fail(base::UsageErrorf("{}", kNeedsLocal));
  }
  cs->client->SetPreviousE2EEKeys(previousKeys(dir, *state));
  const vrelconfig::EncryptionKeyRecord* rec = state->ActiveRecord();
  if (rec == nullptr) {
    if (!required) return {};
    return base::Fail(base::UsageErrorf("{}", kNeedsActive));
  }
  // The private key must be the one the record (and so the published assertion) names.
  std::string priv = TRY(vrelid::LoadX25519PrivateKey(underRoot(dir, rec->private_key_path)));
  std::string pub = TRY(vrelid::X25519PublicKeyOf(priv));
  if (base::Base64Encode(pub, base::Base64::kStdRaw) != base::Trimmed(rec->public_key)) {
    return base::Fail(
        fmt::format("encryption key {} does not match its private key file", rec->key_id));
  }
  if (base::IsBlank(rec->assertion_path)) {
    return base::Fail(fmt::format("encryption key {} has no assertion", rec->key_id));
  }
  std::string text = TRY(base::ReadFile(underRoot(dir, rec->assertion_path)));
  auto doc = TRY(vrelid::wire::Parse(text));
  vrelid::EncryptionKeyAssertion stored = TRY(vrelid::EncryptionKeyAssertionFromJSON(doc));
  // What this membership presents: a global identity in a local-scope team shows the same key
  // without its did:vrel, as the team checks it.
  vrelid::EncryptionKeyAssertion assertion = cs->client->MembershipAssertion(stored);
  E2EEAssertionIdentity id = E2EEAssertionIdentityForSelection(&cs->selection);
  auto valid =
      vrelid::VerifyEncryptionKeyAssertion(&assertion, id.did, id.stable_id, base::SystemNow());
  if (valid && assertion.encryption_key_id != rec->key_id) {
    valid = base::Fail(fmt::format("encryption key assertion is for {}, not {}",
                                   assertion.encryption_key_id, rec->key_id));
  }
  // For reading, an assertion that only no longer binds the current identity (a changed
  // binding awaiting a refresh) still opens messages sent to the key.
  if (!valid && required) return base::Fail(valid.error());
  cs->client->SetE2EEKey(assertion, priv);
  return {};
}

}  // namespace workspace
