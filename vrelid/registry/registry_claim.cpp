/*
 * Claims an address name under a domain for an identity, in one request that carries the consent
 * of both sides. The fields are first brought to one normal form; the identity key signs them as
 * canonical JSON, a hash of that text and its signature goes into a second payload, and the
 * namespace controller key signs that. The identity key also signs a first log entry for the same
 * did and time. The identity half can be built on its own as a proof, while the client method does
 * all the steps, posts the result and turns coded refusals into a conflict error.
 */
#include "vrelid/registry/registry_claim.h"

#include <fmt/format.h>

#include <array>

#include "base/base64.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/did_log.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/internal/registry_claim.h"
#include "vrelid/registry/internal/registry_json.h"
#include "vrelid/registry/internal/registry_request.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_request.h"

namespace vrelid {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Codes are compared exactly, so one that is not listed reaches the caller as the plain registry
// error. Keep the array size equal to the list: a larger size would leave empty entries at the
// end, and an empty code would then count as a conflict.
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

// Signs the bytes of the text as given, with no hashing or trimming here. The 64-byte signature
// becomes 86 base64 characters without padding, the same form that the proof hash decodes again.
base::Result<std::string> signText(std::string_view key, std::string_view text) {
  auto sig = Ed25519Sign(key, text);
  if (!sig) return base::Fail(sig.error());
  return base::Base64Encode(*sig, base::Base64::kStdRaw);
}

// The members both canonical payloads share.
json sharedPayload(const AtomicAddressClaimFields& f) {
  // dry_run sits under both signatures, so a payload signed for a dry run does not verify as a
  // real claim. The json type keeps its members sorted by key, so the order written here does not
  // decide the signed order.
  return json{{"operation", f.operation},
              {"domain", f.domain},
              {"address_name", f.address_name},
              {"did_vrel", f.did_vrel},
              {"current_did_key", f.current_did_key},
              {"registry_url", f.registry_url},
              {"timestamp", f.timestamp},
              {"dry_run", f.dry_run}};
}

// The two null members are constants, since a first entry has no earlier key or entry to point to.
// ordered_json keeps the members in the order written here.
ordered_json logProofBody(const AtomicAddressClaimDIDLogProof& p) {
  return ordered_json{
      {"did_vrel", p.did_vrel},       {"seq", p.seq},
      {"operation", p.operation},     {"previous_did_key", nullptr},
      {"new_did_key", p.new_did_key}, {"prev_entry_hash", nullptr},
      {"state_hash", p.state_hash},   {"authorized_by", p.authorized_by},
      {"timestamp", p.timestamp},     {"signature", p.signature},
  };
}

}  // namespace

// --- JSON ----------------------------------------------------------------------------------

ordered_json ToJSON(const AtomicAddressClaimDIDLogProof& v) { return logProofBody(v); }

// previous_did_key and prev_entry_hash are not read, matching the constant nulls on the writing
// side.
base::Result<void> FromJSON(const json& j, AtomicAddressClaimDIDLogProof* v) {
  wire::Fields f(j, "AtomicAddressClaimDIDLogProof");
  int64_t seq = 0;  // an absent seq reads as 0, not as the first entry's 1
  f.Str("did_vrel", &v->did_vrel);
  f.Int("seq", &seq);
  f.Str("operation", &v->operation);
  f.Str("new_did_key", &v->new_did_key);
  f.Str("state_hash", &v->state_hash);
  f.Str("authorized_by", &v->authorized_by);
  f.Str("timestamp", &v->timestamp);
  f.Str("signature", &v->signature);
  TRY(f.Done());
  // Assigned only after Done has succeeded, so a failed decode leaves the caller's seq as it was.
  v->seq = seq;
  return {};
}

