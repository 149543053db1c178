// The registry's per-identity audit log of key history: each entry binds a did:vrel to the
// did:key current after it, is chained to the entry before by that entry's hash and is signed
// by the key that authorised it. Two checks live here: a single log head against the head this
// process verified before, and a replay of a whole log.
//
// A rotation (seq > 1) is accepted only when it is authorised by the key it replaces: when the
// previous entry is known (a cached head exactly one behind, or the previous entry of a
// replay), both `previous_did_key` and `authorized_by` must equal that entry's key. Without
// this anyone able to append to a registry's log could take over an identity.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "vrelid/identity/encryption_key.h"

namespace vrelid {

// The outcome of a log-head check: one of the three words below.
using StableIdentityOutcome = std::string;
inline constexpr std::string_view kOutcomeOKVerified = "OK_VERIFIED";
inline constexpr std::string_view kOutcomeOKDegraded = "OK_DEGRADED";
inline constexpr std::string_view kOutcomeHardError = "HARD_ERROR";

inline constexpr std::string_view kDidLogOperationCreate = "create";
inline constexpr std::string_view kDidLogOperationRegister = "register_did";
inline constexpr std::string_view kDidLogOperationRotate = "rotate_key";

// One audit-log entry. The two optional members distinguish absent (null in the payload) from
// present and possibly empty (a quoted text).
struct DidKeyEvidence {
  int64_t seq = 0;
  std::string operation{};
  std::optional<std::string> previous_did_key{};
  std::string new_did_key{};
  std::optional<std::string> prev_entry_hash{};
  std::string entry_hash{};     // lower-case hex SHA-256 of the canonical payload
  std::string state_hash{};     // lower-case hex SHA-256 of the canonical state text
  std::string authorized_by{};  // the did:key whose signature authorises the entry
  std::string signature{};      // Ed25519 over the canonical payload, unpadded standard base64
  std::string timestamp{};      // RFC 3339, whole seconds

  bool operator==(const DidKeyEvidence&) const = default;
};

// The registry's answer to a key lookup.
struct DidKeyResolution {
  std::string did_vrel{};
  std::string current_did_key{};
  std::optional<DidKeyEvidence> log_head{};
  std::optional<EncryptionKeyAssertion> encryption_key{};  // the published assertion, if any
};

// A log head this process has verified; kept in memory only.
struct VerifiedLogHead {
  int64_t seq = 0;
  std::string entry_hash{};
  std::string state_hash{};
  std::string current_did_key{};
  base::SysTime fetched_at{};

  bool operator==(const VerifiedLogHead&) const = default;
};

// The result of VerifyDidKeyResolution. "HARD_ERROR" always carries an error; "OK_DEGRADED"
// never does; the head is set only with "OK_VERIFIED".
struct LogHeadCheck {
  StableIdentityOutcome outcome{};
  std::optional<VerifiedLogHead> head{};
  std::optional<base::Error> error{};
};

// Checks a resolution's log head on its own and against `cached` (the head verified before for
// the same did:vrel), when given. Neither pointer needs to be set. The cached head is never
// changed: the caller stores the returned head.
LogHeadCheck VerifyDidKeyResolution(const DidKeyResolution* resolution,
                                    const VerifiedLogHead* cached, base::SysTime now);

// Replays a whole log from its first entry, each entry checked against the head verified for
// the one before; returns the head of the last entry.
base::Result<VerifiedLogHead> VerifyDidLogEntries(std::string_view did_vrel,
                                                  std::span<const DidKeyEvidence> entries,
                                                  base::SysTime now);

// The canonical payload of an entry: the bytes that are hashed into entry_hash and signed.
std::string CanonicalDidLogPayload(std::string_view did_vrel, const DidKeyEvidence& entry);

// The lower-case hex SHA-256 of {"current_did_key":...,"did_vrel":...}.
std::string stableIdentityStateHash(std::string_view did_vrel, std::string_view did_key);

// Log timestamps are RFC 3339 with whole seconds (any zone offset).
base::Result<void> requireCanonicalLogTimestamp(std::string_view timestamp);

// The first entry of a new identity's log, self-signed by `private_key` (64 bytes).
base::Result<DidKeyEvidence> NewRegistrationEntry(std::string_view did_vrel,
                                                  std::string_view private_key, base::SysTime now);

// The rotation that follows `head` (the registry's current head), from the key of
// `old_private_key` to `new_did_key`, signed by the old key.
base::Result<DidKeyEvidence> NewRotationEntry(std::string_view did_vrel,
                                              std::string_view old_private_key,
                                              std::string_view new_did_key,
                                              const DidKeyEvidence& head, base::SysTime now);

// JSON forms as the registry sends and receives them. An absent optional member of an entry is
// written as null; null and missing members read as absent. Members of the wrong type are
// refused; unknown members are ignored.
nlohmann::json DidKeyEvidenceToJSON(const DidKeyEvidence& entry);
base::Result<DidKeyEvidence> DidKeyEvidenceFromJSON(const nlohmann::json& in);
// `log_head` is written as null when absent, `encryption_key` left out. The assertion is read
// as it stands; it is not verified here.
nlohmann::json DidKeyResolutionToJSON(const DidKeyResolution& resolution);
base::Result<DidKeyResolution> DidKeyResolutionFromJSON(const nlohmann::json& in);
// The same mappings for records that carry them.
WIRE_DECLARE(DidKeyEvidence);
WIRE_DECLARE(DidKeyResolution);

}  // namespace vrelid
