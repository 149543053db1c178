// X25519 (RFC 7748): key generation, the public half of a private key, and the
// Diffie-Hellman function. Keys are raw 32-byte strings.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelid {

inline constexpr size_t kX25519KeySize = 32;

struct X25519Keypair {
  std::string private_key;  // 32 bytes
  std::string public_key;   // 32 bytes
};

// A key pair whose private key is 32 bytes from the secure random source.
base::Result<X25519Keypair> X25519GenerateKeypair();

// The key pair of a 32-byte private key (the scalar is clamped by X25519 itself).
base::Result<X25519Keypair> X25519KeypairFromPrivate(std::string_view private_key);

// The public key of a 32-byte private key.
base::Result<std::string> X25519PublicKeyOf(std::string_view private_key);

// Checks that a public key is 32 bytes long; X25519 accepts any 32 bytes as a point.
base::Result<void> X25519CheckPublicKey(std::string_view public_key);

// Checks that a public key can serve as a peer's key: 32 bytes, canonically encoded (below the
// field prime, top bit clear, as every generated key is) and not of small order, where every
// agreement with it gives the same all-zero secret.
base::Result<void> X25519CheckUsablePublicKey(std::string_view public_key);

// A loaded private key: loading computes its public half, so a caller that needs both the
// public key and an agreement loads once instead of twice.
class X25519PrivateKey {
 public:
  // Fails as X25519PublicKeyOf does.
  static base::Result<X25519PrivateKey> Load(std::string_view private_key);

  const std::string& PublicKey() const { return public_key_; }
  // X25519(this key, peer public), failing as X25519 does.
  base::Result<std::string> Agree(std::string_view peer_public_key) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  std::string public_key_;
};

// X25519(private, peer public). Fails on keys of the wrong size and when the result is all
// zero (a low-order peer key), which RFC 7748 section 6.1 tells callers to refuse.
base::Result<std::string> X25519(std::string_view private_key, std::string_view peer_public_key);

}  // namespace vrelid
