// Pieces of the identity category that the registry category uses too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "diagnostics/report.h"
#include "diagnostics/state.h"
#include "vrelid/identity/encryption_key.h"

namespace diagnostics {

// {did, stable id} or {did, did:key}; none when both are blank.
std::optional<DoctorTarget> IdentityTarget(const DoctorIdentityState& st);

struct IdentityCallerAuthority {
  std::string status;  // "present" or "not_detected"
  std::vector<std::string> evidence;
};
// "present" when the loaded signing key's did:key is the identity's did.
IdentityCallerAuthority IdentityCallerAuthorityEvidence(const DoctorIdentityState& st);

// The identity-signed encryption-key assertion kept in a file (JSON that may carry comments).
base::Result<vrelid::EncryptionKeyAssertion> LoadDoctorEncryptionAssertion(const std::string& path);

}  // namespace diagnostics
