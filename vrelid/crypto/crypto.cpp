#include "vrelid/crypto/crypto.h"

#include <fmt/format.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "vrelid/crypto/internal/openssl_util.h"
#include "vrelid/crypto/internal/sodium_util.h"

namespace vrelid {

namespace {
std::atomic<bool> g_config_skipped{false};
}  // namespace

// OpenSSL reads its system configuration file the first time anything looks for an engine,
// which every key context does: a parse of a file, module set-up and the error strings, about
// a third of the cost of a process's first key operation. The operations here use only built-in
// algorithms of the default provider, which needs no configuration, so they start OpenSSL
// without it; a TLS client, which honours the system's protocol and cipher settings, reads it
// through LoadSkippedOpenSSLConfig. Nor does OpenSSL free its tables at exit: the process ends
// anyway.
void ossl::Ready() {
  static const bool ready = [] {
    bool skipped =
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    g_config_skipped.store(skipped);
    return true;
  }();
  (void)ready;
}

void LoadSkippedOpenSSLConfig() {
  if (!g_config_skipped.exchange(false)) return;
  // The flags of OpenSSL's own start-up: the default file (or OPENSSL_CONF), its default
  // section, and neither a missing file nor a failing module is fatal.
  CONF_modules_load_file(nullptr, nullptr,
                         CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE |
                             CONF_MFLAGS_IGNORE_RETURN_CODES);
  ERR_clear_error();
}

namespace {

// Ed25519 and SHA-256 come from libsodium (see internal/sodium_util.h); OpenSSL keeps the key
// derivation, AES-GCM and TLS.
// The signing form of a private key: libsodium signs with the seed and the public half it is
// handed. The public half is derived from the seed here, not taken from the caller, so a key
// whose halves disagree still signs as its seed would (as the seed alone is what a key file
// keeps). Deriving costs about what a signature costs; a process signs with a handful of keys
// again and again, so the last few are kept, most recently used first, and wiped when dropped.
class SigningKeyCache {
 public:
  using Expanded = std::array<unsigned char, crypto_sign_SECRETKEYBYTES>;

  bool Get(std::string_view private_key, Expanded* out) {
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (sodium_memcmp(entries_[i].data(), private_key.data(), kEd25519SeedSize) != 0) {
          continue;
        }
        if (i > 0) std::swap(entries_[i], entries_[0]);
        *out = entries_[0];
        return true;
      }
    }
    unsigned char pub[crypto_sign_PUBLICKEYBYTES];
    if (crypto_sign_seed_keypair(pub, out->data(), sodium::Bytes(private_key)) != 0) return false;
    Put(*out);
    return true;
  }

  void Put(const Expanded& key) {
    std::lock_guard lock(mu_);
    for (const Expanded& e : entries_) {
      if (sodium_memcmp(e.data(), key.data(), key.size()) == 0) return;
    }
    if (entries_.size() == kMaxKeys) {
      sodium_memzero(entries_.back().data(), entries_.back().size());
      entries_.pop_back();
    }
    entries_.insert(entries_.begin(), key);
  }

 private:
  static constexpr size_t kMaxKeys = 8;
  std::mutex mu_;
  std::vector<Expanded> entries_;
};

SigningKeyCache& signingKeys() {
  // Never destroyed: signing may run on threads that outlive static destruction.
  static auto* cache = new SigningKeyCache;
  return *cache;
}

// The canonical encodings of the eight points whose order divides 8. Their non-canonical
// encodings (y + p, or a sign bit on x = 0) are refused by the canonical-form check first.
constexpr unsigned char kSmallOrderKeys[8][kEd25519PublicKeySize] = {
    // the neutral element (0, 1)
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    // order 2: (0, -1)
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    // order 4: (±sqrt(-1), 0)
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
    // order 8
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
};

// The encoding is y in little-endian order with x's sign in the top bit of the last byte.
// y >= p = 2^255 - 19 means bytes 1..30 are all 0xff, the last is 0x7f (sign bit aside) and
// the first at least 0xed.
bool yBelowPrime(const unsigned char* k) {
  if ((k[31] & 0x7f) != 0x7f || k[0] < 0xed) return true;
  for (size_t i = 1; i < 31; ++i) {
    if (k[i] != 0xff) return true;
  }
  return false;
}

// x = 0 exactly when y = 1 or y = p - 1; x = 0 has no negative form to flag with the sign bit.
bool signOnZeroX(const unsigned char* k) {
  if ((k[31] & 0x80) == 0) return false;
  bool y_one = k[0] == 0x01 && k[31] == 0x80;
  bool y_minus_one = k[0] == 0xec && k[31] == 0xff;
  for (size_t i = 1; i < 31; ++i) {
    y_one = y_one && k[i] == 0x00;
    y_minus_one = y_minus_one && k[i] == 0xff;
  }
  return y_one || y_minus_one;
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(sodium::Bytes(out), sodium::Bytes(data), data.size());
  return out;
}

