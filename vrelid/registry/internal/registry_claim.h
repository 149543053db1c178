// The claim builders' own steps: field rules, the first log entry and the conflict codes.
// Include from vrelid/registry/*.cpp only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vrelid/registry/registry_claim.h"

namespace vrelid {

// Field rules shared by the builders.
base::Result<AtomicAddressClaimFields> normalizeAtomicAddressClaimFields(
    AtomicAddressClaimFields fields);
// "self"; "hosted_custodial" (also written "hosted-custodial"); anything else gives "".
std::string normalizeAddressClaimCustody(std::string_view custody);

// The first-entry log proof for a claim made at `timestamp`.
base::Result<AtomicAddressClaimDIDLogProof> buildAtomicClaimDIDLogProof(
    std::string_view identity_key, std::string_view did_vrel, std::string_view did_key,
    std::string_view timestamp);

// The twelve refusal codes that become AtomicAddressClaimConflictError.
bool isAtomicAddressClaimConflictCode(std::string_view code);
// Maps a coded registry refusal to AtomicAddressClaimConflictError; other errors unchanged.
base::Error atomicAddressClaimConflictFromError(const base::Error& err);

}  // namespace vrelid
