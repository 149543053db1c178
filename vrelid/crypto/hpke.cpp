/*
 * Encrypts or decrypts a single message under an AES-GCM key and nonce derived from an X25519
 * exchange. Sealing runs encapsulation, the key schedule and then the AEAD; opening starts from
 * decapsulation instead and repeats the other two steps, so both sides reach the same key only if
 * key pair, info and suite agree. Both directions meet in extractAndExpand for the shared secret,
 * and each HKDF step ends in hkdfRun. Errors come back as base::Result values, and the first one
 * ends the chain. What outlives a call is set up once in function-local statics: the HKDF handle,
 * the zero salt and the KEM suite id.
 */
#include "vrelid/crypto/hpke.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/internal/aes_gcm.h"
#include "vrelid/crypto/internal/hpke.h"
#include "vrelid/crypto/internal/openssl_util.h"
#include "vrelid/crypto/x25519.h"

namespace vrelid {
namespace {

using ossl::KdfCtx;

constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr size_t kSHA256Size = 32;

// High byte first: 0x0020 becomes the bytes 00 20. The braces choose the initializer-list
// constructor, so the result has two chars even when one or both are zero.
std::string i2osp2(uint16_t v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

// Zeroes a secret when it goes out of scope.
struct Wipe {
  // A reference, so the guard must be declared after the string it covers; it is then destroyed
  // first, while the buffer still exists.
  std::string& s;
  // OPENSSL_cleanse rather than memset, which a compiler may drop for a buffer that is about to be
  // freed.
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

// The comma operator makes ossl::Ready() run before the fetch. A failed fetch is kept as null and
// not retried, which is why hkdfRun tests the pointer on each call.
EVP_KDF* hkdf() {
  // Fetched once; an EVP_KDF may be shared by any number of contexts and threads.
  static EVP_KDF* kdf = (ossl::Ready(), EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  return kdf;
}

// HKDF-Extract or HKDF-Expand over SHA-256 (RFC 5869).
base::Result<std::string> hkdfRun(int mode, std::string_view key, std::string_view salt,
                                  std::string_view info, size_t length) {
  if (hkdf() == nullptr) return base::Fail("hkdf: not available");
  KdfCtx ctx(EVP_KDF_CTX_new(hkdf()));
  if (!ctx) return base::Fail("hkdf: out of memory");
  char digest[] = "SHA256";
  // The entries hold pointers, not copies, so digest, mode and the caller's views must stay alive
  // until EVP_KDF_derive returns. Four entries and the end marker take five of the six slots.
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()),
                                                  key.size());
  // Extract uses the salt and Expand uses the info; the argument that does not belong to the mode
  // is ignored, and callers pass it empty.
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  } else {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<char*>(info.data()), info.size());
  }
  // OpenSSL walks the array until it meets this marker, so it must follow the last entry.
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  // In extract-only mode OpenSSL wants the output size to equal the digest size, hence the
  // kSHA256Size that hkdfExtract passes.
  if (EVP_KDF_derive(ctx.get(), ossl::u8(out), out.size(), params) != 1) {
    // Empties this thread's OpenSSL error queue, so a later, unrelated call does not pick up the
    // stale entry.
    ERR_clear_error();
    return base::Fail("hkdf: derivation failed");
  }
  return out;
}

base::Result<std::string> hkdfExtract(std::string_view salt, std::string_view ikm) {
  // An absent salt is HashLen zero bytes (RFC 5869 2.2); HMAC pads the key with zeros anyway,
  // so this only spares OpenSSL an empty salt.
  static const std::string kZeroSalt(kSHA256Size, '\0');
  if (salt.empty()) salt = kZeroSalt;
  return hkdfRun(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, kSHA256Size);
}

base::Result<std::string> hkdfExpand(std::string_view prk, std::string_view info, size_t length) {
  // Expand numbers its 32-byte blocks with a single byte starting at 1, so 255 blocks, or 8160
  // bytes, is the most it can give.
  if (length == 0 || length > 255 * kSHA256Size) {
    return base::Fail("hkdf: invalid output length");
  }
  return hkdfRun(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, length);
}

base::Result<std::string> randomBytes(const RandomSource& random, size_t n) {
  return random ? random(n) : RandomBytes(n);
}

}  // namespace

const std::string& hpkeKEMSuiteID() {
  static const std::string id = "KEM" + i2osp2(kHpkeKEMX25519HKDFSHA256);
  return id;
}