// The kernel's generator, which OpenSSL's own generator is seeded from: asking it directly
// spares a process that needs a few random bytes (a message id, a nonce) setting up OpenSSL's
// generator, which costs as much as several signatures. OpenSSL's serves where the kernel
// has no getrandom.
base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (got == n) return out;
  ossl::Ready();
  if (RAND_bytes(ossl::u8(out), static_cast<int>(n)) != 1) {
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
  if (!sodium::Ready()) return base::Fail("ed25519: the crypto library failed to start");
  SigningKeyCache::Expanded key;
  unsigned char pub[crypto_sign_PUBLICKEYBYTES];
  if (crypto_sign_seed_keypair(pub, key.data(), sodium::Bytes(seed)) != 0) {
    return base::Fail("ed25519: derive public key");
  }
  // libsodium's secret key is laid out as ours is: seed, then public key.
  std::string private_key(reinterpret_cast<const char*>(key.data()), key.size());
  signingKeys().Put(key);
  sodium_memzero(key.data(), key.size());
  return private_key;
}

std::string Ed25519PublicKeyOf(std::string_view private_key) {
  if (private_key.size() < kEd25519PublicKeySize) return std::string();
  return std::string(private_key.substr(private_key.size() - kEd25519PublicKeySize));
}

namespace {

// The last signature a thread made. Ed25519 signatures are deterministic, and a command often
// signs the same short text many times over: a request signature covers the body's hash, the
// team and the time in whole seconds, so the bodiless requests of one second (an inbox's
// acknowledgements) all carry the same one.
struct LastSignature {
  std::string private_key, message, signature;
  ~LastSignature() { sodium_memzero(private_key.data(), private_key.size()); }
};
constexpr size_t kMaxRememberedMessage = 1024;
thread_local LastSignature t_last_signature;

}  // namespace

base::Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kEd25519PrivateKeySize) {
    return base::Fail("ed25519: bad private key length");
  }
  LastSignature& last = t_last_signature;
  if (!last.signature.empty() && last.message == message &&
      sodium_memcmp(last.private_key.data(), private_key.data(), kEd25519PrivateKeySize) == 0) {
    return last.signature;
  }
  SigningKeyCache::Expanded key;
  if (!sodium::Ready() || !signingKeys().Get(private_key, &key)) {
    return base::Fail("ed25519: sign");
  }
  std::string sig(kEd25519SignatureSize, '\0');
  int signed_ok = crypto_sign_detached(sodium::Bytes(sig), nullptr, sodium::Bytes(message),
                                       message.size(), key.data());
  sodium_memzero(key.data(), key.size());
  if (signed_ok != 0) return base::Fail("ed25519: sign");
  if (message.size() <= kMaxRememberedMessage) {
    sodium_memzero(last.private_key.data(), last.private_key.size());
    last.private_key.assign(private_key);
    last.message.assign(message);
    last.signature = sig;
  }
  return sig;
}

base::Result<void> CheckEd25519PublicKey(std::string_view public_key) {
  if (public_key.size() != kEd25519PublicKeySize) {
    return base::Fail(
        fmt::format("ed25519: public key must be 32 bytes, got {}", public_key.size()));
  }
  const auto* k = reinterpret_cast<const unsigned char*>(public_key.data());
  if (!yBelowPrime(k) || signOnZeroX(k)) {
    return base::Fail("ed25519: public key is not in canonical form");
  }
  for (const auto& bad : kSmallOrderKeys) {
    if (std::memcmp(k, bad, kEd25519PublicKeySize) == 0) {
      return base::Fail("ed25519: public key has small order");
    }
  }
  return {};
}

namespace {

// Signatures found good in this process: a reader checks the same signature more than once (a
// list checked ahead on several threads, then in order), and a verification costs as much as
// three signatures. Only successes are kept, bounded in count and size.
class VerifiedSignatures {
 public:
  // Whether a signature over `message` can be remembered at all; larger ones are not copied.
  static bool Keeps(std::string_view message) {
    return message.size() + kEd25519PublicKeySize + kEd25519SignatureSize <= kMaxEntryBytes;
  }
  static std::string Key(std::string_view public_key, std::string_view message,
                         std::string_view signature) {
    // Key and signature have fixed sizes: the concatenation is unambiguous.
    std::string key;
    key.reserve(public_key.size() + signature.size() + message.size());
    key.append(public_key).append(signature).append(message);
    return key;
  }
  bool Has(const std::string& key) {
    std::lock_guard lock(mu_);
    return set_.contains(key);
  }
  void Add(std::string key) {
    if (key.size() > kMaxEntryBytes) return;
    std::lock_guard lock(mu_);
    if (set_.size() >= kMaxEntries || bytes_ + key.size() > kMaxBytes) {
      set_.clear();
      bytes_ = 0;
    }
    bytes_ += key.size();
    set_.insert(std::move(key));
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxEntryBytes = 64 << 10;
  static constexpr size_t kMaxBytes = 8 << 20;
  std::mutex mu_;
  std::unordered_set<std::string> set_;
  size_t bytes_ = 0;
};

VerifiedSignatures& verifiedSignatures() {
  static auto* verified = new VerifiedSignatures();  // used until exit
  return *verified;
}

}  // namespace

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (!CheckEd25519PublicKey(public_key) || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  std::string memo;
  if (VerifiedSignatures::Keeps(message)) {
    memo = VerifiedSignatures::Key(public_key, message, signature);
    if (verifiedSignatures().Has(memo)) return true;
  }
  if (!sodium::Ready()) return false;
  bool ok = crypto_sign_verify_detached(sodium::Bytes(signature), sodium::Bytes(message),
                                        message.size(), sodium::Bytes(public_key)) == 0;
  if (ok && !memo.empty()) verifiedSignatures().Add(std::move(memo));
  return ok;
}

}  // namespace vrelid
