// The "identity" category: is the identity this directory carries complete and coherent (its
// scope, did:key, signing key, stable id, address, registry URL source), and can it receive
// end-to-end encrypted mail (local key state, private key, signed assertion). Local files only.
#include "diagnostics/identity_checks.h"

#include "base/base64.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "diagnostics/runner.h"
#include "diagnostics/state.h"
#include "vrelconfig/layout.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/encryption_key.h"

namespace diagnostics {

namespace {

using nlohmann::json;

// An empty custody counts as self custody. The comparison is exact and untrimmed, so every other
// value sends signingKey and encryptionKeys down their "not applicable" branch.
bool selfCustody(const DoctorIdentityState& st) {
  return st.custody.empty() || st.custody == "self";
}

}  // namespace

// The stable id wins over the did when both are set, and whichever is used is trimmed first. With
// both blank the result is nullopt, so callers must accept a check that has no identity to point
// at.
std::optional<DoctorTarget> IdentityTarget(const DoctorIdentityState& st) {
  if (!base::IsBlank(st.stable_id)) return TypedTarget("did", base::Trimmed(st.stable_id));
  if (!base::IsBlank(st.did)) return TypedTarget("did", base::Trimmed(st.did));
  return std::nullopt;
}

// Compares the did derived from the local signing key with the trimmed did of the identity. The
// evidence list is filled only for "present"; "not_detected" carries an empty one.
IdentityCallerAuthority IdentityCallerAuthorityEvidence(const DoctorIdentityState& st) {
  std::string did = base::Trimmed(st.did);
  // The emptiness tests matter because two empty dids would compare equal and report authority
  // where there is no key at all.
  if (!st.signing_key.empty() && !st.signing_key_did.empty() && !did.empty() &&
      st.signing_key_did == did) {
    return {"present", {"local signing key matches identity did"}};
  }
  return {"not_detected", {}};
}

namespace {

// Turns one collected state into check results. The methods return nothing: they report by adding
// to the runner, so the order of calls is the order in which results are added. Both members are
// references, so the runner and the state must outlive the object.
class IdentityChecks {
 public:
  IdentityChecks(DoctorRunner& r, const DoctorIdentityState& st) : r_(r), st_(st) {}

  void run();

 private:
  void didFormat();
  void signingKey();
  void unparsedIdentity();
  void localIdentity();
  void globalIdentity(const std::string& lifetime);
  void missingGlobalIdentity();
  void noIdentity();
  void stableID();
  void address();
  void registryURLSource();
  void encryptionKeys();
  void activeEncryptionKey(const vrelconfig::EncryptionKeyRecord& rec, const std::string& did);

