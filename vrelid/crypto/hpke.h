// HPKE base mode (RFC 9180, mode 0, no PSK) with DHKEM(X25519, HKDF-SHA256) and HKDF-SHA256,
// built on OpenSSL's X25519, HKDF and AES-GCM. The AEAD is a parameter of the key schedule so
// that the published AES-128-GCM test vectors can check it; the system itself only seals with
// AES-256-GCM (hpkeBaseSealX25519AES256GCM / hpkeBaseOpenX25519AES256GCM).
//
// Every context seals one message with sequence number 0, so the AEAD nonce is the base nonce.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelid {

// n bytes from a random source. An empty function means the secure random source.
using RandomSource = std::function<base::Result<std::string>(size_t n)>;

struct HpkeAEAD {
  uint16_t id;
  size_t key_size;  // Nk
};
inline constexpr HpkeAEAD kHpkeAES128GCM{0x0001, 16};
inline constexpr HpkeAEAD kHpkeAES256GCM{0x0002, 32};

inline constexpr uint16_t kHpkeKEMX25519HKDFSHA256 = 0x0020;
inline constexpr uint16_t kHpkeKDFHKDFSHA256 = 0x0001;
inline constexpr size_t kHpkeNonceSize = 12;            // Nn
inline constexpr size_t kHpkeSharedSecretSize = 32;     // Nsecret
inline constexpr size_t kHpkeEncapsulatedKeySize = 32;  // Nenc

struct HpkeSealed {
  std::string encapsulated_key;
  std::string ciphertext;  // with the 16-byte tag
};

// The suite used for key wraps. Seal errors: "parse recipient x25519 public key: ...",
// "generate hpke ephemeral key: ...", "hpke dh: ..."; open errors: "recipient private key is
// required", "parse encapsulated key: ...", "hpke dh: ..." and the AEAD's own error.
base::Result<HpkeSealed> hpkeBaseSealX25519AES256GCM(std::string_view recipient_public_key,
                                                     std::string_view info, std::string_view aad,
                                                     std::string_view plaintext,
                                                     const RandomSource& random = {});
base::Result<std::string> hpkeBaseOpenX25519AES256GCM(std::string_view recipient_private_key,
                                                      std::string_view encapsulated_key,
                                                      std::string_view info, std::string_view aad,
                                                      std::string_view ciphertext);

}  // namespace vrelid