// Holds the identity's signature but none from the namespace side, whose signature is made later
// over a hash of this one. namespace_custody is carried here although the identity signature does
// not cover it.
WIRE_FIELDS(AtomicAddressClaimIdentityProof) {
  v.Field("operation", r.operation);
  v.Field("domain", r.domain);
  v.Field("address_name", r.address_name);
  v.Field("did_vrel", r.did_vrel);
  v.Field("current_did_key", r.current_did_key);
  v.Field("registry_url", r.registry_url);
  v.Field("timestamp", r.timestamp);
  v.Field("dry_run", r.dry_run);
  v.Field("identity_custody", r.identity_custody);
  v.Field("namespace_custody", r.namespace_custody);
  v.Field("identity_signature", r.identity_signature);
  v.Field("did_log_proof", r.did_log_proof);
}
WIRE_RECORD(AtomicAddressClaimIdentityProof, "AtomicAddressClaimIdentityProof")

// --- rules and payloads --------------------------------------------------------------------

std::string normalizeAddressClaimCustody(std::string_view custody) {
  // " Hosted-Custodial " is trimmed and lowered to "hosted-custodial", then returned in the
  // underscore spelling, so both spellings sign as the same bytes.
  std::string c = base::ToLowerASCII(base::TrimSpace(custody));
  if (c == kCustodySelf) return std::string(kCustodySelf);
  if (c == "hosted-custodial" || c == kCustodyHostedCustodial) {
    return std::string(kCustodyHostedCustodial);
  }
  // Blank and unknown words both end here, and the field rules then report either one as a missing
  // custody.
  return "";
}

// Stops at the first rule that fails. A full claim passes its fields through here three times,
// once directly and once in each canonical builder, so a rule must leave already normalised values
// unchanged; otherwise the signed text and the posted body would drift apart.
base::Result<AtomicAddressClaimFields> normalizeAtomicAddressClaimFields(
    AtomicAddressClaimFields f) {
  f.operation = base::Trimmed(f.operation);
  if (f.operation.empty()) f.operation = std::string(kClaimIdentityAddressOperation);
  if (f.operation != kClaimIdentityAddressOperation) {
    return base::Fail(
        fmt::format("operation must be {}", base::Quote(kClaimIdentityAddressOperation)));
  }
  f.domain = canonicalizeDomain(f.domain);
  if (f.domain.empty()) return base::Fail("domain is required");
  // " Alice " and "alice" become the same name, so letter case cannot yield two different signed
  // claims.
  f.address_name = base::ToLowerASCII(base::TrimSpace(f.address_name));
  if (f.address_name.empty()) return base::Fail("address name is required");
  // Slashes, backslashes and dots are refused anywhere in the name: "team.alice" fails here,
  // "team-alice" passes.
  if (f.address_name.find_first_of("/\\.") != std::string::npos) {
    return base::Fail(fmt::format("invalid address name {}", base::Quote(f.address_name)));
  }
  f.did_vrel = base::Trimmed(f.did_vrel);
  // Only the prefix is tested here. Whether the did belongs to the signing key is checked by the
  // callers that hold that key.
  if (!f.did_vrel.starts_with("did:vrel:")) return base::Fail("did_vrel must start with did:vrel:");
  f.current_did_key = base::Trimmed(f.current_did_key);
  if (!f.current_did_key.starts_with("did:key:")) {
    return base::Fail("current_did_key must start with did:key:");
  }
  // The canonical origin replaces what was passed in, so the signed text does not depend on how
  // the caller wrote the URL.
  auto origin = canonicalRegistryServerOrigin(f.registry_url);
  if (!origin) return base::Fail(base::Errorf("registry_url: {}", origin.error()));
  f.registry_url = *origin;
  f.timestamp = base::Trimmed(f.timestamp);
  if (f.timestamp.empty()) return base::Fail("timestamp is required");
  f.identity_custody = normalizeAddressClaimCustody(f.identity_custody);
  if (f.identity_custody.empty()) return base::Fail("identity_custody is required");
  f.namespace_custody = normalizeAddressClaimCustody(f.namespace_custody);
  if (f.namespace_custody.empty()) return base::Fail("namespace_custody is required");
  // Of the four custody pairs only this one is refused; it needs both words in normal form, hence
  // its place after the two conversions.
  if (f.identity_custody == kCustodyHostedCustodial && f.namespace_custody == kCustodySelf) {
    return base::Fail("hosted-custodial DID with self-custodial namespace is unsupported");
  }
  return f;
}

