/*
 * Builds, signs and posts a claim that ties an address name under a domain to an identity. Fields
 * are normalised first, then written as two canonical payloads: the identity key signs the first,
 * a hash over that text and its signature goes into the second, and the namespace controller key
 * signs the second, so the steps can't be reordered. The identity key also signs a first did-log
 * entry. BuildAtomicAddressClaimIdentityProof does the identity half alone, while
 * RegistryClient::ClaimIdentityAddressAt does both halves and sends them. Registry refusals with a
 * known code come back as AtomicAddressClaimConflictError.
 */
#include "vrelid/registry_claim.h"

#include <fmt/format.h>

#include <array>

#include "base/base64.h"
#include "base/strings.h"
#include "vrelid/canonical_json.h"
#include "vrelid/crypto.h"
#include "vrelid/did_key.h"
#include "vrelid/did_log.h"
#include "vrelid/dns_authority.h"
#include "vrelid/http.h"
#include "vrelid/http_errors.h"
#include "vrelid/identifiers.h"
#include "vrelid/registry_client.h"
#include "vrelid/registry_json.h"
#include "vrelid/registry_request.h"
#include "vrelid/wire_json.h"

namespace vrelid {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The declared size must equal the number of codes. A spare slot would hold an empty view, and a
// reply with a blank code would then count as a conflict.
constexpr std::array<std::string_view, 12> kConflictCodes = {
    "address_taken_different_owner",
    "did_taken_different_key",
    "namespace_authority_invalid",
    "identity_signature_invalid",
    "timestamp_stale",
    "namespace_not_registered",
    "payload_canonicalization_mismatch",
    "custody_combination_unsupported",
    "primitive_disabled",
    "primitive_not_supported",
    "did_log_proof_required",
    "did_log_proof_invalid",
};

// The signature is returned as unpadded standard base64, the form
// AtomicAddressClaimIdentityProofHash decodes; 64 signature bytes become 86 characters.
base::Result<std::string> signText(std::string_view key, std::string_view text) {
  auto sig = Ed25519Sign(key, text);
  if (!sig) return base::Fail(sig.error());
  return base::Base64Encode(*sig, base::Base64::kStdRaw);
}

// The members both canonical payloads share.
json sharedPayload(const AtomicAddressClaimFields& f) {
  // Custody is left out because each payload adds its own word. dry_run is part of the signed
  // text, so a signature made for a dry run does not verify over the same claim with dry_run
  // false.
  return json{{"operation", f.Operation},           {"domain", f.Domain},
              {"address_name", f.AddressName},      {"did_vrel", f.DIDVREL},
              {"current_did_key", f.CurrentDIDKey}, {"registry_url", f.RegistryURL},
              {"timestamp", f.Timestamp},           {"dry_run", f.DryRun}};
}

// ordered_json keeps the members in this order when the request body is dumped. The two nulls are
// fixed because the entry is the first in its log: there is no earlier key and no earlier entry to
// hash.
ordered_json logProofBody(const AtomicAddressClaimDIDLogProof& p) {
  return ordered_json{
      {"did_vrel", p.DIDVREL},      {"seq", p.Seq},
      {"operation", p.Operation},   {"previous_did_key", nullptr},
      {"new_did_key", p.NewDIDKey}, {"prev_entry_hash", nullptr},
      {"state_hash", p.StateHash},  {"authorized_by", p.AuthorizedBy},
      {"timestamp", p.Timestamp},   {"signature", p.Signature},
  };
}

// A missing or null member gives the empty text, while a number, object or other type makes get
// throw a json type error.
std::string getString(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}

}  // namespace

// --- JSON ----------------------------------------------------------------------------------

void to_json(json& j, const AtomicAddressClaimDIDLogProof& v) { j = json(logProofBody(v)); }

