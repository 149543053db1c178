// The cost floor of a benchmarked step: the raw OpenSSL operations the step cannot avoid, made
// with keys and contexts set up beforehand, measured in the same run as the step itself.
//
// RunAgainstFloor times the step and its floor alternately, iteration by iteration, so both see
// the same machine load. The reported time is the step's; the counters add
//   floor_us  the floor's mean time per iteration, in microseconds
//   ratio     step time / floor time (1.0 = nothing spent beyond the unavoidable operations)
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace floorbench {

template <class Step, class Floor>
void RunAgainstFloor(benchmark::State& state, Step&& step, Floor&& floor) {
  using Clock = std::chrono::steady_clock;
  Clock::duration step_total{}, floor_total{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    step();
    auto t1 = Clock::now();
    floor();
    auto t2 = Clock::now();
    step_total += t1 - t0;
    floor_total += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  double n = static_cast<double>(state.iterations());
  double step_us = std::chrono::duration<double, std::micro>(step_total).count() / n;
  double floor_us = std::chrono::duration<double, std::micro>(floor_total).count() / n;
  state.counters["floor_us"] = floor_us;
  state.counters["ratio"] = floor_us > 0 ? step_us / floor_us : 0;
}

inline const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
inline unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "floor: %s failed\n", what);
  std::abort();
}

// Ed25519 with a ready key and context, as `openssl speed` signs and verifies.
class Ed25519 {
 public:
  explicit Ed25519(std::string_view seed) {
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), seed.size());
    unsigned char pub[32];
    size_t len = sizeof pub;
    if (key_ == nullptr || EVP_PKEY_get_raw_public_key(key_, pub, &len) != 1) fail("ed25519 key");
    pub_ = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, len);
    sign_ = EVP_MD_CTX_new();
    verify_ = EVP_MD_CTX_new();
    if (pub_ == nullptr || EVP_DigestSignInit(sign_, nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestVerifyInit(verify_, nullptr, nullptr, nullptr, pub_) != 1) {
      fail("ed25519 contexts");
    }
  }
  ~Ed25519() {
    EVP_MD_CTX_free(sign_);
    EVP_MD_CTX_free(verify_);
    EVP_PKEY_free(pub_);
    EVP_PKEY_free(key_);
  }
  Ed25519(const Ed25519&) = delete;
  Ed25519& operator=(const Ed25519&) = delete;

  std::string Sign(std::string_view message) {
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (EVP_DigestSign(sign_, u8(sig), &len, u8(message), message.size()) != 1) fail("sign");
    return sig;
  }
  void Verify(std::string_view message, std::string_view sig) {
    if (EVP_DigestVerify(verify_, u8(sig), sig.size(), u8(message), message.size()) != 1) {
      fail("verify");
    }
  }

 private:
  EVP_PKEY* key_ = nullptr;
  EVP_PKEY* pub_ = nullptr;
  EVP_MD_CTX* sign_ = nullptr;
  EVP_MD_CTX* verify_ = nullptr;
};

// AES-256-GCM sealing `size` bytes under `aad_size` bytes of associated data, with buffers and
// a context made beforehand. Opening costs the same: the same passes over the same bytes.
class AesGcm {
 public:
  AesGcm(size_t size, size_t aad_size)
      : data_(size, 'p'), aad_(aad_size, 'a'), out_(size + 16, '\0') {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) fail("aes-gcm setup");
  }
  ~AesGcm() { EVP_CIPHER_CTX_free(ctx_); }
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  void Run(std::string_view key) {
    static const unsigned char kNonce[12] = {1};
    int len = 0;
    int total = 0;
    if (EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, u8(key), kNonce) != 1 ||
        (!aad_.empty() &&
         EVP_EncryptUpdate(ctx_, nullptr, &len, u8(aad_), static_cast<int>(aad_.size())) != 1) ||
        EVP_EncryptUpdate(ctx_, u8(out_), &len, u8(data_), static_cast<int>(data_.size())) != 1) {
      fail("aes-gcm");
    }
    total = len;
    if (EVP_EncryptFinal_ex(ctx_, u8(out_) + total, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, u8(out_) + total + len) != 1) {
      fail("aes-gcm final");
    }
  }

 private:
  std::string data_, aad_, out_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// One HPKE base-mode seal or open of a 32-byte key (X25519, HKDF-SHA256, AES-256-GCM) as raw
// operations: the X25519 key pair made from its private half (a public-key derivation), one
// X25519 agreement, the eight HKDF steps of the key schedule, one AES-GCM seal of 32 bytes.
// The same work opens a wrap, where the recipient derives its own public key.
class HpkeWrap {
 public:
  HpkeWrap() {
    unsigned char peer_priv[32] = {7};
    peer_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, peer_priv, 32);
    kdf_ = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    kctx_ = EVP_KDF_CTX_new(kdf_);
    if (peer_ == nullptr || kctx_ == nullptr) fail("hpke setup");
  }
  ~HpkeWrap() {
    EVP_KDF_CTX_free(kctx_);
    EVP_KDF_free(kdf_);
    EVP_PKEY_free(peer_);
  }
  HpkeWrap(const HpkeWrap&) = delete;
  HpkeWrap& operator=(const HpkeWrap&) = delete;

  void Run() {
    unsigned char priv[32] = {9, 1, 2, 3};
    EVP_PKEY* eph = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
    unsigned char pub[32];
    size_t len = sizeof pub;
    if (eph == nullptr || EVP_PKEY_get_raw_public_key(eph, pub, &len) != 1) fail("x25519 key");
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(eph, nullptr);
    unsigned char shared[32];
    len = sizeof shared;
    if (dctx == nullptr || EVP_PKEY_derive_init(dctx) != 1 ||
        EVP_PKEY_derive_set_peer(dctx, peer_) != 1 || EVP_PKEY_derive(dctx, shared, &len) != 1) {
      fail("x25519 derive");
    }
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_free(eph);

    // Two steps in the KEM, six in the key schedule; labelled inputs run to 60-100 bytes.
    unsigned char prk[32];
    for (int i = 0; i < 4; ++i) hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, 64, prk);
    for (int i = 0; i < 4; ++i) hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, 100, prk);
    key_wrap_.Run(std::string_view(reinterpret_cast<char*>(prk), 32));
  }

 private:
  void hkdf(int mode, size_t input_size, unsigned char* out) {
    static const std::string kInput(256, 'i');
    static const std::string kSalt(32, '\0');
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
      params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                      const_cast<char*>(kInput.data()), input_size);
      params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                      const_cast<char*>(kSalt.data()), 32);
    } else {
      params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, out, 32);
      params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                      const_cast<char*>(kInput.data()), input_size);
    }
    params[n] = OSSL_PARAM_construct_end();
    if (EVP_KDF_derive(kctx_, out, 32, params) != 1) fail("hkdf");
  }

  AesGcm key_wrap_{32, 0};
  EVP_PKEY* peer_ = nullptr;
  EVP_KDF* kdf_ = nullptr;
  EVP_KDF_CTX* kctx_ = nullptr;
};

inline void Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) fail("sha256");
}

}  // namespace floorbench
