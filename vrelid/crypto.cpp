/*
 * Wraps OpenSSL for SHA-256, random bytes, constant-time comparison and Ed25519 keys, signatures
 * and verification, with raw bytes held in strings. A private key is the 32-byte seed followed by
 * the 32-byte public key, so the public half can be cut off without any curve work, while signing
 * loads only the seed. Failures come back as error results with OpenSSL's reason attached, except
 * in verification, which answers false.
 */
#include "vrelid/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace vrelid {
namespace {

// The deleters let unique_ptr release OpenSSL objects on every return path, including the early
// error returns.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, MDCtxFree>;

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string opensslError(std::string_view what) {
  // Takes the oldest queued error and clears the rest, so leftovers do not appear in a later
  // message. With an empty queue the result is just the caller's text.
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (code != 0 ? std::string(": ") + buf : std::string());
}

}  // namespace

// Returns the 32 raw digest bytes, not hex.
std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(u8(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Zero bytes gives an empty string without calling OpenSSL. The length is passed as an int, so n
  // has to fit in one.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Fail(opensslError("random source failed"));
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // A length difference is answered at once; only the contents of equally long inputs are compared
  // in constant time.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Result<std::string> Ed25519PrivateKeyFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) {
    return base::Fail("ed25519: seed must be 32 bytes");
  }
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), seed.size()));
  if (!key) return base::Fail(opensslError("ed25519: load seed"));
  std::string pub(kEd25519PublicKeySize, '\0');
  // Holds the buffer size on entry and the number of bytes written on return, which is why it is
  // checked again after the call.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                  &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return base::Fail(opensslError("ed25519: derive public key"));
  }
  return std::string(seed) + pub;
}

// Slices the last 32 bytes off the seed-plus-public layout. Shorter input gives an empty string,
// not an error.
std::string Ed25519PublicKeyOf(std::string_view private_key) {
  if (private_key.size() < kEd25519PublicKeySize) return std::string();
  return std::string(private_key.substr(private_key.size() - kEd25519PublicKeySize));
}

base::Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kEd25519PrivateKeySize) {
    return base::Fail("ed25519: bad private key length");
  }
  // Passing the seed size makes OpenSSL read only the first 32 of the 64 bytes; the public half
  // plays no part in signing.
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(private_key),
                                        kEd25519SeedSize));
  MDCtx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so the digest argument must be null and the message goes through in
  // one call, without update steps.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return base::Fail(opensslError("ed25519: sign"));
  }
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, u8(message),
                     message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return base::Fail(opensslError("ed25519: sign"));
  }
  return sig;
}

// Wrong lengths, an unloadable key and a bad signature all give false, so callers cannot tell them
// apart.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(public_key),
                                       public_key.size()));
  MDCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  // Only 1 means valid. OpenSSL can return 0 or a negative value on failure, so testing for
  // non-zero would accept some errors.
  bool ok = EVP_DigestVerify(ctx.get(), u8(signature), signature.size(), u8(message),
                             message.size()) == 1;
  // A failed check can leave entries in the queue; they are cleared so that a later opensslError
  // does not report them.
  ERR_clear_error();
  return ok;
}

}  // namespace vrelid
