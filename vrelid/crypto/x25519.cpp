#include "vrelid/crypto/x25519.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/internal/sodium_util.h"

namespace vrelid {
namespace {

base::Result<void> checkSize(std::string_view what, std::string_view key) {
  if (key.size() != kX25519KeySize) {
    return base::Fail(
        fmt::format("x25519: {} must be {} bytes, got {}", what, kX25519KeySize, key.size()));
  }
  return {};
}

}  // namespace

base::Result<X25519Keypair> X25519GenerateKeypair() {
  std::string priv = TRY(RandomBytes(kX25519KeySize));
  return X25519KeypairFromPrivate(priv);
}

base::Result<X25519Keypair> X25519KeypairFromPrivate(std::string_view private_key) {
  std::string pub = TRY(X25519PublicKeyOf(private_key));
  return X25519Keypair{std::string(private_key), std::move(pub)};
}

struct X25519PrivateKey::Impl {
  std::array<unsigned char, kX25519KeySize> key;
  ~Impl() { sodium_memzero(key.data(), key.size()); }
};

base::Result<X25519PrivateKey> X25519PrivateKey::Load(std::string_view private_key) {
  TRY(checkSize("private key", private_key));
  if (!sodium::Ready()) return base::Fail("x25519: the crypto library failed to start");
  auto impl = std::make_shared<Impl>();
  std::copy(private_key.begin(), private_key.end(), impl->key.begin());
  std::string pub(kX25519KeySize, '\0');
  if (crypto_scalarmult_curve25519_base(sodium::Bytes(pub), impl->key.data()) != 0) {
    return base::Fail("x25519: derive public key");
  }
  X25519PrivateKey out;
  out.impl_ = std::move(impl);
  out.public_key_ = std::move(pub);
  return out;
}

base::Result<std::string> X25519PrivateKey::Agree(std::string_view peer_public_key) const {
  TRY(checkSize("public key", peer_public_key));
  std::string shared(kX25519KeySize, '\0');
  // libsodium refuses a low-order peer key and an all-zero result itself; the check below keeps
  // that promise explicit.
  if (crypto_scalarmult_curve25519(sodium::Bytes(shared), impl_->key.data(),
                                   sodium::Bytes(peer_public_key)) != 0 ||
      ConstantTimeEqual(shared, std::string(kX25519KeySize, '\0'))) {
    return base::Fail("x25519: bad input point: low order point");
  }
  return shared;
}

base::Result<std::string> X25519PublicKeyOf(std::string_view private_key) {
  X25519PrivateKey key = TRY(X25519PrivateKey::Load(private_key));
  return key.PublicKey();
}

base::Result<void> X25519CheckPublicKey(std::string_view public_key) {
  return checkSize("public key", public_key);
}

base::Result<void> X25519CheckUsablePublicKey(std::string_view public_key) {
  TRY(checkSize("public key", public_key));
  auto byte = [&](size_t i) { return static_cast<unsigned char>(public_key[i]); };
  if ((byte(31) & 0x80) != 0) {
    return base::Fail("x25519: public key is not canonically encoded: its top bit is set");
  }
  // The prime 2^255 - 19 in little-endian bytes is ed ff ... ff 7f: with the top bit clear, a
  // value at or above it has 0x7f last, 0xff in every byte between, and at least 0xed first.
  bool at_or_above_prime = byte(31) == 0x7f && byte(0) >= 0xed;
  for (size_t i = 1; i < 31 && at_or_above_prime; ++i) at_or_above_prime = byte(i) == 0xff;
  if (at_or_above_prime) {
    return base::Fail(
        "x25519: public key is not canonically encoded: it is not below the field prime");
  }
  // Every clamped scalar is a multiple of the cofactor, so a point of small order (on the curve
  // or its twist) gives the all-zero result with any of them.
  if (!sodium::Ready()) return base::Fail("x25519: the crypto library failed to start");
  std::array<unsigned char, kX25519KeySize> scalar;
  scalar.fill(0x5a);
  std::string shared(kX25519KeySize, '\0');
  if (crypto_scalarmult_curve25519(sodium::Bytes(shared), scalar.data(),
                                   sodium::Bytes(public_key)) != 0 ||
      shared == std::string(kX25519KeySize, '\0')) {
    return base::Fail("x25519: public key is a low order point: every agreement with it is zero");
  }
  return {};
}

base::Result<std::string> X25519(std::string_view private_key, std::string_view peer_public_key) {
  X25519PrivateKey key = TRY(X25519PrivateKey::Load(private_key));
  return key.Agree(peer_public_key);
}

}  // namespace vrelid