void from_json(const json& j, AtomicAddressClaimDIDLogProof& v) {
  v.DIDVREL = getString(j, "did_vrel");
  // value() falls back to 0 when the member is missing, but unlike getString it throws when the
  // member is null or when j is not an object.
  v.Seq = j.value("seq", int64_t{0});
  v.Operation = getString(j, "operation");
  v.NewDIDKey = getString(j, "new_did_key");
  v.StateHash = getString(j, "state_hash");
  v.AuthorizedBy = getString(j, "authorized_by");
  v.Timestamp = getString(j, "timestamp");
  v.Signature = getString(j, "signature");
}

void to_json(json& j, const AtomicAddressClaimIdentityProof& v) {
  j = json{{"operation", v.Operation},
           {"domain", v.Domain},
           {"address_name", v.AddressName},
           {"did_vrel", v.DIDVREL},
           {"current_did_key", v.CurrentDIDKey},
           {"registry_url", v.RegistryURL},
           {"timestamp", v.Timestamp},
           {"dry_run", v.DryRun},
           {"identity_custody", v.IdentityCustody},
           {"namespace_custody", v.NamespaceCustody},
           {"identity_signature", v.IdentitySignature},
           {"did_log_proof", v.DIDLogProof}};
}

void from_json(const json& j, AtomicAddressClaimIdentityProof& v) {
  v.Operation = getString(j, "operation");
  v.Domain = getString(j, "domain");
  v.AddressName = getString(j, "address_name");
  v.DIDVREL = getString(j, "did_vrel");
  v.CurrentDIDKey = getString(j, "current_did_key");
  v.RegistryURL = getString(j, "registry_url");
  v.Timestamp = getString(j, "timestamp");
  // As with seq above, a missing dry_run reads as false and a null one throws.
  v.DryRun = j.value("dry_run", false);
  v.IdentityCustody = getString(j, "identity_custody");
  v.NamespaceCustody = getString(j, "namespace_custody");
  v.IdentitySignature = getString(j, "identity_signature");
  // Without this member the proof keeps whatever v held before, so its absence is not an error
  // here.
  if (auto it = j.find("did_log_proof"); it != j.end() && !it->is_null()) {
    v.DIDLogProof = it->get<AtomicAddressClaimDIDLogProof>();
  }
}

// --- rules and payloads --------------------------------------------------------------------

std::string normalizeAddressClaimCustody(std::string_view custody) {
  // Gives one of the two canonical words, or the empty text for anything else, so callers can't
  // tell a blank custody from an unknown one. " Hosted-Custodial " is trimmed and lowered to
  // "hosted-custodial", then returned with the underscore spelling; "custodial" gives "".
  std::string c = base::ToLowerASCII(base::TrimSpace(custody));
  if (c == kCustodySelf) return std::string(kCustodySelf);
  if (c == "hosted-custodial" || c == kCustodyHostedCustodial) {
    return std::string(kCustodyHostedCustodial);
  }
  return "";
}

