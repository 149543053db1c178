#include "vrelid/crypto/aes_gcm.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "vrelid/crypto/internal/openssl_util.h"

namespace vrelid {
namespace {

using ossl::CipherCtx;
using ossl::u8;

base::Result<const EVP_CIPHER*> cipherFor(std::string_view key) {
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
  if (data.size() > INT_MAX - kAESGCMTagSize || aad.size() > INT_MAX) {
    return base::Fail("aes-gcm: message too large");
  }
  return {};
}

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

}  // namespace

base::Result<std::string> aesGCMSeal(std::string_view key, std::string_view nonce,
                                     std::string_view plaintext, std::string_view aad) {
  TRY(checkInputs(nonce, plaintext, aad));
  CipherCtx ctx = TRY(newContext(key, nonce, true));
  std::string out(plaintext.size() + kAESGCMTagSize, '\0');
  int len = 0;
  int total = 0;
  bool ok = (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(aad),
                                              static_cast<int>(aad.size())) == 1) &&
            EVP_EncryptUpdate(ctx.get(), u8(out), &len, u8(plaintext),
                              static_cast<int>(plaintext.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), u8(out) + total, &len) == 1;
  total += len;
  ok = ok && static_cast<size_t>(total) == plaintext.size() &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAESGCMTagSize),
                           u8(out) + total) == 1;
  if (!ok) {
    ERR_clear_error();
    return base::Fail("aes-gcm: seal failed");
  }
  return out;
}

base::Result<std::string> aesGCMOpen(std::string_view key, std::string_view nonce,
                                     std::string_view ciphertext, std::string_view aad) {
  TRY(checkInputs(nonce, ciphertext, aad));
  CipherCtx ctx = TRY(newContext(key, nonce, false));
  if (ciphertext.size() < kAESGCMTagSize)
    return base::Fail("aes-gcm: message authentication failed");
  std::string_view body = ciphertext.substr(0, ciphertext.size() - kAESGCMTagSize);
  std::string tag(ciphertext.substr(body.size()));
  std::string out(body.size(), '\0');
  int len = 0;
  int total = 0;
  bool ok =
      (aad.empty() ||
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) == 1) &&
      EVP_DecryptUpdate(ctx.get(), u8(out), &len, u8(body), static_cast<int>(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) == 1;
  total = len;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), u8(out) + total, &len) == 1;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail("aes-gcm: message authentication failed");
  }
  total += len;
  out.resize(total);
  return out;
}

}  // namespace vrelid