  DoctorRunner& r_;
  const DoctorIdentityState& st_;
};

// Picks exactly one branch, and the order decides. A parse error comes first because the other
// checks need a parsed context. "ephemeral" is tested before the file's existence, so a local
// identity stays local even when identity.yaml is present. An existing file with an empty or
// unknown lifetime still goes to globalIdentity, which reports the bad scope; "persistent" matters
// here only when the file is absent.
void IdentityChecks::run() {
  std::string lifetime = base::Trimmed(st_.lifetime);
  if (st_.identity_err) {
    unparsedIdentity();
  } else if (lifetime == "ephemeral") {
    localIdentity();
  } else if (st_.identity_exists) {
    globalIdentity(lifetime);
  } else if (lifetime == "persistent") {
    missingGlobalIdentity();
  } else {
    noIdentity();
  }
}

// identity.yaml exists but does not parse: every other local identity check waits for it.
void IdentityChecks::unparsedIdentity() {
  const std::string& ip = st_.identity_path;
  // This is the only failure the branch adds. The results that follow are marked blocked and name
  // this id as their prerequisite, so one broken file does not look like several separate faults.
  r_.Add(LocalPathCheck("identity.local.context", kStatusFail, ip,
                        "Local identity context could not be parsed.",
                        "Repair " + vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName) +
                            " before relying on identity diagnostics.",
                        {{"error", st_.identity_err->Message()}}));
  // These are the same ids the other branches of run() report, which keeps a result for each of
  // them in the output whatever the state. An identity.local check added to the normal branches
  // probably needs an entry here and in the table in noIdentity.
  const std::pair<const char*, const char*> blocked[] = {
      {"identity.local.identity_scope", "Identity scope requires parsed identity context."},
      {"identity.local.did_key_format", "Identity did:key requires parsed identity context."},
      {"identity.local.signing_key_matches_did",
       "Signing key comparison requires parsed identity context."},
      {"identity.local.stable_id_expected",
       "Stable ID expectation requires parsed identity context."},
      {"identity.local.address_expected", "Address expectation requires parsed identity context."},
      {"identity.local.registry_url_source",
       "Registry URL source requires parsed identity context."},
  };
  for (const auto& [id, msg] : blocked) {
    // Wrapping the id in a string_view makes the comparison below look at the text; comparing a
    // const char* with a literal would compare addresses.
    std::string_view id_sv = id;
    // The signing key check points at the key file and the rest at identity.yaml. Both operands
    // are const strings that live in the state, so the reference binds without a copy.
    const std::string& path =
        id_sv == "identity.local.signing_key_matches_did" ? st_.signing_key_path : ip;
    r_.Add(BlockedLocalCheck(id, msg, "identity.local.context", LocalPathTarget(path)));
  }
}

// A local (ephemeral) identity: the context comes from the active team certificate.
void IdentityChecks::localIdentity() {
  // Computed once and shared by the results below. It is nullopt when both the stable id and the
  // did are blank, and the checks are added all the same.
  auto target = IdentityTarget(st_);
  r_.Add(WithTarget(LocalCheck("identity.local.context", kStatusOK,
                               "Local identity context is available from the active team "
                               "certificate.",
                               "", {{"source", "team_certificate"}}),
                    target));
  r_.Add(WithTarget(LocalCheck("identity.local.identity_scope", kStatusOK, "Identity is local.", "",
                               {{"identity_scope", "local"}, {"legacy_lifetime", "ephemeral"}}),
                    target));
  // The did and the signing key are still checked in full for a local identity; only the global
  // attributes below are relaxed.
  didFormat();
  signingKey();
  encryptionKeys();
  // Stable id, address and registry URL are reported as info with expected=false rather than left
  // out, so a reader can tell "not needed" from "not checked".
  r_.Add(WithTarget(LocalCheck("identity.local.stable_id_expected", kStatusInfo,
                               "Local identity does not require a did:vrel stable_id.", "",
                               {{"expected", false}}),
                    target));
  r_.Add(WithTarget(
      LocalCheck("identity.local.address_expected", kStatusInfo,
                 "Local identity does not require a public address.", "", {{"expected", false}}),
      target));
  r_.Add(LocalCheck("identity.local.registry_url_source", kStatusInfo,
                    "Local identity does not require an vrelid registry URL.", "",
                    {{"expected", false}}));
  r_.Add(WithTarget(LocalCheck("identity.local.public_registry_not_expected", kStatusOK,
                               "Public vrelid registration is not expected for local identity."),
                    target));
}

// Runs when identity.yaml exists and the lifetime is not "ephemeral". A bad scope adds a failure
// but does not stop the method, so the remaining checks still show what else is wrong.
void IdentityChecks::globalIdentity(const std::string& lifetime) {
  const std::string& ip = st_.identity_path;
  r_.Add(LocalPathCheck(
      "identity.local.context", kStatusOK, ip, "Global identity.yaml parsed successfully.", "",
      {{"source", vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName)}}));
  if (lifetime == "persistent") {
    r_.Add(WithTarget(LocalCheck("identity.local.identity_scope", kStatusOK, "Identity is global.",
                                 "", {{"identity_scope", "global"}, {"legacy_lifetime", lifetime}}),
                      IdentityTarget(st_)));
  } else if (!lifetime.empty()) {
    // Any non-empty lifetime other than "persistent" lands here. For example, "weekly" gives a
    // failure whose details carry legacy_lifetime=weekly, while an empty lifetime takes the next
    // branch, which has no value to show.
    r_.Add(LocalPathCheck("identity.local.identity_scope", kStatusFail, ip,
                          "Identity scope is unknown.",
                          "Repair identity.yaml with supported identity scope metadata.",
                          {{"legacy_lifetime", lifetime}}));
  } else {
    r_.Add(LocalPathCheck("identity.local.identity_scope", kStatusFail, ip,
                          "Global identity scope is missing.",
                          "Repair identity.yaml with supported identity scope metadata."));
  }
  didFormat();
  signingKey();
  encryptionKeys();
  stableID();
  address();
  registryURLSource();
}

