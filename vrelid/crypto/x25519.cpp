#include "vrelid/crypto/x25519.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/internal/openssl_util.h"

namespace vrelid {
namespace {

using ossl::PKey;
using ossl::PKeyCtx;
using ossl::u8;

base::Result<void> checkSize(std::string_view what, std::string_view key) {
  if (key.size() != kX25519KeySize) {
    return base::Fail(
        fmt::format("x25519: {} must be {} bytes, got {}", what, kX25519KeySize, key.size()));
  }
  return {};
}

base::Result<PKey> privateKey(std::string_view private_key) {
  TRY(checkSize("private key", private_key));
  ossl::Ready();
  PKey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(private_key), private_key.size()));
  if (!key) return base::Fail(ossl::ErrorText("x25519: load private key"));
  return key;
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
  PKey key;
};

base::Result<X25519PrivateKey> X25519PrivateKey::Load(std::string_view private_key) {
  PKey key = TRY(privateKey(private_key));
  std::string pub(kX25519KeySize, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), u8(pub), &len) != 1 || len != kX25519KeySize) {
    return base::Fail(ossl::ErrorText("x25519: derive public key"));
  }
  X25519PrivateKey out;
  out.impl_ = std::make_shared<const Impl>(Impl{std::move(key)});
  out.public_key_ = std::move(pub);
  return out;
}

base::Result<std::string> X25519PrivateKey::Agree(std::string_view peer_public_key) const {
  TRY(checkSize("public key", peer_public_key));
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(peer_public_key),
                                        peer_public_key.size()));
  if (!peer) return base::Fail(ossl::ErrorText("x25519: load public key"));
  PKeyCtx ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return base::Fail(ossl::ErrorText("x25519: set up key agreement"));
  }
  std::string shared(kX25519KeySize, '\0');
  size_t len = shared.size();
  // OpenSSL refuses an all-zero result itself; the check below keeps that promise explicit.
  if (EVP_PKEY_derive(ctx.get(), u8(shared), &len) != 1 || len != kX25519KeySize) {
    ERR_clear_error();
    return base::Fail("x25519: bad input point: low order point");
  }
  if (ConstantTimeEqual(shared, std::string(kX25519KeySize, '\0'))) {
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
