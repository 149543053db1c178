// The atomic identity-and-address claim: one request that registers a did:vrel with its first
// key and binds an address in a namespace to it. Three proofs travel with it: the identity key
// signs the identity payload, the namespace controller countersigns a payload that includes a
// hash of the identity proof, and the identity key signs the first audit-log entry.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "vrelid/encoding/wire_record.h"

namespace vrelid {

inline constexpr std::string_view kClaimIdentityAddressOperation = "claim_identity_address";
inline constexpr std::string_view kCustodySelf = "self";
inline constexpr std::string_view kCustodyHostedCustodial = "hosted_custodial";

// The claim's ten signed fields.
struct AtomicAddressClaimFields {
  std::string operation{};
  std::string domain{};
  std::string address_name{};
  std::string did_vrel{};
  std::string current_did_key{};
  std::string registry_url{};
  std::string timestamp{};
  bool dry_run = false;
  std::string identity_custody{};
  std::string namespace_custody{};
};

// The first audit-log entry (seq 1, "register_did") as the claim carries it. previous_did_key
// and prev_entry_hash are always null.
struct AtomicAddressClaimDIDLogProof {
  std::string did_vrel{};
  int64_t seq = 1;
  std::string operation{};
  std::string new_did_key{};
  std::string state_hash{};
  std::string authorized_by{};
  std::string timestamp{};
  std::string signature{};
};

// The identity half of a claim, for flows where the namespace half is signed elsewhere.
struct AtomicAddressClaimIdentityProof {
  std::string operation{};
  std::string domain{};
  std::string address_name{};
  std::string did_vrel{};
  std::string current_did_key{};
  std::string registry_url{};
  std::string timestamp{};
  bool dry_run = false;
  std::string identity_custody{};
  std::string namespace_custody{};
  std::string identity_signature{};
  AtomicAddressClaimDIDLogProof did_log_proof;
};

// The log proof's JSON carries previous_did_key and prev_entry_hash as null.
WIRE_DECLARE(AtomicAddressClaimDIDLogProof);
WIRE_DECLARE(AtomicAddressClaimIdentityProof);

// Builds the identity half of a claim without contacting a registry. Blank fields get
// defaults: the operation, the time `now` gives, "self" custody, and the did:key and did:vrel
// of the key.
base::Result<AtomicAddressClaimIdentityProof> BuildAtomicAddressClaimIdentityProof(
    std::string_view identity_key, AtomicAddressClaimFields fields,
    const base::NowFunc& now = base::SystemNow);

// The identity canonical payload: nine members, no namespace custody.
base::Result<std::string> AtomicAddressClaimIdentityCanonical(
    const AtomicAddressClaimFields& fields);
// "sha256:" + unpadded base64 of SHA-256(identity canonical text || raw signature bytes).
base::Result<std::string> AtomicAddressClaimIdentityProofHash(std::string_view identity_canonical,
                                                              std::string_view identity_signature);
// The namespace canonical payload: ten members, the proof hash instead of identity custody.
base::Result<std::string> AtomicAddressClaimNamespaceCanonical(
    std::string_view proof_hash, const AtomicAddressClaimFields& fields);

}  // namespace vrelid
