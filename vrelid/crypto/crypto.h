// Thin wrappers over OpenSSL for the primitives every identity operation needs. Byte strings
// are std::string holding raw bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelid {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed followed by the public key
inline constexpr size_t kEd25519SignatureSize = 64;

std::string Sha256(std::string_view data);

// Bytes from the secure random source.
base::Result<std::string> RandomBytes(size_t n);

bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The 64-byte private key (seed || public key) of a 32-byte seed.
base::Result<std::string> Ed25519PrivateKeyFromSeed(std::string_view seed);
// The public half of a 64-byte private key: its last 32 bytes.
std::string Ed25519PublicKeyOf(std::string_view private_key);
// Plain Ed25519 (RFC 8032, no context, no pre-hash). The private key must be 64 bytes.
base::Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);
// Refuses a public key that RFC 8032 does not allow to encode (y not below the field prime, or
// x = 0 with its sign bit set) and the eight keys of small order, for which one fixed signature
// verifies over every message. A key that passes may still fail to decode to a curve point; the
// verification itself refuses those.
base::Result<void> CheckEd25519PublicKey(std::string_view public_key);
// False for any key or signature of the wrong size, and for a key CheckEd25519PublicKey refuses.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// The key operations above set OpenSSL up without its system configuration file (see
// crypto.cpp). A TLS client that shares this process's OpenSSL calls this before its first
// connection: it reads the configuration, once, when the key operations skipped it.
void LoadSkippedOpenSSLConfig();

}  // namespace vrelid
