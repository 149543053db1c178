#include "vrelid/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <mutex>
#include <vector>

#include "vrelid/crypto/internal/openssl_util.h"

namespace vrelid {
namespace {

using ossl::MDCtx;
using ossl::PKey;
using ossl::u8;

// Signing keys kept loaded. Loading an Ed25519 key derives its public half from the seed, which
// costs as much as a signature; a process signs with a handful of keys, again and again. The
// cache holds a few keys, the most recently used first, and wipes the copy of a key it drops.
class SigningKeyCache {
 public:
  // A reference to the loaded key of a 64-byte private key (its seed half is what is loaded).
  PKey Get(std::string_view private_key) {
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (CRYPTO_memcmp(entries_[i].private_key.data(), private_key.data(),
                          kEd25519PrivateKeySize) != 0) {
          continue;
        }
        if (i > 0) std::swap(entries_[i], entries_[0]);
        return share(entries_[0].key);
      }
    }
    PKey key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(private_key), kEd25519SeedSize));
    if (!key) return key;
    std::lock_guard lock(mu_);
    if (entries_.size() == kMaxKeys) {
      OPENSSL_cleanse(entries_.back().private_key.data(), entries_.back().private_key.size());
      entries_.pop_back();
    }
    entries_.insert(entries_.begin(), Entry{std::string(private_key), share(key)});
    return key;
  }

 private:
  static constexpr size_t kMaxKeys = 8;
  struct Entry {
    std::string private_key;
    PKey key;
  };
  static PKey share(const PKey& key) {
    EVP_PKEY_up_ref(key.get());
    return PKey(key.get());
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
};

SigningKeyCache& signingKeys() {
  // Never destroyed: signing may run on threads that outlive static destruction.
  static auto* cache = new SigningKeyCache;
  return *cache;
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(u8(data), data.size(), u8(out));
  return out;
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(u8(out), static_cast<int>(n)) != 1) {
    return base::Fail(ossl::ErrorText("random source failed"));
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Result<std::string> Ed25519PrivateKeyFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) {
    return base::Fail("ed25519: seed must be 32 bytes");
  }
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), seed.size()));
  if (!key) return base::Fail(ossl::ErrorText("ed25519: load seed"));
  std::string pub(kEd25519PublicKeySize, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), u8(pub), &len) != 1 || len != kEd25519PublicKeySize) {
    return base::Fail(ossl::ErrorText("ed25519: derive public key"));
  }
  return std::string(seed) + pub;
}

std::string Ed25519PublicKeyOf(std::string_view private_key) {
  if (private_key.size() < kEd25519PublicKeySize) return std::string();
  return std::string(private_key.substr(private_key.size() - kEd25519PublicKeySize));
}

base::Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kEd25519PrivateKeySize) {
    return base::Fail("ed25519: bad private key length");
  }
  PKey key = signingKeys().Get(private_key);
  MDCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return base::Fail(ossl::ErrorText("ed25519: sign"));
  }
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), u8(sig), &len, u8(message), message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return base::Fail(ossl::ErrorText("ed25519: sign"));
  }
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  PKey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(public_key), public_key.size()));
  MDCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  bool ok = EVP_DigestVerify(ctx.get(), u8(signature), signature.size(), u8(message),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace vrelid
