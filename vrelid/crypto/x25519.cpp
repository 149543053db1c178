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

base::Result<std::string> X25519(std::string_view private_key, std::string_view peer_public_key) {
  X25519PrivateKey key = TRY(X25519PrivateKey::Load(private_key));
  return key.Agree(peer_public_key);
}

}  // namespace vrelid
