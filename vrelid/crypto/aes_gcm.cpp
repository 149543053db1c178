/*
 * Seals and opens messages with AES-GCM through OpenSSL's EVP interface. The entry points that
 * return a new string and those that work within the caller's buffer share the same two helpers.
 * Each helper checks the sizes, builds a fresh context from key and nonce, feeds in the associated
 * data and then the text, and lastly writes or verifies the tag, which sits directly after the
 * ciphertext. The nonce is not part of the output: the caller must keep it, and must not use it
 * twice with one key.
 */
#include "vrelid/crypto/internal/aes_gcm.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

#include "vrelid/crypto/internal/openssl_util.h"

namespace vrelid {
namespace {

using ossl::CipherCtx;
using ossl::u8;

base::Result<const EVP_CIPHER*> cipherFor(std::string_view key) {
  // Must precede the first EVP call, so that OpenSSL starts without reading its configuration
  // file.
  ossl::Ready();
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return base::Fail(fmt::format("aes: invalid key size {}", key.size()));
  }
}

base::Result<void> checkInputs(std::string_view nonce, std::string_view data,
                               std::string_view aad) {
  if (nonce.size() != kAESGCMNonceSize) {
    return base::Fail(fmt::format("nonce must be {} bytes", kAESGCMNonceSize));
  }
  // EVP takes lengths as int; this bound keeps the later casts exact and leaves room to add the
  // tag size.
  if (data.size() > INT_MAX - kAESGCMTagSize || aad.size() > INT_MAX) {
    return base::Fail("aes-gcm: message too large");
  }
  return {};
}

// The order of the three calls matters: the cipher first, then the nonce length, which only a
// chosen cipher can accept, and the key and nonce last, as OpenSSL reads as many nonce bytes as
// the context expects by then.
base::Result<CipherCtx> newContext(std::string_view key, std::string_view nonce, bool encrypt) {
  const EVP_CIPHER* cipher = TRY(cipherFor(key));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce), encrypt) != 1) {
    ERR_clear_error();
    return base::Fail("aes-gcm: cipher setup failed");
  }
  return ctx;
}

// Seals n bytes from `in` to `out` (which may be `in`) and writes the tag after them.
base::Result<void> seal(std::string_view key, std::string_view nonce, const char* in, size_t n,
                        char* out, std::string_view aad) {
  TRY(checkInputs(nonce, std::string_view(in, n), aad));
  CipherCtx ctx = TRY(newContext(key, nonce, true));
  auto* o = reinterpret_cast<unsigned char*>(out);
  int len = 0;
  int total = 0;
  // A null output pointer marks the input as associated data, which is authenticated but not
  // written out and has to come before the text. The text's update overwrites len, so the
  // associated data does not count towards total.
  bool ok = (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(aad),
                                              static_cast<int>(aad.size())) == 1) &&
            EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(in),
                              static_cast<int>(n)) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), o + total, &len) == 1;
  total += len;
  // The tag lands right behind the n bytes, so `out` needs room for n plus the tag size.
  ok = ok && static_cast<size_t>(total) == n &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAESGCMTagSize),
                           o + total) == 1;
  if (!ok) {
    ERR_clear_error();
    return base::Fail("aes-gcm: seal failed");
  }
  return {};
}

// Opens n bytes of ciphertext and their tag from `in` to `out` (which may be `in`); returns the
// plaintext's length. Nothing of the plaintext is left in `out` when authentication fails.
base::Result<size_t> open(std::string_view key, std::string_view nonce, const char* in, size_t n,
                          char* out, std::string_view aad) {
  TRY(checkInputs(nonce, std::string_view(in, n), aad));
  CipherCtx ctx = TRY(newContext(key, nonce, false));
  // Without this check the subtraction below would wrap. Input too short to hold a tag gets the
  // same error as a wrong tag.
  if (n < kAESGCMTagSize) return base::Fail("aes-gcm: message authentication failed");
  const size_t body = n - kAESGCMTagSize;
  unsigned char tag[kAESGCMTagSize];
  std::memcpy(tag, in + body, sizeof tag);
  auto* o = reinterpret_cast<unsigned char*>(out);
  int len = 0;
  int total = 0;
  // The expected tag has to be set before EVP_DecryptFinal_ex, which does the comparison.
  bool ok =
      (aad.empty() ||
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) == 1) &&
      EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(in),
                        static_cast<int>(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(sizeof tag), tag) == 1;
  total = len;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), o + total, &len) == 1;
  if (!ok) {
    ERR_clear_error();
    // The update has already written unverified plaintext to `out`. When opening in place, this
    // wipes the ciphertext body as well.
    OPENSSL_cleanse(out, body);
    return base::Fail("aes-gcm: message authentication failed");
  }
  return static_cast<size_t>(total + len);
}

}  // namespace

base::Result<std::string> aesGCMSeal(std::string_view key, std::string_view nonce,
                                     std::string_view plaintext, std::string_view aad) {
  std::string out(plaintext.size() + kAESGCMTagSize, '\0');
  TRY(seal(key, nonce, plaintext.data(), plaintext.size(), out.data(), aad));
  return out;
}

base::Result<std::string> aesGCMOpen(std::string_view key, std::string_view nonce,
                                     std::string_view ciphertext, std::string_view aad) {
  // Input shorter than a tag gets an empty buffer instead of a wrapped size; open then refuses it.
  std::string out(ciphertext.size() >= kAESGCMTagSize ? ciphertext.size() - kAESGCMTagSize : 0,
                  '\0');
  size_t n = TRY(open(key, nonce, ciphertext.data(), ciphertext.size(), out.data(), aad));
  out.resize(n);
  return out;
}

base::Result<void> aesGCMSealInPlace(std::string_view key, std::string_view nonce,
                                     std::span<char> text, std::string_view aad) {
  // The last tag-size bytes of `text` are room for the tag, not message, and are overwritten.
  if (text.size() < kAESGCMTagSize) return base::Fail("aes-gcm: no room for the tag");
  return seal(key, nonce, text.data(), text.size() - kAESGCMTagSize, text.data(), aad);
}

base::Result<size_t> aesGCMOpenInPlace(std::string_view key, std::string_view nonce,
                                       std::span<char> text, std::string_view aad) {
  // Only the returned number of leading bytes is plaintext; the tag stays behind them.
  return open(key, nonce, text.data(), text.size(), text.data(), aad);
}

}  // namespace vrelid