base::Result<std::string> AtomicAddressClaimIdentityCanonical(
    const AtomicAddressClaimFields& fields) {
  // namespace_custody must be valid even though this payload leaves it out, because the shared
  // field rules check both custodies.
  AtomicAddressClaimFields f = TRY(normalizeAtomicAddressClaimFields(fields));
  json payload = sharedPayload(f);
  payload["identity_custody"] = f.identity_custody;
  return CanonicalJSONValue(payload);
}

// Ties the namespace signature to one exact identity payload and signature. Pass the canonical
// text byte for byte as it was signed, since even an added space changes the hash.
base::Result<std::string> AtomicAddressClaimIdentityProofHash(std::string_view identity_canonical,
                                                              std::string_view identity_signature) {
  if (base::IsBlank(identity_canonical)) {
    return base::Fail("identity canonical payload is required");
  }
  auto sig = base::Base64Decode(identity_signature, base::Base64::kStdRaw);
  if (!sig) return base::Fail(base::Errorf("decode identity signature: {}", sig.error()));
  // Hashes the canonical text followed by the decoded signature bytes, not their base64 text. The
  // 32-byte digest encodes to 43 characters, so the result is 50 characters long with its prefix.
  std::string digest = Sha256(std::string(identity_canonical) + *sig);
  return "sha256:" + base::Base64Encode(digest, base::Base64::kStdRaw);
}

base::Result<std::string> AtomicAddressClaimNamespaceCanonical(
    std::string_view proof_hash, const AtomicAddressClaimFields& fields) {
  // Use the same fields as for the identity payload, because the two share eight members.
  // identity_custody is not repeated here; it is covered through the proof hash.
  AtomicAddressClaimFields f = TRY(normalizeAtomicAddressClaimFields(fields));
  std::string hash = base::Trimmed(proof_hash);
  if (hash.empty()) return base::Fail("identity proof hash is required");
  json payload = sharedPayload(f);
  payload["identity_proof_hash"] = hash;
  payload["namespace_custody"] = f.namespace_custody;
  return CanonicalJSONValue(payload);
}

base::Result<AtomicAddressClaimDIDLogProof> buildAtomicClaimDIDLogProof(
    std::string_view identity_key, std::string_view did_vrel, std::string_view did_key,
    std::string_view timestamp) {
  // The entry introduces did_key and is authorised by that same key, so identity_key must be its
  // private half; both callers check this first. The timestamp is the claim's own.
  DidKeyEvidence entry{.seq = 1,
                       .operation = std::string(kDidLogOperationRegister),
                       .new_did_key = std::string(did_key),
                       .state_hash = stableIdentityStateHash(did_vrel, did_key),
                       .authorized_by = std::string(did_key),
                       .timestamp = std::string(timestamp)};
  // This signature covers the log payload, not the claim payload, so identity_signature cannot
  // stand in for it.
  std::string signature = TRY(signText(identity_key, CanonicalDidLogPayload(did_vrel, entry)));
  return AtomicAddressClaimDIDLogProof{
      .did_vrel = std::string(did_vrel),
      .seq = 1,
      .operation = entry.operation,
      .new_did_key = entry.new_did_key,
      .state_hash = entry.state_hash,
      .authorized_by = entry.authorized_by,
      .timestamp = entry.timestamp,
      .signature = signature,
  };
}