// The certificate expects a global identity, but identity.yaml is missing.
void IdentityChecks::missingGlobalIdentity() {
  const std::string& ip = st_.identity_path;
  r_.Add(
      LocalPathCheck("identity.local.context", kStatusFail, ip, "Global identity.yaml is missing.",
                     "Restore " + vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName) +
                         " before using global identity or vrelid registry diagnostics.",
                     {{"state", "missing"},
                      {"expected_identity_scope", "global"},
                      {"legacy_lifetime", "persistent"},
                      {"source", "team_certificate"}}));
  // Scope is ok although the file is missing, because the expectation itself comes from the
  // certificate, as the source detail records. The missing file has already been reported as the
  // context failure.
  r_.Add(WithTarget(LocalCheck("identity.local.identity_scope", kStatusOK,
                               "Active team certificate expects global identity.", "",
                               {{"identity_scope", "global"},
                                {"legacy_lifetime", "persistent"},
                                {"source", "team_certificate"}}),
                    IdentityTarget(st_)));
  // These three read the did, custody and keys from the collected state and do not open
  // identity.yaml themselves, so they can still give results here.
  didFormat();
  signingKey();
  encryptionKeys();
  // Shared by the three results below. They are blocked rather than failed because they wait on
  // the context check, which already carries the failure for the missing file.
  json pre = {{"prerequisite", "identity.local.context"}};
  r_.Add(LocalPathCheck("identity.local.stable_id_expected", kStatusBlocked, ip,
                        "Stable ID expectation requires global identity.yaml.",
                        "Restore " +
                            vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName) +
                            " before using vrelid registry diagnostics.",
                        pre));
  r_.Add(LocalPathCheck("identity.local.address_expected", kStatusBlocked, ip,
                        "Address expectation requires global identity.yaml.",
                        "Restore " +
                            vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName) +
                            " before using vrelid address diagnostics.",
                        pre));
  r_.Add(LocalPathCheck("identity.local.registry_url_source", kStatusBlocked, ip,
                        "Registry URL source requires global identity.yaml or "
                        "VRELID_REGISTRY_URL.",
                        "Restore " +
                            vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName) +
                            " or set VRELID_REGISTRY_URL.",
                        pre));
}

