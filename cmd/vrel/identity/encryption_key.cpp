// `vrel id encryption-key setup|rotate|show`.
#include "cmd/vrel/identity/encryption_key.h"

#include <filesystem>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/encoding/fs.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/service/service_client.h"
#include "workspace/identity_encryption_key.h"
#include "workspace/identity_registry.h"

namespace vrelcli {

namespace fs = std::filesystem;

namespace {

const char kWarning[] =
    "Back up .vrel/encryption-keys with this workspace. Losing archived E2E encryption keys makes "
    "old encrypted messages unrecoverable; TC/telvo cannot recover them.";

base::Result<std::string> loadKeyOrCLIError(const std::string& path) {
  auto key = vrelid::LoadSigningKey(path);
  if (!key) {
    if (vrelconfig::IsNotExist(key.error())) {
      return base::Fail(UsageErrorf("current identity has no local signing key"));
    }
    return base::Fail(base::Errorf("failed to load signing key: {}", key.error()));
  }
  return *key;
}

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
  std::string key_did = vrelid::ComputeDIDKey(std::string_view(key).substr(32));
  std::string member = base::Trimmed(cert->member_did_key);
  if (member.empty()) return base::Fail("active team certificate is missing member_did_key");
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
  id.registry_url = registry;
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
    TRY(ValidateResolvedIdentity(&*id));
    return *id;
  }
  if (!vrelconfig::IsNotExist(id.error())) return base::Fail(id.error());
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

struct keyMaterial {
  std::string key_id;
  std::string public_key;
};

base::Result<keyMaterial> validateEncryptionRecordPrivateKey(
    const std::string& dir, const vrelconfig::EncryptionKeyRecord* rec) {
  if (rec == nullptr) {
    return base::Fail(UsageErrorf(
        "local E2E encryption key state has no active key; run `vrel id encryption-key setup`"));
  }
  std::string path = workspace::ResolveWorktreeRelativePath(dir, rec->private_key_path);
  auto priv = vrelid::LoadX25519PrivateKey(path);
  std::optional<std::string> pub;
  if (priv) {
    if (auto p = vrelid::X25519PublicKeyOf(*priv)) pub = *p;
  }
  if (!pub) {
    return base::Fail(UsageErrorf(
        "local E2E encryption private key is missing or unreadable at {}; restore it from backup "
        "before publishing this key, or run `vrel id encryption-key rotate` to publish a new key",
        path));
  }
  keyMaterial m;
  m.key_id = TRY(vrelid::ComputeEncryptionKeyID(*pub));
  m.public_key = base::Base64Encode(*pub, base::Base64::kStdRaw);
  if (m.key_id != base::Trimmed(rec->key_id)) {
    return base::Fail(UsageErrorf(
        "local E2E encryption private key at {} does not match active key {}; restore the "
        "matching archived key or rotate",
        path, base::Trimmed(rec->key_id)));
  }
  if (m.public_key != base::Trimmed(rec->public_key)) {
    return base::Fail(UsageErrorf(
        "local E2E encryption private key at {} does not match active public key metadata; "
        "restore the matching archived key or rotate",
        path));
  }
  return m;
}

}  // namespace

