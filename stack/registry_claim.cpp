// The atomic address claim: an identity and its address registered in one step, proven by
// the identity's signature and the namespace controller's.
#include "vrelid/registry/registry_claim.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "stack/registry_fields.h"
#include "stack/registry_state.h"
#include "stack/signed_layouts.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/url.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/registry_request.h"
#include "vrelid/registry/registry_types.h"

namespace stack {

using namespace registry_internal;

// The claim's fields, in their normalised form.
struct ClaimFields {
  // claimFields fills this struct by position and nearly every member is a std::string, so
  // reordering or inserting a member here without changing that initialiser still compiles and
  // puts values under the wrong names.
  std::string domain, address_name, did_vrel, current_did_key, registry_url, timestamp,
      identity_custody, namespace_custody, operation;
  bool dry_run = false;
};

// Returns false once a refusal has been written to c.res, so the caller only has to return. *f is
// assigned before the registry_url and timestamp checks, so its content counts only when the
// result is true.
bool RegistryHandlers::claimFields(const std::string& domain, ClaimFields* f) {
  // NormalizeClaim reads an absent or non-boolean dry_run as false. Without this check a client
  // sending the text "true" would have its trial run carried out as a real claim.
  if (!body.contains("dry_run") || !body["dry_run"].is_boolean()) {
    RefuseCode(c.res, 400, "payload_canonicalization_mismatch", "dry_run must be a boolean");
    return false;
  }
  json sent = body;
  // The domain of the route replaces any domain in the body, so the signatures are checked against
  // the namespace the request was sent to.
  sent["domain"] = domain;
  auto normalized = fields::NormalizeClaim(sent);
  if (!normalized) {
    std::string msg = normalized.error().Message();
    // The custody refusal is recognised only by the first words of NormalizeClaim's message.
    // Rewording that message would turn this code into payload_canonicalization_mismatch.
    if (msg.starts_with("hosted-custodial")) {
      RefuseCode(c.res, 400, "custody_combination_unsupported", msg);
    } else {
      RefuseCode(c.res, 400, "payload_canonicalization_mismatch", msg);
    }
    return false;
  }
  const json& normal = *normalized;
  auto field = [&](const char* key) { return vrelid::wire::TextOr(normal, key); };
  // What is signed is the posted text, so it must already be in its normalised form.
  for (const char* key : {"address_name", "identity_custody", "namespace_custody", "operation",
                          "did_vrel", "current_did_key"}) {
    // An address_name of "Alice" normalises to "alice" and is refused here, as is
    // "hosted-custodial", which normalises to "hosted_custodial". The domain, registry_url and
    // timestamp are not compared, and the payloads carry their normalised values.
    if (field(key) != vrelid::wire::TextOr(body, key)) {
      RefuseCode(c.res, 400, "payload_canonicalization_mismatch",
                 "claim fields are not in canonical form");
      return false;
    }
  }
  *f = ClaimFields{field("domain"),           field("address_name"),
                   field("did_vrel"),         field("current_did_key"),
                   field("registry_url"),     field("timestamp"),
                   field("identity_custody"), field("namespace_custody"),
                   field("operation"),        normal["dry_run"].get<bool>()};
  auto own = fields::RegistryOrigin("http://" + c.req.get_header_value("Host"));
  if (!own || f->registry_url != *own) {
    RefuseCode(c.res, 400, "payload_canonicalization_mismatch",
               fmt::format("registry_url {} is not this registry", base::Quote(f->registry_url)));
    return false;
  }
  if (auto bad = checkFresh(f->timestamp)) {
    RefuseCode(c.res, 400, "timestamp_stale", *bad);
    return false;
  }
  return true;
}

// The identity signature is checked before the namespace one because the namespace payload
// contains a hash over the identity payload and its signature. Writes the refusal itself when it
// returns false.
bool RegistryHandlers::checkClaimSignatures(const ClaimFields& f, const Registry::Namespace& n) {
  auto pub = vrelid::ExtractPublicKey(f.current_did_key);
  if (!pub) {
    RefuseCode(c.res, 400, "identity_signature_invalid", "current_did_key is not a valid did:key");
    return false;
  }
  // Ties the identifier to the key that signs. Otherwise a caller could sign with its own key
  // while naming someone else's did_vrel.
  if (layouts::StableIDOf(*pub) != f.did_vrel) {
    RefuseCode(c.res, 400, "identity_signature_invalid",
               "did_vrel is not derived from current_did_key");
    return false;
  }
  std::string identity_signature = vrelid::wire::TextOr(body, "identity_signature");
  json signed_fields{{"address_name", f.address_name},
                     {"current_did_key", f.current_did_key},
                     {"did_vrel", f.did_vrel},
                     {"domain", f.domain},
                     {"dry_run", f.dry_run},
                     {"identity_custody", f.identity_custody},
                     {"namespace_custody", f.namespace_custody},
                     {"operation", f.operation},
                     {"registry_url", f.registry_url},
                     {"timestamp", f.timestamp}};
  json identity_values = signed_fields;
  // Each party signs its own custody field and not the other's, so this one is removed here and
  // identity_custody is removed from the namespace values below.
  identity_values.erase("namespace_custody");
  auto identity_canonical = layouts::Write(layouts::kClaimIdentity, identity_values);
  if (!identity_canonical ||
      !VerifySignature(f.current_did_key, *identity_canonical, identity_signature)) {
    RefuseCode(c.res, 400, "identity_signature_invalid", "identity signature does not verify");
    return false;
  }
  // The namespace payload binds the identity proof: SHA-256 of the identity payload followed
  // by the raw signature.
  auto raw_signature =
      base::Base64Decode(base::TrimSpace(identity_signature), base::Base64::kStdRaw);
  json namespace_values = signed_fields;
  namespace_values.erase("identity_custody");
  namespace_values["identity_proof_hash"] =
      "sha256:" +
      base::Base64Encode(vrelid::Sha256(*identity_canonical + raw_signature.value_or("")),
                         base::Base64::kStdRaw);
  auto namespace_canonical = layouts::Write(layouts::kClaimNamespace, namespace_values);
  // The key comes from the registered namespace, not from the request. The answer is 403 because
  // the identity has already proven itself and only the authority over the domain is lacking.
  if (!namespace_canonical || !VerifySignature(n.controller_did, *namespace_canonical,
                                               vrelid::wire::TextOr(body, "namespace_signature"))) {
    RefuseCode(c.res, 403, "namespace_authority_invalid",
               "namespace signature is not by the namespace controller");
    return false;
  }
  return true;
}

// Checks the posted proof as the opening entry of the identity's key log and returns the entry to
// store, or nullopt after writing the refusal.
std::optional<vrelid::DidKeyEvidence> RegistryHandlers::claimLogEntry(const ClaimFields& f) {
  if (!HasNonNull(body, "did_log_proof")) {
    RefuseCode(c.res, 400, "did_log_proof_required", "did_log_proof is required");
    return std::nullopt;
  }
  const json& p = body["did_log_proof"];
  // The type tests come before get, which throws on a value of the wrong type. A first entry has
  // seq 1, no previous key or hash, and is authorised by the key it introduces. Its timestamp must
  // equal the claim's, so the freshness check made there covers the proof too.
  if (!p.is_object() || !p.contains("seq") || !p["seq"].is_number_integer() ||
      p["seq"].get<int64_t>() != 1 || vrelid::wire::TextOr(p, "operation") != "register_did" ||
      HasNonNull(p, "previous_did_key") || HasNonNull(p, "prev_entry_hash") ||
      vrelid::wire::TextOr(p, "did_vrel") != f.did_vrel ||
      vrelid::wire::TextOr(p, "new_did_key") != f.current_did_key ||
      vrelid::wire::TextOr(p, "authorized_by") != f.current_did_key ||
      vrelid::wire::TextOr(p, "timestamp") != f.timestamp ||
      vrelid::wire::TextOr(p, "state_hash") !=
          layouts::DidStateHash(f.did_vrel, f.current_did_key)) {
    RefuseCode(c.res, 400, "did_log_proof_invalid",
               "did_log_proof is not the first entry of this identity");
    return std::nullopt;
  }
  // The entry is rebuilt from the checked claim fields, and the signature must verify over the
  // payload made from it. What gets stored is therefore exactly what was signed.
  vrelid::DidKeyEvidence entry{.seq = 1,
                               .operation = "register_did",
                               .new_did_key = f.current_did_key,
                               .state_hash = vrelid::wire::TextOr(p, "state_hash"),
                               .authorized_by = f.current_did_key,
                               .signature = base::Trimmed(vrelid::wire::TextOr(p, "signature")),
                               .timestamp = f.timestamp};
  std::string payload = DidLogPayload(f.did_vrel, entry);
  if (!VerifySignature(f.current_did_key, payload, entry.signature)) {
    RefuseCode(c.res, 400, "did_log_proof_invalid", "did_log_proof signature does not verify");
    return std::nullopt;
  }
  entry.entry_hash = Sha256Hex(payload);
  return entry;
}

// Every ownership, holdings and signature check comes before the first write to identities_ or
// addresses_, so a refused claim adds neither an identity nor an address.
void RegistryHandlers::claim() {
  const std::string domain = fields::Domain(c.params[0]);
  Registry::Namespace* n = ns(domain);
  if (n == nullptr) {
    return RefuseCode(c.res, 404, "namespace_not_registered",
                      fmt::format("namespace {} is not registered at this registry", domain));
  }
  ClaimFields f;
  if (!claimFields(domain, &f) || !checkClaimSignatures(f, *n)) return;
  std::optional<vrelid::DidKeyEvidence> entry = claimLogEntry(f);
  if (!entry) return;

  std::string did_status = "created";
  // Repeating a claim is not an error: an identity already held under the same key is reported as
  // "existing" and left as it is. Only a different key is a conflict.
  if (Registry::Identity* existing = identity(f.did_vrel)) {
    if (existing->current_did_key != f.current_did_key) {
      return RefuseCode(c.res, 409, "did_taken_different_key",
                        fmt::format("{} is registered with another did:key", f.did_vrel));
    }
    did_status = "existing";
  }
  std::pair<std::string, std::string> key{domain, f.address_name};
  r.touchAddress(key.first, key.second);
  std::string address_status = "created";
  if (auto it = r.addresses_.find(key); it != r.addresses_.end()) {
    if (it->second.did_vrel != f.did_vrel) {
      return RefuseCode(
          c.res, 409, "address_taken_different_owner",
          fmt::format("{}/{} is claimed by another identity", domain, f.address_name));
    }
    address_status = "existing";
  }

  // What the claim would add is charged as registering it alone would be; a dry run tells the
  // same refusal.
  if (did_status == "created" && !identityWithinHoldings()) return;
  // Only a new address is charged, so a repeated claim passes even when the domain has no room
  // left. The helper writes its own refusal.
  if (address_status == "created" && !addressWithinHoldings(domain)) return;

  vrelid::AtomicAddressClaimResult result{
      .status = f.dry_run ? "dry_run_ok" : "claimed",
      .dry_run = f.dry_run,
      .domain = domain,
      .name = f.address_name,
      .did_vrel = f.did_vrel,
      .current_did_key = f.current_did_key,
      .identity_custody = f.identity_custody,
      .namespace_custody = f.namespace_custody,
      .did_status = did_status,
      .address_status = address_status,
      .address = std::nullopt,
  };
  // Returns before anything is stored, after the same checks a real claim passes. "created"
  // becomes "would_create", while "existing" stays, and the address member remains empty.
  if (f.dry_run) {
    if (did_status == "created") result.did_status = "would_create";
    if (address_status == "created") result.address_status = "would_create";
    return Reply(c.res, 200, json(vrelid::ToJSON(result)));
  }
  if (did_status == "created") {
    // The identity starts with the verified entry as its whole key log. It is filled in before
    // heldIdentity is given it.
    Registry::Identity& id = r.identities_[f.did_vrel];
    id = Registry::Identity{f.did_vrel, f.current_did_key, r.now_(),
                            r.now_(),   {*entry},          std::nullopt};
    heldIdentity(id);
  }
  if (address_status == "created") {
    r.addresses_[key] = Registry::Address{NewID("addr"),     domain,   f.address_name, f.did_vrel,
                                          f.current_did_key, nowText()};
    heldAddress(domain, true);
  }
  vrelid::RegistryAddress address;
  // The key is present by now, either found above or just added, so operator[] inserts nothing.
  // The answer is read back from the stored record, which for an existing address is the older
  // one.
  if (auto read = vrelid::FromJSON(addressJSON(r.addresses_[key]), &address); !read) {
    return Refuse(c.res, 500, read.error().Message());
  }
  result.address = std::move(address);
  // The status is 201 even when both parts already existed; did_status and address_status tell the
  // client what was really created.
  return Reply(c.res, 201, json(vrelid::ToJSON(result)));
}

}  // namespace stack