// No identity file and no global expectation.
void IdentityChecks::noIdentity() {
  const std::string& ip = st_.identity_path;
  // Having no identity is info, not a failure, since nothing in the state says one was expected.
  r_.Add(LocalPathCheck("identity.local.context", kStatusInfo, ip, "No identity.yaml was found.",
                        "Run `vrel init` or `vrel id create` when a global identity is expected.",
                        {{"state", "missing"}}));
  // Each of these is info with the reason no_identity_context, in contrast to the blocked results
  // of unparsedIdentity: there is no earlier failure to repair first. The encryption checks are
  // not run in this branch.
  const std::pair<const char*, const char*> info[] = {
      {"identity.local.identity_scope",
       "Identity class is unavailable because no identity context was found."},
      {"identity.local.did_key_format",
       "Identity did:key is unavailable because no identity context was found."},
      {"identity.local.signing_key_matches_did",
       "Signing key comparison is unavailable because no identity context was found."},
      {"identity.local.stable_id_expected",
       "Stable ID expectation is unavailable because no identity context was found."},
      {"identity.local.address_expected",
       "Address expectation is unavailable because no identity context was found."},
      {"identity.local.registry_url_source",
       "Registry URL source is unavailable because no identity context was found."},
  };
  for (const auto& [id, msg] : info) {
    std::string_view id_sv = id;
    const std::string& path =
        id_sv == "identity.local.signing_key_matches_did" ? st_.signing_key_path : ip;
    r_.Add(LocalPathCheck(id, kStatusInfo, path, msg, "", {{"reason", "no_identity_context"}}));
  }
}

// Adds one result: missing, invalid or ok. The target comes from IdentityTarget, which prefers the
// stable id, so a missing did can still be reported against a known identity.
void IdentityChecks::didFormat() {
  auto target = IdentityTarget(st_);
  std::string did = base::Trimmed(st_.did);
  if (did.empty()) {
    r_.Add(WithTarget(
        LocalCheck("identity.local.did_key_format", kStatusFail, "Identity did:key is missing.",
                   "Repair local identity state before using vrelid diagnostics."),
        target));
  } else if (!vrelid::ExtractPublicKey(did)) {
    // The did had text but no public key could be extracted from it. The detail is a fixed code
    // and the rejected text is not repeated in it.
    r_.Add(WithTarget(
        LocalCheck("identity.local.did_key_format", kStatusFail, "Identity did:key is invalid.",
                   "Repair local identity state with a valid did:key.",
                   {{"error", "invalid_did_key"}}),
        target));
  } else {
    r_.Add(
        WithTarget(LocalCheck("identity.local.did_key_format", kStatusOK,
                              "Identity did:key is syntactically valid.", "", {{"did_key", did}}),
                   target));
  }
}

// Adds exactly one result on every path. The order is custody, then load error, then comparison: a
// key held elsewhere must not be reported as missing, and a key that failed to load has no did to
// compare.
void IdentityChecks::signingKey() {
  const std::string& kp = st_.signing_key_path;
  std::string did = base::Trimmed(st_.did);
  if (!selfCustody(st_)) {
    r_.Add(LocalPathCheck("identity.local.signing_key_matches_did", kStatusBlocked, kp,
                          "Local signing key check is not applicable to non-self-custodial "
                          "identity.",
                          "", {{"custody", st_.custody}}));
    return;
  }
  if (st_.signing_key_err) {
    // Only a not-exist error is called missing. Other load errors, such as a file that cannot be
    // read or decoded, share the code unreadable_or_invalid, so the raw error text does not reach
    // the report.
    bool missing = base::IsNotExist(*st_.signing_key_err);
    DoctorCheck c = LocalPathCheck(
        "identity.local.signing_key_matches_did", kStatusFail, kp,
        missing ? "Local signing key is missing." : "Local signing key could not be loaded.",
        "Restore " + vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName) +
            " or reconnect this identity.",
        {{"error", missing ? "missing" : "unreadable_or_invalid"}});
    // The replacement handoff is attached only for a persistent lifetime, so a local identity that
    // lost its key gets the restore or reconnect advice alone.
    if (base::Trimmed(st_.lifetime) == "persistent")
      c.handoff = GlobalIdentityReplacementReviewHandoff();
    r_.Add(std::move(c));
    return;
  }
  // The target is the did derived from the key on disk, not the one the identity claims. The two
  // differ only in the mismatch case, where the details below list both.
  auto target = TypedTarget("did", st_.signing_key_did);
  if (st_.signing_key_did == did) {
    r_.Add(WithTarget(LocalCheck("identity.local.signing_key_matches_did", kStatusOK,
                                 "Local signing key matches identity did.", "",
                                 {{"did_key", st_.signing_key_did}}),
                      target));
    return;
  }
  DoctorCheck c = LocalCheck("identity.local.signing_key_matches_did", kStatusFail,
                             "Local signing key did:key does not match identity did.",
                             "Restore the signing key that belongs to this identity before using "
                             "vrelid operations.",
                             {{"signing_key_did", st_.signing_key_did}, {"identity_did", did}});
  // Unlike the handoff for a key that fails to load, this one is attached whatever the lifetime.
  c.target = target;
  c.handoff = SuspectedKeyMismatchReviewHandoff();
  r_.Add(std::move(c));
}

