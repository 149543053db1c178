/*
 * Converts Ed25519 public keys to did:key strings and back, and derives the stable id from a key's
 * hash. Encoding accepts any bytes, while decoding checks prefix, base58, length, codec and key in
 * that order, so a string ComputeDIDKey produced can still be refused by ExtractPublicKey.
 */
#include "vrelid/crypto/did_key.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/encoding/base58.h"

namespace vrelid {

std::string ComputeDIDKey(std::string_view public_key) {
  // Two codec bytes plus 32 key bytes. A 30-byte key leaves the last two bytes zero; a longer key
  // is cut below.
  std::string buf(34, '\0');
  buf[0] = static_cast<char>(0xED);
  buf[1] = 0x01;
  public_key = public_key.substr(0, 32);
  std::copy(public_key.begin(), public_key.end(), buf.begin() + 2);
  return std::string(kDIDKeyPrefix) + Base58Encode(buf);
}

base::Result<std::string> ExtractPublicKey(std::string_view did_key) {
  if (did_key.size() <= 8 || !did_key.starts_with(kDIDKeyPrefix)) {
    return base::Fail(
        fmt::format("invalid did:key: missing prefix {}", base::Quote(kDIDKeyPrefix)));
  }
  auto decoded = Base58Decode(did_key.substr(kDIDKeyPrefix.size()));
  if (!decoded)
    return base::Fail(base::Errorf("invalid did:key: base58 decode: {}", decoded.error()));
  if (decoded->size() != 34) {
    return base::Fail(
        fmt::format("invalid did:key: expected {} bytes, got {}", 34, decoded->size()));
  }
  // Unsigned, because where char is signed 0xED would compare as a negative number.
  auto b0 = static_cast<unsigned char>((*decoded)[0]);
  auto b1 = static_cast<unsigned char>((*decoded)[1]);
  if (b0 != 0xED || b1 != 0x01) {
    return base::Fail(fmt::format(
        "invalid did:key: expected Ed25519 multicodec 0xed01, got 0x{:02x}{:02x}", b0, b1));
  }
  std::string key = decoded->substr(2);
  // A key no signature check would accept is refused here already, so that nothing is pinned,
  // stored or shown as an identity it can never prove.
  if (auto ok = CheckEd25519PublicKey(key); !ok) {
    return base::Fail(base::Errorf("invalid did:key: {}", ok.error()));
  }
  return key;
}

std::string ComputeStableID(std::string_view public_key) {
  // Hashes the key exactly as given, without the filling or cutting of ComputeDIDKey.
  return std::string(kDIDVrelPrefix) + Base58Encode(Sha256(public_key).substr(0, 20));
}

}  // namespace vrelid
