/*
 * Creates an identity in a directory: it claims a domain/name address at a registry, then writes
 * the identity file, the signing key and a first encryption key. Under a per-directory lock,
 * CreateIdentity first looks for an already finished creation, then builds a plan, checks DNS if
 * the controller key is new, claims, and writes the local files. The identity key goes to a
 * pending folder before the claim is sent, and that folder is the state runs share: a later run
 * for the same address finds it and completes the claim with the same key. A sure refusal deletes
 * the folder, an uncertain failure keeps it, and success removes it once the encryption key state
 * is on disk.
 */
#include "workspace/identity_create.h"

#include <filesystem>

#include "base/cli_error.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "clientsetup/client.h"
#include "vrelconfig/encryption_state.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/registry_types.h"
#include "vrelid/registry/txt_resolver.h"
#include "workspace/identity_encryption_key.h"
#include "workspace/identity_log_keep.h"
#include "workspace/identity_namespace.h"
#include "workspace/identity_registry.h"
#include "workspace/onboarding_state.h"

namespace workspace {

namespace fs = std::filesystem;

namespace {

using base::ShellQuote;
using base::UsageErrorf;

// The values one run works with, filled by prepareIDCreatePlan and read-only afterwards. It holds
// no key material, so the DNS and error-message helpers can take it without seeing a private key.
struct idCreatePlan {
  std::string name, domain, address, did_vrel, did_key, controller_did, registry_url;
  std::string dns_record_name, dns_record_value, identity_path, signing_key_path, created_at;
  bool needs_dns_setup = false;
  bool resuming = false;  // a pending key of an earlier run is completed
};

// The plan together with the two private keys that sign the claim. identity_key is either freshly
// generated or the one loaded from the pending folder; controller_key belongs to the domain's
// namespace, not to this identity.
struct preparedIDCreate {
  idCreatePlan plan;
  std::string identity_key;
  std::string controller_key;
};

// ---- the pending identity key ----

std::string pendingDir(const std::string& dir) { return vrelconfig::CreatePendingDir(dir); }
std::string pendingKeyPath(const std::string& dir) { return vrelconfig::CreatePendingKeyFile(dir); }
std::string pendingStatePath(const std::string& dir) {
  return vrelconfig::CreatePendingStateFile(dir);
}

// What an unfinished run left behind, joined from two files: the text fields come from the JSON
// state file and the key from its own key file.
struct pendingCreate {
  std::string address, registry_url, created_at;
  // Bytes 32 to 63 are the public half, which is why callers pass substr(32) to ComputeDIDKey.
  std::string key;  // 64-byte private key
};

// The state file decides whether anything is pending: if it does not exist the result is an empty
// optional, even if a key file is there. Once it exists, a malformed document or an unloadable key
// is an error rather than "nothing pending", because carrying on with a new key could abandon one
// that the registry already holds a claim for.
base::Result<std::optional<pendingCreate>> loadPendingCreate(const std::string& dir) {
  auto text = base::ReadFile(pendingStatePath(dir));
  if (!text) {
    if (vrelconfig::IsNotExist(text.error())) return std::optional<pendingCreate>();
    return base::Fail(text.error());
  }
  pendingCreate p;
  auto doc = vrelid::wire::Parse(*text);
  if (!doc || !doc->is_object()) {
    return base::Fail(
        fmt::format("read pending identity state {}: not a JSON object", pendingStatePath(dir)));
  }
  // A missing or non-string member reads as "". An empty address then matches no plan and makes
  // checkCleanDirectory refuse, while an empty registry_url or created_at merely counts as
  // unknown.
  auto field = [&](const char* k) {
    auto it = doc->find(k);
    return it != doc->end() && it->is_string() ? base::Trimmed(it->get<std::string>())
                                               : std::string();
  };
  p.address = field("address");
  p.registry_url = field("registry_url");
  p.created_at = field("created_at");
  p.key = TRY(vrelid::LoadSigningKey(pendingKeyPath(dir)));
  return std::optional<pendingCreate>(p);
}

// Has to succeed before the claim is sent: if the reply got lost, the address would otherwise
// belong to a key that exists nowhere on disk. The key is written before the state because the
// state marks the creation as pending; a stop between the two writes leaves no state, so the next
// run starts afresh, and no claim has gone out yet.
base::Result<void> savePendingCreate(const std::string& dir, const preparedIDCreate& p) {
  TRY(vrelid::writePrivateKey(pendingKeyPath(dir), p.identity_key));
  nlohmann::ordered_json j;
  j["address"] = p.plan.address;
  // The two DIDs are not read back by loadPendingCreate; a resumed run derives them again from the
  // key.
  j["did_vrel"] = p.plan.did_vrel;
  j["did_key"] = p.plan.did_key;
  j["registry_url"] = p.plan.registry_url;
  j["created_at"] = p.plan.created_at;
  std::string yaml = j.dump(2) + "\n";
  // Mode 0600 limits the state file to its owner.
  return vrelid::atomicWriteFileMode(pendingStatePath(dir), yaml, 0600);
}

// Removes the pending key and state; `.vrel` goes too when nothing else is left in it, so that
// a refused creation leaves the directory as it found it.
void removePendingCreate(const std::string& dir) {
  // The error_code overloads keep failures from throwing; cleanup is best effort and must not hide
  // the result the caller is about to return.
  std::error_code ec;
  fs::remove_all(pendingDir(dir), ec);
  std::string state_dir = vrelconfig::WorktreeStateDir(dir);
  // When the state folder is missing or unreadable, is_empty sets ec and nothing more is removed.
  if (fs::is_empty(state_dir, ec) && !ec) fs::remove(state_dir, ec);
}

// One creation per directory at a time. The lock lives in the user's state folder rather than in
// the directory, which a refused creation leaves as it found it.
base::Result<base::FileLock> lockCreate(const std::string& dir) {
  // Normalizing first gives spellings such as "/work/./a" and "/work/a" the same digest, and so
  // the same lock file.
  std::string digest = vrelid::Sha256(fs::path(dir).lexically_normal().string());
  std::string hex;
  // The first 16 digest bytes become 32 hex digits, which keeps the file name short and free of
  // path separators. The unsigned type matters: a byte above 0x7f held in a signed char would be
  // formatted as a negative number.
  for (unsigned char c : std::string_view(digest).substr(0, 16)) hex += fmt::format("{:02x}", c);
  std::string path = TRY(vrelconfig::VRELIDLockFile("id-create-" + hex + ".lock"));
  return base::LockExclusive(path);
}

// ---- planning ----

bool isIDCreateTXTLookupMiss(const base::Error& err) {
  // Tells "the domain publishes no record" from a lookup that failed. Besides the typed error, two
  // phrases are matched in the lowercased message, so rewording those messages elsewhere changes
  // which registry chooseRegistry picks.
  if (vrelid::isTXTNotFound(err)) return true;
  std::string text = base::ToLowerASCII(err.Message());
  return text.find("no vrelid txt record found") != std::string::npos ||
         text.find("no txt records found") != std::string::npos;
}

// Uses symlink_status, which does not follow links, so a dangling symlink counts as existing and
// is not written through.
base::Result<bool> pathExists(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  // Tested before ec, because a missing path may set ec as well and must not be reported as a stat
  // failure.
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return base::Fail(fmt::format("stat {}: {}", path, ec.message()));
  return true;
}

// The did:key of a signing key file, or "" when it cannot be read.
std::string keyFileDID(const std::string& path) {
  // The empty result equals no real DID, so comparing it with a known DID treats an unreadable key
  // as a foreign one. A caller whose other side may be blank has to rule that out first, as
  // finishedCreation does.
  auto key = vrelid::LoadSigningKey(path);
  return key ? vrelid::ComputeDIDKey(std::string_view(*key).substr(32)) : "";
}

// What the directory already holds: nothing but what an unfinished creation of the same
// address left (the identity file and key it was completing) may be there.
base::Result<std::optional<pendingCreate>> checkCleanDirectory(const std::string& dir,
                                                               const idCreatePlan& plan) {
  std::string workspace_path = vrelconfig::WorkspaceFile(dir);
  std::optional<pendingCreate> pending = TRY(loadPendingCreate(dir));
  // A pending key is tied to the address it was meant for, so another address is refused instead
  // of reusing or overwriting that key. For a pending "example.com/alice" the hint at the end
  // names the namespace "example.com", the part before the slash.
  if (pending && pending->address != plan.address) {
    return base::Fail(UsageErrorf(
        "an unfinished identity creation for {} is pending at {}; rerun `vrel id create` with "
        "that --domain and --name to complete it, or remove {} to discard it (only if the "
        "registry never took it: `vrel id namespace addresses {}`)",
        pending->address, pendingStatePath(dir), pendingDir(dir),
        pending->address.substr(0, pending->address.find('/'))));
  }
  std::string pending_did =
      pending ? vrelid::ComputeDIDKey(std::string_view(pending->key).substr(32)) : "";
  // An earlier run may have stopped after writing the identity file but before the pending folder
  // went. Such a file is accepted only if its DID is that of the pending key; with nothing
  // pending, or a file that does not load, the creation is refused.
  if (TRY(pathExists(plan.identity_path))) {
    auto existing = vrelconfig::LoadWorktreeIdentityFrom(plan.identity_path);
    if (!pending || !existing || base::Trimmed(existing->did) != pending_did) {
      return base::Fail(
          UsageErrorf("standalone identity already exists at {}", plan.identity_path));
    }
  }
  // Has no exception for a pending creation, since nothing in this flow writes the workspace file.
  if (TRY(pathExists(workspace_path))) {
    return base::Fail(UsageErrorf(
        "current directory already has a workspace at {}; use a clean directory for `vrel id "
        "create`",
        workspace_path));
  }
  // Same test as for the identity file: the later write may replace a key only with that very key.
  if (TRY(pathExists(plan.signing_key_path))) {
    if (!pending || keyFileDID(plan.signing_key_path) != pending_did) {
      return base::Fail(
          UsageErrorf("refusing to overwrite existing signing key at {}", plan.signing_key_path));
    }
  }
  return pending;
}

// The registry of the creation: --registry, else the one the domain's TXT record names, else
// the configured default.
base::Result<std::string> chooseRegistry(const base::Context& ctx, const IdentityCreateOptions& o,
                                         std::string_view domain) {
  // Built for its configured default URL and to check --registry; no request is sent through it
  // here.
  vrelid::RegistryClient client = TRY(clientsetup::NewConfiguredRegistryClient());
  if (!base::IsBlank(o.registry)) {
    if (auto set = client.SetFallbackRegistryURL(base::Trimmed(o.registry)); !set) {
      return base::Fail(base::Errorf("invalid --registry: {}", set.error()));
    }
  }
  std::string url = base::Trimmed(client.default_registry_url);
  // An explicit --registry skips the DNS lookup. Without it, a record found within 5 seconds
  // overrides the default and a missing record leaves the default in place, but any other lookup
  // failure stops the run, so a DNS outage does not silently send the claim to a different
  // registry.
  if (base::IsBlank(o.registry)) {
    auto found = vrelid::lookupDomainAuthority(ctx.WithTimeout(std::chrono::seconds(5)),
                                               o.txt_resolver.get(), domain, false);
    if (found) {
      url = base::Trimmed(found->registry_url);
    } else if (!isIDCreateTXTLookupMiss(found.error())) {
      return base::Fail(found.error());
    }
  }
  return url;
}

// Gathers everything the claim needs without contacting the registry for it. The directory is
// checked before the controller key is resolved or created, so a directory that is refused does
// not bring a new controller key into being.
base::Result<preparedIDCreate> prepareIDCreatePlan(const base::Context& ctx,
                                                   const IdentityCreateOptions& o, Report& report) {
  const std::string& dir = o.dir;
  preparedIDCreate out;
  idCreatePlan& plan = out.plan;
  plan.name = TRY(NormalizeIDCreateName(o.name));
  plan.domain = TRY(NormalizeIDCreateDomain(o.domain, o.allow_local));
  // For example, domain "example.com" and name "alice" give "example.com/alice". The same string
  // is stored in the pending state and compared on a rerun, so changing its form would orphan
  // unfinished creations.
  plan.address = plan.domain + "/" + plan.name;
  plan.identity_path = vrelconfig::IdentityFile(dir);
  plan.signing_key_path = vrelconfig::WorktreeSigningKeyPath(dir);
  std::optional<pendingCreate> pending = TRY(checkCleanDirectory(dir, plan));

  plan.registry_url = TRY(chooseRegistry(ctx, o, plan.domain));
  // A resumed creation goes to the registry this run is given, which may correct the one an
  // earlier run failed to reach.
  if (pending && !pending->registry_url.empty() && pending->registry_url != plan.registry_url) {
    report.Warn(fmt::format(
        "Warning: the unfinished creation of {} was started against registry {}; this run uses "
        "{}",
        plan.address, pending->registry_url, plan.registry_url));
  }

  // The controller key speaks for the whole domain, so a second name under the same domain can
  // reuse it.
  ControllerKeyResult controller =
      TRY(ResolveOrCreateControllerKey(plan.domain, plan.registry_url, NowSeconds()));
  out.controller_key = controller.key;
  plan.controller_did = controller.did;

  // Resuming must use the pending key: a fresh one would look like a different owner to a registry
  // that had already accepted the earlier claim.
  if (pending) {
    out.identity_key = pending->key;
    plan.resuming = true;
  } else {
    vrelid::Keypair kp = TRY(vrelid::GenerateKeypair());
    out.identity_key = kp.private_key;
  }
  // A view into out.identity_key, so that string must not change while pub is in use.
  std::string_view pub = std::string_view(out.identity_key).substr(32);
  plan.did_key = vrelid::ComputeDIDKey(pub);
  plan.did_vrel = vrelid::ComputeStableID(pub);
  plan.dns_record_name = "_vrelid." + vrelid::canonicalizeDomain(plan.domain);
  plan.dns_record_value = IDCreateDNSRecordValue(plan.controller_did, plan.registry_url);
  // A resumed run keeps the first run's time, so the identity carries the moment its creation
  // began; a state without one falls back to now.
  plan.created_at = pending && !pending->created_at.empty() ? pending->created_at : NowSeconds();
  // Only a controller key made in this run calls for a new TXT record. A rerun that finds the key
  // already there goes on without the prompt.
  plan.needs_dns_setup = controller.created;
  return out;
}

// ---- DNS ----

base::Error needsInteractiveInput(const idCreatePlan& p) {
  // The values are shell-quoted so that the printed commands can be pasted as they are.
  return UsageErrorf(
      "DNS verification needs interactive input. Publish the TXT record, verify it with `vrel id "
      "namespace check-txt --domain {}`, then rerun `vrel id create --domain {} --name {}`.",
      ShellQuote(p.domain), ShellQuote(p.domain), ShellQuote(p.name));
}

// Succeeds only if the published record names both this controller and this registry. A record
// with the right key but another registry fails too, since it would send others looking up the
// domain to a place where the address was not claimed.
base::Result<void> verifyIDCreateDomainAuthority(const base::Context& ctx, const idCreatePlan& p,
                                                 vrelid::TXTResolver* txt_resolver) {
  auto found = vrelid::lookupDomainAuthority(ctx.WithTimeout(std::chrono::seconds(15)),
                                             txt_resolver, p.domain, false);
  if (!found) {
    return base::Fail(base::Errorf("lookup {}: {}", p.dns_record_name, found.error()));
  }
  if (base::Trimmed(found->controller_did) != base::Trimmed(p.controller_did)) {
    return base::Fail(fmt::format("TXT controller {} does not match {}",
                                  base::Trimmed(found->controller_did), p.controller_did));
  }
  if (base::Trimmed(found->registry_url) != base::Trimmed(p.registry_url)) {
    return base::Fail(fmt::format("TXT registry {} does not match {}",
                                  base::Trimmed(found->registry_url), p.registry_url));
  }
  return {};
}

// Returns at once when no new record is needed or the check is waived. Otherwise it asks, looks up
// and asks again until the record matches; a failed lookup or mismatch is only a warning, because
// a new record can take a while to become visible. Saying no or an error from the prompt ends the
// loop.
base::Result<void> confirmAndVerifyIDCreateDNS(const base::Context& ctx, const idCreatePlan& p,
                                               const IdentityCreateOptions& o, Report& report) {
  if (!p.needs_dns_setup || o.skip_dns_verify) return {};
  if (!o.interactive || !o.confirm_dns_check) return base::Fail(needsInteractiveInput(p));
  for (;;) {
    auto yes = o.confirm_dns_check();
    if (!yes) {
      // Closed input is treated like a non-interactive run, so the user gets the commands to
      // continue with rather than a bare "EOF".
      if (yes.error().Message() == "EOF") return base::Fail(needsInteractiveInput(p));
      return base::Fail(yes.error());
    }
    if (!*yes) {
      return base::Fail(
          UsageErrorf("DNS verification cancelled; rerun after publishing the TXT record or pass "
                      "--skip-dns-verify"));
    }
    // The parent context is used, so each attempt gets a new 15-second limit of its own.
    auto verified = verifyIDCreateDomainAuthority(ctx, p, o.txt_resolver.get());
    if (verified) return {};
    report.Warn(verified.error().Message());
  }
}

// ---- registry ----

base::Error idCreateAtomicClaimConflict(const idCreatePlan& p,
                                        const vrelid::AtomicAddressClaimConflictError& c,
                                        const std::string& unsupported) {
  // Turns the registry's conflict code into advice the user can act on. A code not handled below
  // falls through to the last return, which shows the code and the server's message.
  const std::string code = base::Trimmed(c.code);
  if (code == "did_taken_different_key") {
    return UsageErrorf(
        "did:vrel {} already exists with a different key; use a clean directory or restore the "
        "original {} before retrying",
        p.did_vrel, vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName));
  }
  if (code == "primitive_disabled" || code == "primitive_not_supported") {
    // The finished text is passed as an argument, not as the format string, so braces in the
    // registry URL cannot be taken for placeholders.
    return base::UsageErrorf("{}", unsupported);
  }
  if (code == "namespace_not_registered") {
    return UsageErrorf(
        "namespace {} is not registered at VRELID; run `vrel id namespace prepare-controller "
        "--domain {}`, publish and verify _vrelid with `vrel id namespace check-txt --domain "
        "{}`, then retry",
        p.domain, ShellQuote(p.domain), ShellQuote(p.domain));
  }
  if (code == "namespace_authority_invalid") {
    return UsageErrorf(
        "namespace authority for {} is invalid; run `vrel id namespace check-txt --domain {}`, "
        "then restore the matching ~/.vrelid controller key before retrying",
        p.domain, ShellQuote(p.domain));
  }
  if (code == "address_taken_different_owner") {
    return UsageErrorf(
        "address {} is already claimed by another identity; choose a different --name or "
        "inspect the namespace address before retrying",
        p.address);
  }
  return UsageErrorf("atomic identity/address claim for {} failed with {}: {}", p.address, code,
                     base::Trimmed(c.error_message));
}

// `key_kept`: the new key stays in the pending folder for a rerun (the claim may have arrived).
base::Error idCreateAtomicClaimError(const idCreatePlan& p, const base::Error& err, bool key_kept) {
  // Built up front because two cases share it: a conflict code saying the primitive is disabled or
  // unsupported, and a plain 404.
  std::string unsupported = fmt::format(
      "VRELID server at {} does not support atomic identity/address claims; upgrade "
      "vrelid-service before running `vrel id create`",
      p.registry_url);
  if (const auto* c = err.As<vrelid::AtomicAddressClaimConflictError>()) {
    return idCreateAtomicClaimConflict(p, *c, unsupported);
  }
  if (IsRegistryStatus(err, 404)) return base::UsageErrorf("{}", unsupported);
  // The two wordings differ because with key_kept the pending folder stays in the directory, so
  // saying that nothing local was written would mislead. Errors that match no case are returned
  // unchanged.
  if (IsRegistryUnavailableError(err)) {
    if (key_kept) {
      return UsageErrorf(
          "could not reach VRELID registry at {} for atomic identity/address claim; no identity "
          "file was written: {}",
          p.registry_url, err.Message());
    }
    return UsageErrorf(
        "could not reach VRELID registry at {} for atomic identity/address claim; no local {} "
        "identity was written: {}",
        p.registry_url, vrelconfig::kStateDirName, err.Message());
  }
  return err;
}

// A refusal after which the registry surely holds nothing of this creation's claim. A request
// that never connected reached nobody; it proves nothing about an earlier run's claim, though.
bool claimSurelyRefused(const base::Error& err, bool resuming) {
  // The two mistakes do not cost the same: a wrong "false" only leaves a pending key to rerun
  // with, while a wrong "true" deletes the only key to an address the registry may hold. On a
  // resumed run a failed connection therefore keeps the key, as the earlier request may have
  // arrived. Anything not recognized below counts as uncertain.
  if (!resuming && vrelid::IsNotConnected(err)) return true;
  if (err.As<vrelid::AtomicAddressClaimConflictError>() != nullptr) return true;
  if (err.Is(ErrNamespaceControlledElsewhere())) return true;
  const auto* r = err.As<vrelid::RegistryError>();
  return r != nullptr && vrelid::IsDefiniteRefusalStatus(r->status_code);
}

// The namespace (registered when missing) and the atomic claim of identity and address.
base::Result<void> claimAtRegistry(const base::Context& ctx, vrelid::RegistryClient& client,
                                   const preparedIDCreate& prepared) {
  // The namespace comes first because the claim is refused with namespace_not_registered without
  // it. The claim carries both private keys: the identity key for the new DID and the controller
  // key for the right to use the domain.
  const idCreatePlan& plan = prepared.plan;
  TRY(EnsureStandaloneNamespace(ctx, client, plan.domain, plan.registry_url, plan.controller_did,
                                prepared.controller_key));
  vrelid::AtomicAddressClaimParams params;
  params.domain = plan.domain;
  params.address_name = plan.name;
  params.did_vrel = plan.did_vrel;
  params.current_did_key = plan.did_key;
  params.identity_signing_key = prepared.identity_key;
  params.namespace_controller_signing_key = prepared.controller_key;
  params.identity_custody = "self";
  params.namespace_custody = "self";
  TRY(client.ClaimIdentityAddressAt(ctx, plan.registry_url, params));
  return {};
}

// ---- the local identity ----

vrelconfig::ResolvedIdentity resolvedIdentityOf(const std::string& dir, const idCreatePlan& plan) {
  // Built from the plan in memory, without reading the identity file back. Mind the field names:
  // did takes the did:key, while stable_id takes the did:vrel. The "registered" status holds
  // because the one caller runs after a successful claim.
  vrelconfig::ResolvedIdentity rid;
  rid.working_dir = dir;
  rid.identity_path = plan.identity_path;
  rid.signing_key_path = plan.signing_key_path;
  rid.did = plan.did_key;
  rid.stable_id = plan.did_vrel;
  rid.address = plan.address;
  rid.domain = plan.domain;
  rid.handle = plan.name;
  rid.custody = "self";
  rid.lifetime = "persistent";
  rid.registry_url = plan.registry_url;
  rid.registry_status = "registered";
  rid.created_at = plan.created_at;
  return rid;
}

// The identity's first E2E key, made and published; the key of an interrupted earlier run is
// reused (and published unless it was). The pending identity key goes once the key state is
// written.
base::Result<void> setUpEncryptionKey(const base::Context& ctx, vrelid::RegistryClient& client,
                                      const std::string& dir, const preparedIDCreate& prepared,
                                      IdentityCreateResult& out) {
  const idCreatePlan& plan = prepared.plan;
  std::string state_path = vrelconfig::WorktreeEncryptionStatePath(dir);
  // Held to the end of the function, so reading the state, adding the record and saving it again
  // are one step for others that take this lock.
  base::FileLock state_lock = TRY(LockEncryptionKeyState(state_path));
  vrelconfig::EncryptionKeyState state;
  std::optional<vrelconfig::EncryptionKeyRecord> rec;
  std::optional<vrelid::EncryptionKeyAssertion> assertion;
  // A first run starts from an empty state. A resumed one takes over the active record, so the
  // identity does not end up with a second key for every interruption.
  if (plan.resuming) {
    // An earlier run may have written the first key already; unless it was published, its
    // assertion is published now.
    if (auto loaded = vrelconfig::LoadEncryptionKeyStateFrom(state_path)) {
      state = *loaded;
      if (const auto* active = state.ActiveRecord()) {
        rec = *active;
        // A blank published_at means the upload was not recorded as done. With the time set,
        // assertion stays empty and the publishing step below is skipped.
        if (base::IsBlank(active->published_at)) {
          if (auto a = LoadEncryptionKeyAssertion(dir, active->assertion_path)) assertion = *a;
        }
      }
    }
  }
  if (!rec) {
    NewEncryptionKey made = TRY(
        CreateLocalEncryptionKeyRecord(resolvedIdentityOf(dir, plan), prepared.identity_key, ""));
    rec = made.record;
    assertion = made.assertion;
    state.active_key_id = rec->key_id;
    state.UpsertRecord(*rec);
    // Saved before publishing, so the registry is not given a key whose record is missing locally.
    TRY(vrelconfig::SaveEncryptionKeyStateTo(state_path, &state));
  }
  // Must come after the key state is saved. If the pending folder went earlier and the run
  // stopped, a rerun would meet an identity file with nothing pending and refuse the directory,
  // leaving an identity without an encryption key.
  removePendingCreate(dir);
  out.encryption_key_id = rec->key_id;
  out.encryption_key_path = ResolveWorktreeRelativePath(dir, rec->private_key_path);

  if (assertion) {
    // A failed upload does not fail the creation: the address is claimed and the key is in place,
    // so the problem is reported in registry_error and published_at stays blank.
    if (auto p = client.PublishEncryptionKey(ctx, plan.registry_url, plan.did_vrel, &*assertion);
        !p) {
      out.registry_error =
          base::Trimmed(fmt::format("encryption key publish pending: {}", p.error().Message()));
    } else {
      rec->published_at = NowSeconds();
      state.UpsertRecord(*rec);
      (void)vrelconfig::SaveEncryptionKeyStateTo(state_path, &state);
    }
  }
  return {};
}

// The identity a finished earlier run of this same creation left in `dir`: the address asked
// for, its own key beside it, its E2E key set up and nothing pending; nullopt for anything else,
// which the creation then refuses or resumes as before. A registry given now must be the one the
// identity was made at.
std::optional<IdentityCreateResult> finishedCreation(const std::string& dir,
                                                     const IdentityCreateOptions& o) {
  // An invalid name or domain gives nullopt here, and prepareIDCreatePlan then reports the actual
  // error. The same goes for a pending state that cannot be read.
  auto name = NormalizeIDCreateName(o.name);
  auto domain = NormalizeIDCreateDomain(o.domain, o.allow_local);
  if (!name || !domain) return std::nullopt;
  auto pending = loadPendingCreate(dir);
  if (!pending || pending->has_value()) return std::nullopt;
  const std::string identity_path = vrelconfig::IdentityFile(dir);
  const std::string key_path = vrelconfig::WorktreeSigningKeyPath(dir);
  auto id = vrelconfig::LoadWorktreeIdentityFrom(identity_path);
  // The blank check on did is needed because keyFileDID returns "" for an unreadable key; two
  // blanks would otherwise compare equal and pass as a matching pair.
  if (!id || id->address != *domain + "/" + *name || id->custody != "self" ||
      base::IsBlank(id->did) || keyFileDID(key_path) != base::Trimmed(id->did)) {
    return std::nullopt;
  }
  // Trims spaces and trailing slashes, so a registry typed with a final "/" still equals the
  // stored one. Case and other differences in spelling still count.
  auto origin = [](std::string_view url) {
    std::string u = base::Trimmed(url);
    while (!u.empty() && u.back() == '/') u.pop_back();
    return u;
  };
  if (!base::IsBlank(o.registry) && origin(o.registry) != origin(id->registry_url)) {
    return std::nullopt;
  }
  auto state = vrelconfig::LoadEncryptionKeyStateFrom(vrelconfig::WorktreeEncryptionStatePath(dir));
  const vrelconfig::EncryptionKeyRecord* active = state ? state->ActiveRecord() : nullptr;
  // Without an active encryption key the creation is not finished, so it is left to the normal
  // path.
  if (active == nullptr) return std::nullopt;
  IdentityCreateResult out;
  out.status = "already created";
  out.address = id->address;
  out.did_vrel = id->stable_id;
  out.did_key = id->did;
  out.identity_path = identity_path;
  out.signing_key_path = key_path;
  out.registry_url = id->registry_url;
  // An identity file with no status is reported as "registered".
  out.registry_status = id->registry_status.empty() ? "registered" : id->registry_status;
  out.encryption_key_id = active->key_id;
  out.encryption_key_path = ResolveWorktreeRelativePath(dir, active->private_key_path);
  return out;
}

}  // namespace