// Ten bytes: for AES-256-GCM, "HPKE" then 00 20 00 01 00 02. Since the AEAD id is part of every
// label in the key schedule, the same shared secret gives unrelated keys under another suite.
std::string hpkeSuiteID(HpkeAEAD aead) {
  return "HPKE" + i2osp2(kHpkeKEMX25519HKDFSHA256) + i2osp2(kHpkeKDFHKDFSHA256) + i2osp2(aead.id);
}

base::Result<std::string> hpkeLabeledExtract(std::string_view suite_id, std::string_view salt,
                                             std::string_view label, std::string_view ikm) {
  std::string labeled;
  labeled.reserve(kVersionLabel.size() + suite_id.size() + label.size() + ikm.size());
  labeled.append(kVersionLabel).append(suite_id).append(label).append(ikm);
  // The buffer holds a copy of ikm, which is the raw DH output in the "eae_prk" step. The return
  // value is built before this guard runs.
  Wipe wipe{labeled};
  return hkdfExtract(salt, labeled);
}

base::Result<std::string> hpkeLabeledExpand(std::string_view suite_id, std::string_view prk,
                                            std::string_view label, std::string_view info,
                                            size_t length) {
  // The length must fit the two-byte prefix; 65536 would be cast to 0. hkdfExpand then applies its
  // tighter limit of 8160.
  if (length > 0xffff) return base::Fail("hpke: expand length too large");
  // With the length inside the info, a shorter output is not simply a prefix of a longer one.
  std::string labeled = i2osp2(static_cast<uint16_t>(length));
  labeled.append(kVersionLabel).append(suite_id).append(label).append(info);
  return hkdfExpand(prk, labeled, length);
}

namespace {

// DH(sk, pk) and the KEM's extract-and-expand, with the private key already loaded.
base::Result<std::string> extractAndExpand(const X25519PrivateKey& private_key,
                                           std::string_view peer_public_key,
                                           std::string_view encapsulated_key,
                                           std::string_view recipient_public_key) {
  // A low-order peer key has the right length and is refused only here, when the agreement fails.
  auto dh = private_key.Agree(peer_public_key);
  if (!dh) return base::Fail(base::Errorf("hpke dh: {}", dh.error()));
  Wipe wipe_dh{*dh};
  std::string kem_context;
  kem_context.reserve(encapsulated_key.size() + recipient_public_key.size());
  // Encapsulated key first, then the recipient's. Both sides must use this order, or they derive
  // different secrets.
  kem_context.append(encapsulated_key).append(recipient_public_key);
  std::string eae_prk = TRY(hpkeLabeledExtract(hpkeKEMSuiteID(), "", "eae_prk", *dh));
  Wipe wipe_prk{eae_prk};
  return hpkeLabeledExpand(hpkeKEMSuiteID(), eae_prk, "shared_secret", kem_context,
                           kHpkeSharedSecretSize);
}

}  // namespace

base::Result<std::string> hpkeDHKEMExtractAndExpand(std::string_view private_key,
                                                    std::string_view peer_public_key,
                                                    std::string_view encapsulated_key,
                                                    std::string_view recipient_public_key) {
  auto key = X25519PrivateKey::Load(private_key);
  if (!key) return base::Fail(base::Errorf("hpke dh: {}", key.error()));
  return extractAndExpand(*key, peer_public_key, encapsulated_key, recipient_public_key);
}

base::Result<HpkeEncapsulation> hpkeEncapWithEphemeral(std::string_view recipient_public_key,
                                                       std::string_view ephemeral_private_key) {
  // Checked before the ephemeral key is loaded, so a malformed recipient key is the error reported
  // when both are bad.
  if (auto ok = X25519CheckPublicKey(recipient_public_key); !ok) {
    return base::Fail(base::Errorf("parse recipient x25519 public key: {}", ok.error()));
  }
  // Loaded once: loading computes the public half, which is the encapsulated key.
  auto ephemeral = X25519PrivateKey::Load(ephemeral_private_key);
  if (!ephemeral)
    return base::Fail(base::Errorf("generate hpke ephemeral key: {}", ephemeral.error()));
  std::string secret = TRY(extractAndExpand(*ephemeral, recipient_public_key,
                                            ephemeral->PublicKey(), recipient_public_key));
  return HpkeEncapsulation{std::move(secret), ephemeral->PublicKey()};
}

base::Result<std::string> hpkeDecap(std::string_view encapsulated_key,
                                    std::string_view recipient_private_key) {
  if (recipient_private_key.empty()) return base::Fail("recipient private key is required");
  if (auto ok = X25519CheckPublicKey(encapsulated_key); !ok) {
    return base::Fail(base::Errorf("parse encapsulated key: {}", ok.error()));
  }
  X25519PrivateKey own = TRY(X25519PrivateKey::Load(recipient_private_key));
  // The encapsulated key serves twice, as the DH peer and as part of the KEM context. The
  // recipient's public half comes from the loaded private key, so callers need not supply it.
  return extractAndExpand(own, encapsulated_key, encapsulated_key, own.PublicKey());
}