// Looks at presence and the did:vrel: prefix only. A value such as did:key:abc fails on the prefix
// even if it is a well-formed did. An ok result says nothing about registration, since nothing is
// looked up here.
void IdentityChecks::stableID() {
  const std::string& ip = st_.identity_path;
  std::string sid = base::Trimmed(st_.stable_id);
  if (sid.empty()) {
    r_.Add(LocalPathCheck("identity.local.stable_id_expected", kStatusFail, ip,
                          "Global identity stable_id is missing.",
                          "Repair identity.yaml or re-register the global identity under caller "
                          "authority."));
  } else if (!sid.starts_with("did:vrel:")) {
    r_.Add(LocalPathCheck("identity.local.stable_id_expected", kStatusFail, ip,
                          "Global identity stable_id is not a did:vrel identifier.",
                          "Repair identity.yaml with a valid did:vrel stable identifier."));
  } else {
    r_.Add(WithTarget(LocalCheck("identity.local.stable_id_expected", kStatusOK,
                                 "Global identity stable_id is present.", "", {{"stable_id", sid}}),
                      TypedTarget("did", sid)));
  }
}

// The address is not split here. The method relies on the domain and handle already held in the
// state, and a non-empty address with either of them empty is reported as malformed.
void IdentityChecks::address() {
  const std::string& ip = st_.identity_path;
  std::string addr = base::Trimmed(st_.address);
  if (addr.empty()) {
    r_.Add(LocalPathCheck("identity.local.address_expected", kStatusFail, ip,
                          "Global identity address is missing.",
                          "Repair identity.yaml with the registered address before using address "
                          "diagnostics."));
  } else if (st_.domain.empty() || st_.handle.empty()) {
    r_.Add(LocalPathCheck("identity.local.address_expected", kStatusFail, ip,
                          "Global identity address is malformed.",
                          "Use the canonical domain/name address form.", {{"address", addr}}));
  } else {
    r_.Add(WithTarget(LocalCheck("identity.local.address_expected", kStatusOK,
                                 "Global identity address is present.", "", {{"address", addr}}),
                      TypedTarget("address", addr)));
  }
}

// The error is tested first, so an invalid explicit URL is a failure even if registry_url holds
// text. Having no URL is only blocked: nothing is wrong locally, but checks that need an explicit
// registry cannot go ahead.
void IdentityChecks::registryURLSource() {
  if (st_.registry_url_err) {
    r_.Add(LocalCheck(
        "identity.local.registry_url_source", kStatusFail,
        "Explicit vrelid registry URL is invalid.",
        "Repair identity registry_url or VRELID_REGISTRY_URL.",
        {{"source", st_.registry_url_source}, {"error", st_.registry_url_err->Message()}}));
  } else if (!base::IsBlank(st_.registry_url)) {
    r_.Add(LocalCheck("identity.local.registry_url_source", kStatusOK,
                      "Explicit vrelid registry URL is available.", "",
                      {{"source", st_.registry_url_source}, {"registry_url", st_.registry_url}}));
  } else {
    r_.Add(LocalCheck("identity.local.registry_url_source", kStatusBlocked,
                      "No explicit vrelid registry URL is configured.",
                      "Set identity registry_url or VRELID_REGISTRY_URL; doctor will not use "
                      "public namespace discovery as ownership proof.",
                      {{"reason", "no_explicit_registry_url"}}));
  }
}