// Works on its own copy and stops at the first broken rule, so the order of the checks decides
// which message a caller sees. The payload builders run it again over fields that are already
// normalised, so a rule must leave its own output unchanged; otherwise the signed text would
// differ from the fields that are sent.
base::Result<AtomicAddressClaimFields> normalizeAtomicAddressClaimFields(
    AtomicAddressClaimFields f) {
  f.Operation = trimmed(f.Operation);
  // The default goes in before the comparison, so a blank operation passes and a different
  // non-blank one is refused.
  if (f.Operation.empty()) f.Operation = std::string(kClaimIdentityAddressOperation);
  if (f.Operation != kClaimIdentityAddressOperation) {
    return base::Fail(
        fmt::format("operation must be {}", base::Quote(kClaimIdentityAddressOperation)));
  }
  // Trimming, case and the trailing dot are settled here: " Example.COM. " becomes "example.com",
  // and " . " becomes empty and is refused on the next line.
  f.Domain = canonicalizeDomain(f.Domain);
  if (f.Domain.empty()) return base::Fail("domain is required");
  f.AddressName = base::ToLowerASCII(base::TrimSpace(f.AddressName));
  if (f.AddressName.empty()) return base::Fail("address name is required");
  // Checked after trimming and lowering, so the error quotes the changed name: "A.b" is reported
  // as "a.b".
  if (f.AddressName.find_first_of("/\\.") != std::string::npos) {
    return base::Fail(fmt::format("invalid address name {}", base::Quote(f.AddressName)));
  }
  f.DIDVREL = trimmed(f.DIDVREL);
  if (!f.DIDVREL.starts_with("did:vrel:")) return base::Fail("did_vrel must start with did:vrel:");
  f.CurrentDIDKey = trimmed(f.CurrentDIDKey);
  if (!f.CurrentDIDKey.starts_with("did:key:")) {
    return base::Fail("current_did_key must start with did:key:");
  }
  auto origin = canonicalRegistryServerOrigin(f.RegistryURL);
  if (!origin) return base::Fail(base::Errorf("registry_url: {}", origin.error()));
  f.RegistryURL = *origin;
  f.Timestamp = trimmed(f.Timestamp);
  if (f.Timestamp.empty()) return base::Fail("timestamp is required");
  // An unknown word has become empty by now, so it is reported with the same "is required" message
  // as a missing one.
  f.IdentityCustody = normalizeAddressClaimCustody(f.IdentityCustody);
  if (f.IdentityCustody.empty()) return base::Fail("identity_custody is required");
  f.NamespaceCustody = normalizeAddressClaimCustody(f.NamespaceCustody);
  if (f.NamespaceCustody.empty()) return base::Fail("namespace_custody is required");
  // This needs the normalised words, so it comes after both custody steps. Of the four possible
  // pairs it refuses one; a self-custodial DID under a hosted namespace passes.
  if (f.IdentityCustody == kCustodyHostedCustodial && f.NamespaceCustody == kCustodySelf) {
    return base::Fail("hosted-custodial DID with self-custodial namespace is unsupported");
  }
  return f;
}

base::Result<std::string> AtomicAddressClaimIdentityCanonical(
    const AtomicAddressClaimFields& fields) {
  // Normalising here gives a direct caller the same text as the signing path. The namespace
  // custody must be valid too, although it does not appear in this payload.
  AtomicAddressClaimFields f = TRY(normalizeAtomicAddressClaimFields(fields));
  json payload = sharedPayload(f);
  payload["identity_custody"] = f.IdentityCustody;
  return CanonicalJSONValue(payload);
}

// Hashes the canonical text followed directly by the decoded signature bytes, not their base64
// text. The controller signs this hash inside its own payload and so commits to both the identity
// payload and its signature. The result is "sha256:" plus 43 characters for the 32-byte digest.
base::Result<std::string> AtomicAddressClaimIdentityProofHash(std::string_view identity_canonical,
                                                              std::string_view identity_signature) {
  if (base::IsBlank(identity_canonical)) {
    return base::Fail("identity canonical payload is required");
  }
  // The decoder expects the unpadded form, so a signature with a trailing "=" is refused.
  auto sig = base::Base64Decode(identity_signature, base::Base64::kStdRaw);
  if (!sig) return base::Fail(base::Errorf("decode identity signature: {}", sig.error()));
  std::string digest = Sha256(std::string(identity_canonical) + *sig);
  return "sha256:" + base::Base64Encode(digest, base::Base64::kStdRaw);
}

base::Result<std::string> AtomicAddressClaimNamespaceCanonical(
    std::string_view proof_hash, const AtomicAddressClaimFields& fields) {
  AtomicAddressClaimFields f = TRY(normalizeAtomicAddressClaimFields(fields));
  // The hash is trimmed before it is signed, so " sha256:abc " enters the payload as "sha256:abc".
  std::string hash = trimmed(proof_hash);
  if (hash.empty()) return base::Fail("identity proof hash is required");
  json payload = sharedPayload(f);
  payload["identity_proof_hash"] = hash;
  payload["namespace_custody"] = f.NamespaceCustody;
  return CanonicalJSONValue(payload);
}

