// Ed25519 signing keys and their PEM key files.
//
// A private key is 64 bytes: the 32-byte seed followed by the 32-byte public key. The private
// key file holds only the seed ("ED25519 PRIVATE KEY", mode 0600); the public key file holds the
// 32-byte public key ("ED25519 PUBLIC KEY", mode 0644).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelid {

inline constexpr std::string_view kPrivateKeyPEMType = "ED25519 PRIVATE KEY";
inline constexpr std::string_view kPublicKeyPEMType = "ED25519 PUBLIC KEY";

struct Keypair {
  std::string public_key;   // 32 bytes
  std::string private_key;  // 64 bytes
};

// A new key pair from the secure random source.
base::Result<Keypair> GenerateKeypair();

// Reads a private key file and expands its seed into the 64-byte private key. Anything after
// the first PEM block is ignored. A missing file is an error; no key is made in its place.
base::Result<std::string> LoadSigningKey(const std::string& path);

// Writes the private key file, then the public key file; stops at the first failure.
base::Result<void> SaveKeypairAt(const std::string& private_path, const std::string& public_path,
                                 std::string_view public_key, std::string_view private_key);

// Keeps a rotated-out key pair in `dir`/rotated (created 0700) as "<did:key with ':' replaced
// by '-'>.key" and ".pub", private first.
base::Result<void> ArchiveKey(const std::string& dir, std::string_view did_key,
                              std::string_view public_key, std::string_view private_key);

// The seed of a 64-byte private key, PEM-encoded and written atomically with mode 0600.
base::Result<void> writePrivateKey(const std::string& path, std::string_view private_key);

}  // namespace vrelid
