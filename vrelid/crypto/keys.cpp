/*
 * Turns random seeds into Ed25519 key pairs and moves them to and from PEM files. Loading reverses
 * writing: just the seed half of a private key goes to disk, and the public half is computed again
 * from it. SaveKeypairAt and ArchiveKey share the two write functions and write the private key
 * first. Errors are passed up as base::Result with the failing step or path put in front.
 */
#include "vrelid/crypto/keys.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/fs.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/internal/keys.h"
#include "vrelid/crypto/pem.h"
#include "vrelid/encoding/atomic_file.h"

namespace vrelid {

base::Result<Keypair> GenerateKeypair() {
  auto seed = RandomBytes(kEd25519SeedSize);
  if (!seed) return base::Fail(base::Errorf("generate ed25519 keypair: {}", seed.error()));
  auto priv = Ed25519PrivateKeyFromSeed(*seed);
  if (!priv) return base::Fail(base::Errorf("generate ed25519 keypair: {}", priv.error()));
  // Braced initializers run left to right, so the public key is derived before `priv` is moved
  // from. Keep the public key first.
  return Keypair{Ed25519PublicKeyOf(*priv), std::move(*priv)};
}

base::Result<std::string> LoadSigningKey(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(base::Errorf("read {}: {}", path, data.error()));
  auto block = PemDecodeFirst(*data);
  if (!block) return base::Fail(fmt::format("no PEM block in {}", path));
  // A public key file also holds 32 bytes, so the size check below would let it through as a seed;
  // the type is what tells them apart.
  if (block->type != kPrivateKeyPEMType) {
    return base::Fail(fmt::format("unexpected PEM type {} in {}", base::Quote(block->type), path));
  }
  if (block->bytes.size() != kEd25519SeedSize) {
    return base::Fail(fmt::format("invalid seed size {} in {}", block->bytes.size(), path));
  }
  return Ed25519PrivateKeyFromSeed(block->bytes);
}

base::Result<void> writePrivateKey(const std::string& path, std::string_view private_key) {
  // Only the seed is stored; a key of another size would store something that is not a seed.
  if (private_key.size() != kEd25519PrivateKeySize) {
    return base::Fail(
        fmt::format("write private key {}: invalid private key size {}", path, private_key.size()));
  }
  std::string pem = PemEncode(kPrivateKeyPEMType, private_key.substr(0, kEd25519SeedSize));
  if (auto w = atomicWriteFileMode(path, pem, 0600, base::FileSync::kSyncWithDir); !w) {
    return base::Fail(base::Errorf("write private key {}: {}", path, w.error()));
  }
  return {};
}

base::Result<void> writePublicKey(const std::string& path, std::string_view public_key) {
  if (auto w = atomicWriteFileMode(path, PemEncode(kPublicKeyPEMType, public_key), 0644); !w) {
    return base::Fail(base::Errorf("write public key {}: {}", path, w.error()));
  }
  return {};
}

base::Result<void> SaveKeypairAt(const std::string& private_path, const std::string& public_path,
                                 std::string_view public_key, std::string_view private_key) {
  // There is no rollback: when the public key write fails, the private key file stays, and the
  // public key can still be derived from it.
  TRY(writePrivateKey(private_path, private_key));
  TRY(writePublicKey(public_path, public_key));
  return {};
}

base::Result<void> ArchiveKey(const std::string& dir, std::string_view did_key,
                              std::string_view public_key, std::string_view private_key) {
  // The did:key becomes a file name: accept only a well-formed one, whose characters (the
  // prefix and base58) cannot name another directory.
  if (auto pub = ExtractPublicKey(did_key); !pub) {
    return base::Fail(base::Errorf("archive key: {}", pub.error()));
  }
  // An empty `dir` gives the relative path "rotated"; "k" and "k/" both give "k/rotated".
  std::string rotated = dir.empty()          ? std::string("rotated")
                        : dir.ends_with('/') ? dir + "rotated"
                                             : dir + "/rotated";
  // Runs after the did:key check, so a refused name leaves no directory behind.
  if (auto m = base::MkdirAll(rotated, 0700); !m) {
    return base::Fail(base::Errorf("create rotated dir: {}", m.error()));
  }
  std::string name(did_key);
  // For example, "did:key:z6Mk" becomes "did-key-z6Mk".
  std::replace(name.begin(), name.end(), ':', '-');
  TRY(writePrivateKey(rotated + "/" + name + ".key", private_key));
  TRY(writePublicKey(rotated + "/" + name + ".pub", public_key));
  return {};
}

}  // namespace vrelid