// Blank dids are derived from the key, blank custodies become self, and a blank timestamp is taken
// from the clock. Domain, address name and registry URL have no default and fail in the field
// rules when blank.
base::Result<AtomicAddressClaimIdentityProof> BuildAtomicAddressClaimIdentityProof(
    std::string_view identity_key, AtomicAddressClaimFields fields, const base::NowFunc& now) {
  if (identity_key.empty()) return base::Fail("identity signing key is required");
  std::string pub = Ed25519PublicKeyOf(identity_key);
  if (base::IsBlank(fields.operation)) {
    fields.operation = std::string(kClaimIdentityAddressOperation);
  }
  if (base::IsBlank(fields.timestamp)) fields.timestamp = registryTimestamp(now());
  if (base::IsBlank(fields.identity_custody)) fields.identity_custody = std::string(kCustodySelf);
  if (base::IsBlank(fields.namespace_custody)) fields.namespace_custody = std::string(kCustodySelf);
  if (base::IsBlank(fields.current_did_key)) fields.current_did_key = ComputeDIDKey(pub);
  if (base::IsBlank(fields.did_vrel)) fields.did_vrel = ComputeStableID(pub);
  // Compared after the defaults are filled in, so a derived did passes and one given by the caller
  // must match. Trimming is needed because normalisation has not run yet.
  if (ComputeDIDKey(pub) != base::Trimmed(fields.current_did_key)) {
    return base::Fail("identity signing key does not match current_did_key");
  }
  if (ComputeStableID(pub) != base::Trimmed(fields.did_vrel)) {
    return base::Fail("identity signing key does not match did_vrel");
  }
  // From here on only f is used: fields has been moved from, and the returned members must be the
  // values that were signed.
  AtomicAddressClaimFields f = TRY(normalizeAtomicAddressClaimFields(std::move(fields)));
  std::string canonical = TRY(AtomicAddressClaimIdentityCanonical(f));
  std::string signature = TRY(signText(identity_key, canonical));
  AtomicAddressClaimDIDLogProof log_proof =
      TRY(buildAtomicClaimDIDLogProof(identity_key, f.did_vrel, f.current_did_key, f.timestamp));
  return AtomicAddressClaimIdentityProof{
      .operation = f.operation,
      .domain = f.domain,
      .address_name = f.address_name,
      .did_vrel = f.did_vrel,
      .current_did_key = f.current_did_key,
      .registry_url = f.registry_url,
      .timestamp = f.timestamp,
      .dry_run = f.dry_run,
      .identity_custody = f.identity_custody,
      .namespace_custody = f.namespace_custody,
      .identity_signature = signature,
      .did_log_proof = log_proof,
  };
}

bool isAtomicAddressClaimConflictCode(std::string_view code) {
  for (std::string_view c : kConflictCodes) {
    if (c == code) return true;
  }
  return false;
}

// Expects {"detail":{"code":...,"message":...}} in the refusal. A 409 with code
// "address_taken_different_owner" becomes a conflict error holding 409, that code and the message;
// a detail that is plain text or a list leaves the error as it came.
base::Error atomicAddressClaimConflictFromError(const base::Error& err) {
  const RegistryError* re = err.As<RegistryError>();
  if (re == nullptr) return err;
  auto doc = wire::Parse(re->detail);
  if (!doc || !doc->is_object()) return err;
  const json& parsed = *doc;
  auto detail = parsed.find("detail");
  if (detail == parsed.end() || !detail->is_object()) return err;
  auto code_it = detail->find("code");
  if (code_it == detail->end() || !code_it->is_string()) return err;
  std::string code = base::Trimmed(code_it->get<std::string>());
  if (!isAtomicAddressClaimConflictCode(code)) return err;
  std::string message;
  // The message is optional: if it is absent or not a string, the conflict is still reported, with
  // empty text.
  if (auto m = detail->find("message"); m != detail->end() && m->is_string()) {
    message = base::Trimmed(m->get<std::string>());
  }
  return base::Error::From(AtomicAddressClaimConflictError{re->status_code, code, message});
}

// --- the claim -----------------------------------------------------------------------------