base::Result<IdentityCreateResult> CreateIdentity(const base::Context& parent,
                                                  const IdentityCreateOptions& o, Report& report) {
  const std::string& dir = o.dir;
  // Taken before the directory is looked at and held until return, so two runs cannot both find it
  // empty and claim with different keys.
  base::FileLock lock = TRY(lockCreate(dir));
  // A rerun of a creation that finished is done: it says so and changes nothing.
  if (auto done = finishedCreation(dir, o)) {
    report.Info(
        fmt::format("Identity {} already exists in this directory; nothing to do.", done->address));
    return *done;
  }
  // From here on failures are returned as errors. Until the pending state is saved, nothing has
  // been written to the directory.
  preparedIDCreate prepared = TRY(prepareIDCreatePlan(parent, o, report));
  const idCreatePlan& plan = prepared.plan;
  if (plan.needs_dns_setup) {
    report.Info("Create this DNS TXT record before continuing:");
    report.Info(fmt::format("  Name:  {}", plan.dns_record_name));
    report.Info(fmt::format("  Value: {}", plan.dns_record_value));
  }
  TRY(confirmAndVerifyIDCreateDNS(parent, plan, o, report));

  // Started after the DNS prompt, so time spent waiting for the user is not counted. The 30
  // seconds are shared by all registry calls that follow, from the namespace to publishing the
  // encryption key.
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  vrelid::RegistryClient client = TRY(clientsetup::NewConfiguredRegistryClient());
  if (auto set = client.SetFallbackRegistryURL(plan.registry_url); !set) {
    return base::Fail(base::Errorf("invalid planned registry URL: {}", set.error()));
  }

  // Also on a resumed run: the state names the registry this run goes to.
  TRY(savePendingCreate(dir, prepared));
  if (auto registered = claimAtRegistry(ctx, client, prepared); !registered) {
    // Decided before the message is built, because the wording depends on whether the key is kept.
    bool refused = claimSurelyRefused(registered.error(), plan.resuming);
    base::Error err = idCreateAtomicClaimError(plan, registered.error(), !refused);
    // A refusal means the registry holds no claim of this key, whatever an earlier run did.
    if (refused) {
      removePendingCreate(dir);
      return base::Fail(err);
    }
    return base::Fail(base::Error::Wrap(
        fmt::format("{} (the registry may still hold the claim: the key is kept at {}; rerun "
                    "`vrel id create --domain {} --name {}` to complete the creation)",
                    err.Message(), pendingDir(dir), ShellQuote(plan.domain), ShellQuote(plan.name)),
        err));
  }

  // Initialized by position: did:key, did:vrel, address, custody, lifetime, registry URL, status,
  // creation time. Nearly all are strings, so swapping two would compile and write a wrong
  // identity file.
  vrelconfig::WorktreeIdentity identity{plan.did_key, plan.did_vrel,  plan.address,
                                        "self",       "persistent",   plan.registry_url,
                                        "registered", plan.created_at};
  // Written only after the claim succeeded. If the run stops between this write and the next, the
  // pending folder still holds the key, and checkCleanDirectory accepts the identity file on a
  // rerun because its DID matches.
  TRY(vrelconfig::SaveWorktreeIdentityTo(plan.identity_path, identity));
  TRY(vrelid::writePrivateKey(plan.signing_key_path, prepared.identity_key));
  // Kept for a registry that forgets the identity (a restarted local stack); best effort.
  (void)KeepIdentityLog(ctx, client, plan.registry_url, dir, plan.did_vrel, plan.did_key);

  IdentityCreateResult out;
  out.address = plan.address;
  out.did_vrel = plan.did_vrel;
  out.did_key = plan.did_key;
  out.controller_did = plan.controller_did;
  out.identity_path = plan.identity_path;
  out.signing_key_path = plan.signing_key_path;
  out.registry_url = plan.registry_url;
  // Comes last because it removes the pending folder, which must outlive the two writes above. An
  // error before that point leaves the folder in place, so a rerun resumes with the same key.
  TRY(setUpEncryptionKey(ctx, client, dir, prepared, out));
  return out;
}

}  // namespace workspace