// Signs the register entry that opens an identity's log. No earlier key exists to approve it, so
// the new key is both the key being registered and its own authoriser.
base::Result<AtomicAddressClaimDIDLogProof> buildAtomicClaimDIDLogProof(
    std::string_view identity_key, std::string_view did_vrel, std::string_view did_key,
    std::string_view timestamp) {
  DidKeyEvidence entry{.seq = 1,
                       .operation = std::string(kDidLogOperationRegister),
                       .new_did_key = std::string(did_key),
                       .state_hash = stableIdentityStateHash(did_vrel, did_key),
                       .authorized_by = std::string(did_key),
                       .timestamp = std::string(timestamp)};
  // The signature covers the payload built from the entry as filled above, which is before any
  // signature exists. Changing a signed field after this line would break verification.
  std::string signature = TRY(signText(identity_key, CanonicalDidLogPayload(did_vrel, entry)));
  return AtomicAddressClaimDIDLogProof{
      .DIDVREL = std::string(did_vrel),
      .Seq = 1,
      .Operation = entry.operation,
      .NewDIDKey = entry.new_did_key,
      .StateHash = entry.state_hash,
      .AuthorizedBy = entry.authorized_by,
      .Timestamp = entry.timestamp,
      .Signature = signature,
  };
}

// Makes the identity holder's half of a claim, with no namespace key involved. Blank fields are
// filled from the key, the clock or the defaults, and values the caller did supply are then
// checked against the key.
base::Result<AtomicAddressClaimIdentityProof> BuildAtomicAddressClaimIdentityProof(
    std::string_view identity_key, AtomicAddressClaimFields fields) {
  if (identity_key.empty()) return base::Fail("identity signing key is required");
  std::string pub = Ed25519PublicKeyOf(identity_key);
  if (base::IsBlank(fields.Operation)) {
    fields.Operation = std::string(kClaimIdentityAddressOperation);
  }
  // Filled before normalisation, which refuses a blank timestamp. registryNow can be replaced,
  // which is how the tests fix the time.
  if (base::IsBlank(fields.Timestamp)) fields.Timestamp = registryTimestamp(registryNow());
  if (base::IsBlank(fields.IdentityCustody)) fields.IdentityCustody = std::string(kCustodySelf);
  if (base::IsBlank(fields.NamespaceCustody)) fields.NamespaceCustody = std::string(kCustodySelf);
  if (base::IsBlank(fields.CurrentDIDKey)) fields.CurrentDIDKey = ComputeDIDKey(pub);
  if (base::IsBlank(fields.DIDVREL)) fields.DIDVREL = ComputeStableID(pub);
  // The field has not been normalised yet, so it is trimmed for the comparison. A value filled in
  // above matches by construction.
  if (ComputeDIDKey(pub) != trimmed(fields.CurrentDIDKey)) {
    return base::Fail("identity signing key does not match current_did_key");
  }
  // A key that replaced an earlier one fails here when the caller passes the did:vrel of the first
  // key, because the stable ID is recomputed from the key given.
  if (ComputeStableID(pub) != trimmed(fields.DIDVREL)) {
    return base::Fail("identity signing key does not match did_vrel");
  }
  // From here on just the normalised copy is used for the signed text, the log entry and the
  // returned members, so a receiver can rebuild the signed payload from the proof itself.
  AtomicAddressClaimFields f = TRY(normalizeAtomicAddressClaimFields(std::move(fields)));
  std::string canonical = TRY(AtomicAddressClaimIdentityCanonical(f));
  std::string signature = TRY(signText(identity_key, canonical));
  // The log entry reuses the claim's timestamp, so both signatures carry the same time.
  AtomicAddressClaimDIDLogProof log_proof =
      TRY(buildAtomicClaimDIDLogProof(identity_key, f.DIDVREL, f.CurrentDIDKey, f.Timestamp));
  return AtomicAddressClaimIdentityProof{
      .Operation = f.Operation,
      .Domain = f.Domain,
      .AddressName = f.AddressName,
      .DIDVREL = f.DIDVREL,
      .CurrentDIDKey = f.CurrentDIDKey,
      .RegistryURL = f.RegistryURL,
      .Timestamp = f.Timestamp,
      .DryRun = f.DryRun,
      .IdentityCustody = f.IdentityCustody,
      .NamespaceCustody = f.NamespaceCustody,
      .IdentitySignature = signature,
      .DIDLogProof = log_proof,
  };
}