base::Result<AtomicAddressClaimResult> RegistryClient::ClaimIdentityAddressAt(
    const base::Context& ctx, std::string_view registry_url, const AtomicAddressClaimParams& p) {
  // The resulting origin is both the signed registry_url and the address posted to, so the
  // signatures name the registry that receives them.
  std::string url = base::Trimmed(registry_url);
  if (url.empty()) url = defaultRegistryURL();
  auto origin = canonicalRegistryServerOrigin(url);
  if (!origin) return base::Fail(base::Errorf("registry_url: {}", origin.error()));

  std::string domain = canonicalizeDomain(p.domain);
  std::string name = base::ToLowerASCII(base::TrimSpace(p.address_name));
  std::string did_vrel = base::Trimmed(p.did_vrel);
  std::string did_key = base::Trimmed(p.current_did_key);
  if (domain.empty()) return base::Fail("domain is required");
  if (name.empty()) return base::Fail("address name is required");
  if (!did_vrel.starts_with("did:vrel:")) return base::Fail("did_vrel must start with did:vrel:");
  if (!did_key.starts_with("did:key:")) {
    return base::Fail("current_did_key must start with did:key:");
  }
  if (p.identity_signing_key.empty()) return base::Fail("identity signing key is required");
  if (p.namespace_controller_signing_key.empty()) {
    return base::Fail("namespace controller signing key is required");
  }
  // Both dids must come from this key's public half. A mismatch is refused here, before anything
  // is signed or sent.
  std::string pub = Ed25519PublicKeyOf(p.identity_signing_key);
  if (ComputeDIDKey(pub) != did_key) {
    return base::Fail("identity signing key does not match current_did_key");
  }
  if (ComputeStableID(pub) != did_vrel) {
    return base::Fail("identity signing key does not match did_vrel");
  }

  // Blank means self, which can decide the outcome: identity "hosted_custodial" with a blank
  // namespace custody becomes hosted with self, and the field rules refuse that pair.
  std::string identity_custody = base::Trimmed(p.identity_custody);
  if (identity_custody.empty()) identity_custody = std::string(kCustodySelf);
  std::string namespace_custody = base::Trimmed(p.namespace_custody);
  if (namespace_custody.empty()) namespace_custody = std::string(kCustodySelf);
  // The clock is read once for both payloads, the log entry and the body. A second reading could
  // fall in the next second, and the signatures would no longer match the posted timestamp.
  std::string timestamp = registryTimestamp(now());

  AtomicAddressClaimFields fields{
      .operation = std::string(kClaimIdentityAddressOperation),
      .domain = domain,
      .address_name = name,
      .did_vrel = did_vrel,
      .current_did_key = did_key,
      .registry_url = *origin,
      .timestamp = timestamp,
      .dry_run = p.dry_run,
      .identity_custody = identity_custody,
      .namespace_custody = namespace_custody,
  };
  // The body carries the same normalised custody words the payloads sign, so that a custody
  // written "Hosted-Custodial" is not signed one way and sent another.
  AtomicAddressClaimFields normalized = TRY(normalizeAtomicAddressClaimFields(fields));
  // The next four steps must keep this order: the hash needs the identity signature, and the
  // namespace payload needs the hash.
  std::string identity_canonical = TRY(AtomicAddressClaimIdentityCanonical(normalized));
  std::string identity_signature = TRY(signText(p.identity_signing_key, identity_canonical));
  std::string proof_hash =
      TRY(AtomicAddressClaimIdentityProofHash(identity_canonical, identity_signature));
  std::string namespace_canonical =
      TRY(AtomicAddressClaimNamespaceCanonical(proof_hash, normalized));
  std::string namespace_signature =
      TRY(signText(p.namespace_controller_signing_key, namespace_canonical));
  // Signed with the identity key; the namespace controller has no part in the log entry.
  AtomicAddressClaimDIDLogProof log_proof =
      TRY(buildAtomicClaimDIDLogProof(p.identity_signing_key, did_vrel, did_key, timestamp));

  // The domain is left out because the request path carries it. The proof hash is not sent either,
  // as it can be worked out again from the signed fields and identity_signature.
  ordered_json body{
      {"operation", kClaimIdentityAddressOperation},
      {"address_name", name},
      {"did_vrel", did_vrel},
      {"current_did_key", did_key},
      {"registry_url", *origin},
      {"timestamp", timestamp},
      {"dry_run", p.dry_run},
      {"identity_custody", normalized.identity_custody},
      {"namespace_custody", normalized.namespace_custody},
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
  // Callers can tell a known refusal, such as a stale timestamp, from other failures by the error
  // type; a transport error passes through unchanged.
  if (!posted) return base::Fail(atomicAddressClaimConflictFromError(posted.error()));
  auto result = decodeJSONAs<AtomicAddressClaimResult>(out);
  if (!result) return base::Fail(atomicAddressClaimConflictFromError(result.error()));
  return result;
}

}  // namespace vrelid