// Paths kept in encryption.yaml are relative to the worktree root; an absolute one is used as
// it is. A blank field resolves to nothing.
std::string resolveWorktreeRelative(const std::string& dir, std::string_view rel) {
  // With dir /work/a, " keys/k1 " is trimmed and joined to /work/a/keys/k1, while /srv/k1 ignores
  // dir.
  std::string p = base::Trimmed(rel);
  // Without this return a blank field would be joined to dir plus a slash and name the worktree
  // root. Callers treat the empty string as "no path recorded".
  if (p.empty()) return "";
  if (p.starts_with("/")) return base::CleanPath(p);
  return base::CleanPath(dir + "/" + p);
}

// Walks a chain of prerequisites: custody, signing key, state file, active record. The first one
// that is not met gets the encryption_state result, and blockedPair then accounts for the other
// two ids. Every path therefore yields one result each for encryption_state, private_key and
// assertion; a new early return must keep that up.
void IdentityChecks::encryptionKeys() {
  const std::string& sp = st_.encryption_state_path;
  // Both results name encryption_state as their prerequisite, so this may be called only after a
  // blocked or failed result has been added for that id.
  auto blockedPair = [&](const char* pk_msg, const char* as_msg, std::string_view target_path) {
    r_.Add(BlockedLocalCheck("identity.e2ee.private_key", pk_msg, "identity.e2ee.encryption_state",
                             LocalPathTarget(target_path)));
    r_.Add(BlockedLocalCheck("identity.e2ee.assertion", as_msg, "identity.e2ee.encryption_state",
                             LocalPathTarget(target_path)));
  };
  if (!selfCustody(st_)) {
    r_.Add(LocalPathCheck("identity.e2ee.encryption_state", kStatusBlocked, sp,
                          "Local E2E encryption key check is not applicable to non-self-custodial "
                          "identity.",
                          "", {{"custody", st_.custody}}));
    blockedPair("Local E2E encryption key is not applicable to non-self-custodial identity.",
                "Local E2E encryption key is not applicable to non-self-custodial identity.", sp);
    return;
  }
  std::string did = base::Trimmed(st_.did);
  // The same match that signingKey reports, recomputed from the state because that method returns
  // nothing. The emptiness tests stop an absent key and an absent did from counting as a match.
  // The assertion is later verified against this did, so going on without a match would be
  // pointless.
  bool key_valid =
      !st_.signing_key.empty() && !st_.signing_key_did.empty() && st_.signing_key_did == did;
  if (!key_valid) {
    r_.Add(LocalPathCheck("identity.e2ee.encryption_state", kStatusBlocked, sp,
                          "E2E encryption-key diagnostics require a valid local signing key first.",
                          "Resolve signing-key diagnostics before publishing or rotating E2E "
                          "encryption keys.",
                          {{"prerequisite", "identity.local.signing_key_matches_did"}}));
    blockedPair("E2E encryption private-key diagnostics require encryption state.",
                "E2E encryption assertion diagnostics require encryption state.", sp);
    return;
  }
  // Reached only with a matching signing key, so the advice to run setup is not given to someone
  // who must first repair that key.
  if (st_.encryption_state_err) {
    bool missing = base::IsNotExist(*st_.encryption_state_err);
    r_.Add(LocalPathCheck("identity.e2ee.encryption_state", kStatusFail, sp,
                          missing ? "Local E2E encryption key state is missing."
                                  : "Local E2E encryption key state could not be loaded.",
                          "Run `vrel id encryption-key setup` and back up " +
                              vrelconfig::WorktreeDisplayPath(vrelconfig::kEncryptionKeysDirName) +
                              ".",
                          {{"error", missing ? "missing" : "unreadable_or_invalid"}}));
    blockedPair("E2E encryption private-key diagnostics require encryption state.",
                "E2E encryption assertion diagnostics require encryption state.", sp);
    return;
  }
  // A null record covers two cases at once: no state was collected, or the state has no active
  // record. Both get the same advice.
  const vrelconfig::EncryptionKeyRecord* rec =
      st_.encryption_state ? st_.encryption_state->ActiveRecord() : nullptr;
  if (rec == nullptr) {
    r_.Add(LocalPathCheck("identity.e2ee.encryption_state", kStatusFail, sp,
                          "Local E2E encryption key state has no active key.",
                          "Run `vrel id encryption-key setup`."));
    blockedPair("E2E encryption private-key diagnostics require an active key.",
                "E2E encryption assertion diagnostics require an active key.", sp);
    return;
  }
  r_.Add(LocalPathCheck("identity.e2ee.encryption_state", kStatusOK, sp,
                        "Local E2E encryption key state has an active key.", "",
                        {{"encryption_key_id", rec->key_id}}));
  activeEncryptionKey(*rec, did);
}