// The match is exact and case-sensitive; atomicAddressClaimConflictFromError trims the code before
// asking.
bool isAtomicAddressClaimConflictCode(std::string_view code) {
  for (std::string_view c : kConflictCodes) {
    if (c == code) return true;
  }
  return false;
}

// Turns a registry refusal into a typed conflict when its body looks like
// {"detail":{"code":...,"message":...}} and the code is listed. At any step that does not fit, the
// original error is returned unchanged.
base::Error atomicAddressClaimConflictFromError(const base::Error& err) {
  const RegistryError* re = err.As<RegistryError>();
  if (re == nullptr) return err;
  // With exceptions switched off, a body that is not JSON gives a discarded value, which the next
  // line catches, instead of throwing.
  json parsed = json::parse(re->detail, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return err;
  // A detail that is plain text, as in {"detail":"address taken"}, has no code to read and leaves
  // the error as it was.
  auto detail = parsed.find("detail");
  if (detail == parsed.end() || !detail->is_object()) return err;
  auto code_it = detail->find("code");
  if (code_it == detail->end() || !code_it->is_string()) return err;
  std::string code = trimmed(code_it->get<std::string>());
  if (!isAtomicAddressClaimConflictCode(code)) return err;
  // The message is optional; without it the conflict's text ends after the code.
  std::string message;
  if (auto m = detail->find("message"); m != detail->end() && m->is_string()) {
    message = trimmed(m->get<std::string>());
  }
  // The status is carried along but not tested, so a 400 with a listed code is as much a conflict
  // as a 409. The new error replaces err together with any text wrapped around it.
  return base::Error::From(AtomicAddressClaimConflictError{re->status_code, code, message});
}

// --- the claim -----------------------------------------------------------------------------

base::Result<AtomicAddressClaimResult> RegistryClient::ClaimIdentityAddressAt(
    const base::Context& ctx, std::string_view registry_url, const AtomicAddressClaimParams& p) {
  // A blank URL means the default registry, which goes through the same origin check as one from
  // the caller.
  std::string url = trimmed(registry_url);
  if (url.empty()) url = defaultRegistryURL();
  auto origin = canonicalRegistryServerOrigin(url);
  if (!origin) return base::Fail(base::Errorf("registry_url: {}", origin.error()));

  // These repeat the normalisation rules early because the key checks below compare against the
  // trimmed identifiers.
  std::string domain = canonicalizeDomain(p.Domain);
  std::string name = base::ToLowerASCII(base::TrimSpace(p.AddressName));
  std::string did_vrel = trimmed(p.DIDVREL);
  std::string did_key = trimmed(p.CurrentDIDKey);
  if (domain.empty()) return base::Fail("domain is required");
  if (name.empty()) return base::Fail("address name is required");
  if (!did_vrel.starts_with("did:vrel:")) return base::Fail("did_vrel must start with did:vrel:");
  if (!did_key.starts_with("did:key:")) {
    return base::Fail("current_did_key must start with did:key:");
  }
  if (p.IdentitySigningKey.empty()) return base::Fail("identity signing key is required");
  if (p.NamespaceControllerSigningKey.empty()) {
    return base::Fail("namespace controller signing key is required");
  }
  // Both identifiers must derive from the signing key, so a mismatch ends here before anything is
  // signed or sent.
  std::string pub = Ed25519PublicKeyOf(p.IdentitySigningKey);
  if (ComputeDIDKey(pub) != did_key) {
    return base::Fail("identity signing key does not match current_did_key");
  }
  if (ComputeStableID(pub) != did_vrel) {
    return base::Fail("identity signing key does not match did_vrel");
  }

  // A blank custody becomes "self"; a misspelt one is kept and refused by the normalisation below.
  std::string identity_custody = trimmed(p.IdentityCustody);
  if (identity_custody.empty()) identity_custody = std::string(kCustodySelf);
  std::string namespace_custody = trimmed(p.NamespaceCustody);
  if (namespace_custody.empty()) namespace_custody = std::string(kCustodySelf);
  // The clock is read once, and this text goes into both payloads, the log entry and the body. A
  // second reading could fall in the next second, and the body would no longer match what was
  // signed.
  std::string timestamp = registryTimestamp(registryNow());

  AtomicAddressClaimFields fields{
      .Operation = std::string(kClaimIdentityAddressOperation),
      .Domain = domain,
      .AddressName = name,
      .DIDVREL = did_vrel,
      .CurrentDIDKey = did_key,
      .RegistryURL = *origin,
      .Timestamp = timestamp,
      .DryRun = p.DryRun,
      .IdentityCustody = identity_custody,
      .NamespaceCustody = namespace_custody,
  };
  // The body carries the same normalised custody words the payloads sign, so that a custody
  // written "Hosted-Custodial" is not signed one way and sent another.
  AtomicAddressClaimFields normalized = TRY(normalizeAtomicAddressClaimFields(fields));
  // Each of the next steps takes the result of the one before: canonical text, identity signature,
  // hash over the two, then the namespace payload that holds the hash.
  std::string identity_canonical = TRY(AtomicAddressClaimIdentityCanonical(normalized));
  std::string identity_signature = TRY(signText(p.IdentitySigningKey, identity_canonical));
  std::string proof_hash =
      TRY(AtomicAddressClaimIdentityProofHash(identity_canonical, identity_signature));
  std::string namespace_canonical =
      TRY(AtomicAddressClaimNamespaceCanonical(proof_hash, normalized));
  // This is the one signature made with the controller's key; the identity key makes the other
  // two.
  std::string namespace_signature =
      TRY(signText(p.NamespaceControllerSigningKey, namespace_canonical));
  AtomicAddressClaimDIDLogProof log_proof =
      TRY(buildAtomicClaimDIDLogProof(p.IdentitySigningKey, did_vrel, did_key, timestamp));

  // The domain travels in the request path and the proof hash is not sent, since it can be
  // recomputed from the identity payload and its signature. A member here that differs from the
  // signed payloads would make their signatures fail.
  ordered_json body{
      {"operation", kClaimIdentityAddressOperation},
      {"address_name", name},
      {"did_vrel", did_vrel},
      {"current_did_key", did_key},
      {"registry_url", *origin},
      {"timestamp", timestamp},
      {"dry_run", p.DryRun},
      {"identity_custody", normalized.IdentityCustody},
      {"namespace_custody", normalized.NamespaceCustody},
      {"identity_signature", identity_signature},
      {"namespace_signature", namespace_signature},
      {"did_log_proof", logProofBody(log_proof)},
  };
  json out;
  auto posted = requestJSON(ctx, *this,
                            {"POST",
                             *origin,
                             "/v1/namespaces/" + EscapePathSegment(domain) + "/addresses/claims",
                             {},
                             wire::Dump(body)},
                            &out);
  // Errors that are not coded refusals, such as a failed connection, pass through this conversion
  // unchanged.
  if (!posted) return base::Fail(atomicAddressClaimConflictFromError(posted.error()));
  auto result = decodeJSONAs<AtomicAddressClaimResult>(out);
  if (!result) return base::Fail(atomicAddressClaimConflictFromError(result.error()));
  return result;
}

}  // namespace vrelid
