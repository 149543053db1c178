// The two identifiers derived from Ed25519 public keys: the did:key (changes with the key) and
// the did:vrel stable id (computed once, from an identity's first key).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelid {

inline constexpr std::string_view kDIDKeyPrefix = "did:key:z";
inline constexpr std::string_view kDIDVrelPrefix = "did:vrel:";

// "did:key:z" + base58btc(0xED 0x01 || the first 32 bytes of the key, zero-filled).
std::string ComputeDIDKey(std::string_view public_key);

// The 32-byte public key of a did:key. The input is not trimmed.
base::Result<std::string> ExtractPublicKey(std::string_view did_key);

// "did:vrel:" + base58btc(first 20 bytes of SHA-256(public key)).
std::string ComputeStableID(std::string_view public_key);

}  // namespace vrelid