// The active key's private key and its identity-signed assertion.
void IdentityChecks::activeEncryptionKey(const vrelconfig::EncryptionKeyRecord& rec,
                                         const std::string& did) {
  std::string dir = base::CleanPath(st_.working_dir);
  std::string key_path = resolveWorktreeRelative(dir, rec.private_key_path);
  // Used while the private key is still unproven. The blocked result targets the key file, not the
  // assertion file, because the key is what has to be repaired.
  auto assertionBlocked = [&](const char* msg) {
    r_.Add(BlockedLocalCheck("identity.e2ee.assertion", msg, "identity.e2ee.private_key",
                             LocalPathTarget(key_path)));
  };
  // A blank private_key_path is turned into a not-exist error without calling the loader, so it
  // follows the same failure path as a file that is gone. The explicit Result type gives both arms
  // of the conditional one type.
  auto priv = key_path.empty() ? base::Result<std::string>(base::Fail(base::ErrNotExist()))
                               : vrelid::LoadX25519PrivateKey(key_path);
  if (!priv) {
    r_.Add(LocalPathCheck(
        "identity.e2ee.private_key", kStatusFail, key_path,
        "Local E2E encryption private key could not be loaded.",
        "Restore this key from backup or rotate the E2E encryption key; old "
        "messages for this key are unrecoverable without it.",
        {{"error", SafeLocalKeyError(&priv.error())}, {"encryption_key_id", rec.key_id}}));
    assertionBlocked("E2E encryption assertion diagnostics require the private key.");
    return;
  }
  // The public key is derived from the private key, and the id from the public key. A failure in
  // the first step is carried into key_id, so the single test below covers both, and a good key_id
  // guarantees that pub holds a value for the encoding further down.
  auto pub = vrelid::X25519PublicKeyOf(*priv);
  auto key_id = pub ? vrelid::ComputeEncryptionKeyID(*pub)
                    : base::Result<std::string>(base::Fail(pub.error()));
  if (!key_id) {
    r_.Add(LocalPathCheck("identity.e2ee.private_key", kStatusFail, key_path,
                          "Local E2E encryption private key is malformed.",
                          "Restore this key from backup or rotate the E2E encryption key.",
                          {{"error", key_id.error().Message()}}));
    assertionBlocked("E2E encryption assertion diagnostics require a valid private key.");
    return;
  }
  std::string state_id = base::Trimmed(rec.key_id);
  std::string pub_b64 = base::Base64Encode(*pub, base::Base64::kStdRaw);
  // Both the id and the public key must agree with the record, so a stale public_key is caught
  // even when the id is right. The key is compared as text: the same bytes recorded in another
  // base64 form would count as a mismatch. Recorded values are trimmed, so stray spaces do not.
  if (*key_id != state_id || pub_b64 != base::Trimmed(rec.public_key)) {
    r_.Add(LocalPathCheck("identity.e2ee.private_key", kStatusFail, key_path,
                          "Local E2E encryption private key does not match encryption.yaml.",
                          "Restore the matching archived key or rotate and publish a new E2E "
                          "encryption key.",
                          {{"private_key_id", *key_id}, {"state_key_id", state_id}}));
    assertionBlocked("E2E encryption assertion diagnostics require private key/state coherence.");
    return;
  }
  // Added before the assertion is looked at, so a bad assertion leaves the private key result ok
  // and the report shows which of the two needs work.
  r_.Add(LocalPathCheck("identity.e2ee.private_key", kStatusOK, key_path,
                        "Local E2E encryption private key matches the active key id.", "",
                        {{"encryption_key_id", *key_id}}));
  // A blank assertion_path becomes the empty string, which the loader refuses with its own
  // message, so it needs no separate case here.
  std::string assertion_path = resolveWorktreeRelative(dir, rec.assertion_path);
  auto assertion = LoadDoctorEncryptionAssertion(assertion_path);
  if (!assertion) {
    r_.Add(LocalPathCheck("identity.e2ee.assertion", kStatusFail, assertion_path,
                          "Local E2E encryption-key assertion could not be loaded.",
                          "Run `vrel id encryption-key setup` to recreate and publish the "
                          "identity-signed assertion.",
                          {{"error", assertion.error().Message()}}));
    return;
  }
  // Checks the assertion against the identity's did, its trimmed stable id and the current time.
  // For a local identity the stable id may be empty and is passed on as it is.
  if (auto v = vrelid::VerifyEncryptionKeyAssertion(&*assertion, did, base::Trimmed(st_.stable_id),
                                                    base::SystemNow());
      !v) {
    r_.Add(LocalPathCheck("identity.e2ee.assertion", kStatusFail, assertion_path,
                          "Local E2E encryption-key assertion is stale or mismatched.",
                          "Run `vrel id encryption-key setup` or `vrel id encryption-key rotate`; "
                          "do not fall back to plaintext.",
                          {{"error", v.error().Message()}}));
    return;
  }
  r_.Add(LocalPathCheck("identity.e2ee.assertion", kStatusOK, assertion_path,
                        "Local E2E encryption-key assertion verifies under the identity signing "
                        "key.",
                        "", {{"encryption_key_id", assertion->encryption_key_id}}));
}

}  // namespace