base::Result<HpkeContext> hpkeKeySchedule(std::string_view shared_secret, std::string_view info,
                                          HpkeAEAD aead) {
  const std::string suite_id = hpkeSuiteID(aead);
  std::string psk_id_hash = TRY(hpkeLabeledExtract(suite_id, "", "psk_id_hash", ""));
  std::string info_hash = TRY(hpkeLabeledExtract(suite_id, "", "info_hash", info));
  // One mode byte and two 32-byte hashes, 65 bytes in all. The count constructor is needed because
  // a "\0" literal would convert to an empty string.
  std::string context = std::string(1, '\0') + psk_id_hash + info_hash;  // mode_base = 0
  // The shared secret goes in as the salt, and the empty PSK as the input key material; swapping
  // them would change every derived value.
  std::string secret = TRY(hpkeLabeledExtract(suite_id, shared_secret, "secret", ""));
  Wipe wipe{secret};
  HpkeContext out;
  // The three outputs share one secret and context and are kept apart by their labels and lengths.
  out.key = TRY(hpkeLabeledExpand(suite_id, secret, "key", context, aead.key_size));
  out.base_nonce = TRY(hpkeLabeledExpand(suite_id, secret, "base_nonce", context, kHpkeNonceSize));
  out.exporter_secret = TRY(hpkeLabeledExpand(suite_id, secret, "exp", context, kSHA256Size));
  return out;
}

// The nonce depends only on the derived secret, so reusing an ephemeral key with the same
// recipient, info and suite repeats both key and nonce. Callers must supply a new ephemeral key
// for each message.
base::Result<HpkeSealed> hpkeBaseSeal(HpkeAEAD aead, std::string_view recipient_public_key,
                                      std::string_view ephemeral_private_key, std::string_view info,
                                      std::string_view aad, std::string_view plaintext) {
  HpkeEncapsulation encap =
      TRY(hpkeEncapWithEphemeral(recipient_public_key, ephemeral_private_key));
  Wipe wipe_secret{encap.shared_secret};
  HpkeContext ctx = TRY(hpkeKeySchedule(encap.shared_secret, info, aead));
  Wipe wipe_key{ctx.key};
  std::string ciphertext = TRY(aesGCMSeal(ctx.key, ctx.base_nonce, plaintext, aad));
  // Moving encapsulated_key leaves shared_secret in place for wipe_secret to clear.
  return HpkeSealed{std::move(encap.encapsulated_key), std::move(ciphertext)};
}

base::Result<std::string> hpkeBaseOpen(HpkeAEAD aead, std::string_view recipient_private_key,
                                       std::string_view encapsulated_key, std::string_view info,
                                       std::string_view aad, std::string_view ciphertext) {
  std::string secret = TRY(hpkeDecap(encapsulated_key, recipient_private_key));
  Wipe wipe_secret{secret};
  HpkeContext ctx = TRY(hpkeKeySchedule(secret, info, aead));
  Wipe wipe_key{ctx.key};
  return aesGCMOpen(ctx.key, ctx.base_nonce, ciphertext, aad);
}

base::Result<HpkeSealed> hpkeBaseSealX25519AES256GCM(std::string_view recipient_public_key,
                                                     std::string_view info, std::string_view aad,
                                                     std::string_view plaintext,
                                                     const RandomSource& random) {
  // Runs before any randomness is drawn, so a malformed key fails without touching the random
  // source.
  if (auto ok = X25519CheckPublicKey(recipient_public_key); !ok) {
    return base::Fail(base::Errorf("parse recipient x25519 public key: {}", ok.error()));
  }
  auto ephemeral = randomBytes(random, kX25519KeySize);
  if (!ephemeral) {
    return base::Fail(base::Errorf("generate hpke ephemeral key: {}", ephemeral.error()));
  }
  Wipe wipe{*ephemeral};
  return hpkeBaseSeal(kHpkeAES256GCM, recipient_public_key, *ephemeral, info, aad, plaintext);
}

base::Result<std::string> hpkeBaseOpenX25519AES256GCM(std::string_view recipient_private_key,
                                                      std::string_view encapsulated_key,
                                                      std::string_view info, std::string_view aad,
                                                      std::string_view ciphertext) {
  return hpkeBaseOpen(kHpkeAES256GCM, recipient_private_key, encapsulated_key, info, aad,
                      ciphertext);
}

}  // namespace vrelid