namespace {

base::Result<void> validateEncryptionRecordAssertion(const vrelconfig::ResolvedIdentity& id,
                                                     const vrelconfig::EncryptionKeyRecord& rec,
                                                     const vrelid::EncryptionKeyAssertion& a,
                                                     const keyMaterial& m) {
  if (auto v = vrelid::VerifyEncryptionKeyAssertion(&a, base::Trimmed(id.did),
                                                    base::Trimmed(id.stable_id), base::SystemNow());
      !v) {
    return base::Fail(UsageErrorf(
        "local E2E encryption-key assertion is stale or mismatched; restore the matching "
        "assertion from backup or run `vrel id encryption-key rotate`: {}",
        v.error().Message()));
  }
  std::string kid = base::Trimmed(a.encryption_key_id);
  std::string pub = base::Trimmed(a.encryption_public_key);
  if (kid != base::Trimmed(rec.key_id) || kid != m.key_id || pub != base::Trimmed(rec.public_key) ||
      pub != m.public_key) {
    return base::Fail(UsageErrorf(
        "local E2E encryption-key assertion does not match the active private key; restore the "
        "matching assertion from backup or run `vrel id encryption-key rotate` before "
        "publishing"));
  }
  return {};
}

bool shouldRefreshEncryptionKeyForIdentityBinding(const base::Error& err) {
  const std::string& text = err.Message();
  return text.find("identity_stable_id") != std::string::npos ||
         text.find("identity_did does not match current did:key") != std::string::npos;
}

bool hasWorkspaceBinding(const std::string& dir) {
  auto loaded = vrelconfig::LoadWorkspaceAndTeamState(dir);
  if (!loaded || !loaded->workspace || !loaded->team_state) return false;
  return vrelconfig::ActiveMembershipFor(&*loaded->workspace, &*loaded->team_state) != nullptr;
}

struct idEncryptionKeyOutput {
  std::string status, key_id, public_key, private_key_path, assertion_path, state_path;
  std::vector<std::string> published, skipped;
  std::string warning;
};

nlohmann::ordered_json toJSON(const idEncryptionKeyOutput& o) {
  nlohmann::ordered_json j;
  j["status"] = o.status;
  j["key_id"] = o.key_id;
  j["public_key"] = o.public_key;
  j["private_key_path"] = o.private_key_path;
  j["assertion_path"] = o.assertion_path;
  j["state_path"] = o.state_path;
  if (!o.published.empty()) j["published"] = o.published;
  if (!o.skipped.empty()) j["skipped"] = o.skipped;
  if (!o.warning.empty()) j["warning"] = o.warning;
  return j;
}

std::string formatIDEncryptionKey(const idEncryptionKeyOutput& o) {
  std::string s = LabelLine("Status:", o.status);
  if (!base::IsBlank(o.key_id)) s += LabelLine("Key ID:", o.key_id);
  if (!base::IsBlank(o.private_key_path)) s += LabelLine("Private key:", o.private_key_path);
  if (!base::IsBlank(o.state_path)) s += LabelLine("State:", o.state_path);
  if (!o.published.empty()) {
    s += "Published:\n";
    for (const auto& p : o.published) s += "- " + p + "\n";
  }
  if (!o.skipped.empty()) {
    s += "Skipped:\n";
    for (const auto& p : o.skipped) s += "- " + p + "\n";
  }
  if (!base::IsBlank(o.warning)) s += "\n" + o.warning + "\n";
  return s;
}

void fillPaths(idEncryptionKeyOutput* out, const std::string& dir,
               const vrelconfig::EncryptionKeyRecord& rec, const std::string& state_path) {
  out->key_id = rec.key_id;
  out->public_key = rec.public_key;
  out->private_key_path = workspace::ResolveWorktreeRelativePath(dir, rec.private_key_path);
  out->assertion_path = workspace::ResolveWorktreeRelativePath(dir, rec.assertion_path);
  out->state_path = state_path;
  out->warning = kWarning;
}

base::Result<idEncryptionKeyOutput> setupOrRotateIdentityEncryptionKeyForDir(
    App& app, const base::Context& ctx, const std::string& dir_in, bool rotate) {
  vrelconfig::ResolvedIdentity id = TRY(ResolveIdentityForEncryptionKeyForDir(dir_in));
  std::string key = TRY(workspace::ResolveIdentitySigningKey(&id));
  if (base::Trimmed(id.custody) != "self") {
    return base::Fail(UsageErrorf(
        "E2E encryption keys are local self-custodial keys; this identity custody is {}",
        base::Quote(base::Trimmed(id.custody))));
  }
  std::string key_did = vrelid::ComputeDIDKey(std::string_view(key).substr(32));
  if (key_did != base::Trimmed(id.did)) {
    return base::Fail(UsageErrorf(
        "current identity is invalid: .vrel/identity.yaml did {} does not match .vrel/signing.key "
        "{}",
        base::Quote(base::Trimmed(id.did)), base::Quote(key_did)));
  }
  const std::string dir = id.working_dir;
  std::string state_path = vrelconfig::WorktreeEncryptionStatePath(dir);
  // Read, change and write back under the lock: two rotations at once would otherwise each
  // write the state they read, and one new key would lose its record.
  base::FileLock lock = TRY(workspace::LockEncryptionKeyState(state_path));
  vrelconfig::EncryptionKeyState state;
  if (auto loaded = vrelconfig::LoadEncryptionKeyStateFrom(state_path)) {
    state = *loaded;
  } else if (!vrelconfig::IsNotExist(loaded.error())) {
    return base::Fail(loaded.error());
  }
  const vrelconfig::EncryptionKeyRecord* active = state.ActiveRecord();
  std::string active_id = active != nullptr ? active->key_id : "";
  if (rotate && active_id.empty()) {
    return base::Fail(UsageErrorf(
        "no active E2E encryption key found; run `vrel id encryption-key setup` first"));
  }

  idEncryptionKeyOutput out;
  vrelconfig::EncryptionKeyRecord rec;
  vrelid::EncryptionKeyAssertion assertion;
  std::optional<std::string> previous;  // set when a new key is to be made
  if (rotate) {
    out.status = "rotated";
    previous = active_id;
  } else if (active == nullptr) {
    out.status = "created";
    previous = "";
  } else {
    keyMaterial m = TRY(validateEncryptionRecordPrivateKey(dir, active));
    assertion = TRY(workspace::LoadEncryptionKeyAssertion(dir, active->assertion_path));
    if (auto checked = validateEncryptionRecordAssertion(id, *active, assertion, m); !checked) {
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
    workspace::NewEncryptionKey made =
        TRY(workspace::CreateLocalEncryptionKeyRecord(id, key, *previous));
    rec = made.record;
    assertion = made.assertion;
    state.active_key_id = rec.key_id;
    state.UpsertRecord(rec);
    TRY(vrelconfig::SaveEncryptionKeyStateTo(state_path, &state));
  }
  PublishedTargets targets = TRY(PublishIdentityEncryptionKey(app, ctx, id, assertion));
  if (!targets.published.empty()) {
    rec.published_at = workspace::NowSeconds();
    state.UpsertRecord(rec);
    (void)vrelconfig::SaveEncryptionKeyStateTo(state_path, &state);
  }
  fillPaths(&out, dir, rec, state_path);
  out.published = targets.published;
  out.skipped = targets.skipped;
  return out;
}

base::Result<void> runEncryptionKeySetup(App& app, bool rotate) {
  base::Context ctx = DeadlineContext(app, std::chrono::seconds(30));
  std::string dir = TRY(vrelconfig::CurrentDir());
  idEncryptionKeyOutput out = TRY(setupOrRotateIdentityEncryptionKeyForDir(app, ctx, dir, rotate));
  PrintOutput(app, toJSON(out), [&] { return formatIDEncryptionKey(out); });
  return {};
}

base::Result<void> runEncryptionKeyShow(App& app) {
  vrelconfig::ResolvedIdentity id = TRY(ResolveIdentityForDir(""));
  std::string dir = id.working_dir;
  if (dir.empty()) dir = TRY(vrelconfig::CurrentDir());
  std::string state_path = vrelconfig::WorktreeEncryptionStatePath(dir);
  auto state = vrelconfig::LoadEncryptionKeyStateFrom(state_path);
  if (!state) {
    if (vrelconfig::IsNotExist(state.error())) {
      return base::Fail(UsageErrorf(
          "no local E2E encryption key state found; run `vrel id encryption-key setup`"));
    }
    return base::Fail(state.error());
  }
  const vrelconfig::EncryptionKeyRecord* rec = state->ActiveRecord();
  if (rec == nullptr) {
    return base::Fail(UsageErrorf(
        "local E2E encryption key state has no active key; run `vrel id encryption-key setup`"));
  }
  idEncryptionKeyOutput out;
  out.status = "present";
  fillPaths(&out, dir, *rec, state_path);
  PrintOutput(app, toJSON(out), [&] { return formatIDEncryptionKey(out); });
  return {};
}

}  // namespace

base::Result<PublishedTargets> PublishIdentityEncryptionKey(
    App& app, const base::Context& ctx, const vrelconfig::ResolvedIdentity& id,
    const vrelid::EncryptionKeyAssertion& assertion) {
  PublishedTargets out;
  if (!base::IsBlank(id.stable_id)) {
    vrelid::RegistryClient client = TRY(workspace::ResolveIdentityRegistryClient(&id));
    auto origin = workspace::CurrentIdentityRegistryURL(ctx, &id, &client);
    if (!origin) {
      if (!origin.error().Is(workspace::ErrMissingIdentityRegistryContext())) {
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
    }
  } else {
    out.skipped.push_back("vrelid: local identity has no did:vrel");
  }
  if (hasWorkspaceBinding(id.working_dir)) {
    ClientSelection cs = TRY(ResolveClientSelectionForDir(app, id.working_dir));
    if (auto p = cs.client->PublishMyEncryptionKey(ctx, assertion); !p) {
      return base::Fail(base::Errorf("publish encryption key to telvo service: {}", p.error()));
    }
    out.published.push_back("telvo-service");
  } else {
    out.skipped.push_back("telvo-service: no workspace binding");
  }
  if (out.published.empty()) {
    out.skipped.push_back(
        "no public discovery target was available; run this again after joining or registering "
        "with a service");
  }
  return out;
}

void AddIDEncryptionKeyCommands(Command& id, App& app) {
  auto& group = id.AddCommand("encryption-key",
                              "Manage local E2E encryption keys for this self-custodial identity");
  auto& setup = group.AddCommand("setup", "Create or publish the local E2E encryption key");
  setup.run = [&app](Invocation&) { return runEncryptionKeySetup(app, false); };
  auto& rotate = group.AddCommand("rotate", "Rotate the local E2E encryption key");
  rotate.run = [&app](Invocation&) { return runEncryptionKeySetup(app, true); };
  auto& show = group.AddCommand("show", "Show the active local E2E encryption key");
  show.run = [&app](Invocation&) { return runEncryptionKeyShow(app); };
}

}  // namespace vrelcli