// Reads, depth-checks, parses and decodes in that order, returning the first error. Declared
// outside the unnamed namespace, so code beyond these checks can load an assertion the same way.
base::Result<vrelid::EncryptionKeyAssertion> LoadDoctorEncryptionAssertion(
    const std::string& path) {
  if (path.empty()) return base::Fail("encryption key assertion path is empty");
  std::string text = TRY(base::ReadFile(path));
  // The file may carry comments; its nesting is bounded before it is parsed.
  TRY(vrelid::wire::CheckJSONDepth(text));
  // With exceptions off, malformed text comes back as a discarded value instead of a throw, so the
  // is_discarded test must come before doc is used.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false,
                                             /*ignore_comments=*/true);
  if (doc.is_discarded()) return base::Fail("parse encryption key assertion " + path);
  auto a = vrelid::EncryptionKeyAssertionFromJSON(doc);
  // The path is put in front of the decode error because callers show only the message text.
  if (!a) return base::Fail(base::Wrapf("decode " + path, a.error()));
  return a;
}

void DoctorRunner::RunIdentityDoctorChecks() {
  // The state is collected once and every check reads this same snapshot, so results cannot
  // disagree because a file changed midway. It is a named local because IdentityChecks keeps only
  // a reference to it.
  DoctorIdentityState st = CollectDoctorIdentityState(WorkingDir());
  IdentityChecks(*this, st).run();
}

}  // namespace diagnostics
