/*
 * Exercises key generation, the key files and the archive against a real temporary directory. The
 * fixture derives one fixed key pair from a known seed, so that file contents can be compared with
 * literal text, while tests that need a second key generate one. Results are read back both
 * through LoadSigningKey and as raw bytes and modes. Failure tests compare error text and also
 * check what is, or is not, left on disk.
 */
#include "vrelid/crypto/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/strings.h"
#include "tests/support/temp_dir.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/pem.h"

namespace vrelid {
namespace {

namespace fs = std::filesystem;

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    std::string seed;
    // A fixed seed makes the base64 line expected in the saved private key file a constant.
    ASSERT_TRUE(
        base::HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", &seed));
    priv_ = Ed25519PrivateKeyFromSeed(seed).value();
    pub_ = Ed25519PublicKeyOf(priv_);
  }

  static mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
    // directory compares equal to plain 0700.
    return st.st_mode & 07777;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void writeText(const std::string& p, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the caller reads it back.
    std::ofstream(p, std::ios::binary) << text;
  }

  testsupport::TempDir tmp_{"vrelid-keys"};
  std::string dir_, priv_, pub_;
};

TEST_F(KeysTest, GeneratedKeypairsAreFreshAndSign) {
  Keypair a = GenerateKeypair().value();
  Keypair b = GenerateKeypair().value();
  ASSERT_EQ(a.private_key.size(), 64u);
  ASSERT_EQ(a.public_key.size(), 32u);
  // The public key must match the one held in the private key, not just have the right length.
  EXPECT_EQ(Ed25519PublicKeyOf(a.private_key), a.public_key);
  EXPECT_NE(a.private_key, b.private_key);
  std::string sig = Ed25519Sign(a.private_key, "msg").value();
  EXPECT_TRUE(Ed25519Verify(a.public_key, "msg", sig));
}

TEST_F(KeysTest, SavedKeyFilesHaveTheirModesAndLoadBack) {
  mode_t old = umask(0);  // the modes must not depend on the umask
  std::string priv_path = dir_ + "/.vrel/signing.key", pub_path = dir_ + "/.vrel/signing.pub";
  auto saved = SaveKeypairAt(priv_path, pub_path, pub_, priv_);
  // The umask belongs to the whole process and a failed ASSERT leaves the test at once, so it is
  // restored before the first check.
  umask(old);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();

  EXPECT_EQ(modeOf(priv_path), 0600u);
  EXPECT_EQ(modeOf(pub_path), 0644u);
  // The directory did not exist before the save: writing the first key file created it, closed to
  // other users.
  EXPECT_EQ(modeOf(dir_ + "/.vrel"), 0700u);
  // Only the seed is stored in the private key file.
  EXPECT_EQ(slurp(priv_path),
            "-----BEGIN ED25519 PRIVATE KEY-----\n"
            "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=\n"
            "-----END ED25519 PRIVATE KEY-----\n");
  auto pub_block = PemDecodeFirst(slurp(pub_path));
  ASSERT_TRUE(pub_block.has_value());
  EXPECT_EQ(pub_block->type, "ED25519 PUBLIC KEY");
  EXPECT_EQ(pub_block->bytes, pub_);

  EXPECT_EQ(LoadSigningKey(priv_path).value(), priv_);

  // Anything after the first block is ignored.
  writeText(priv_path, slurp(priv_path) + "garbage\n" + PemEncode("OTHER", "x"));
  // The added text includes a second complete block of another type, which must neither replace
  // the first nor cause an error.
  EXPECT_EQ(LoadSigningKey(priv_path).value(), priv_);
}

// The cases cover a wrong type, a wrong size and no block at all. An empty block is still a
// well-formed block, so it gets as far as the size check and reports 0 bytes, where an empty file
// reports no PEM block.
TEST_F(KeysTest, LoadSigningKeyFailures) {
  std::string p = dir_ + "/k";
  struct Case {
    std::string name, content, want;
  } cases[] = {
      {"public key file", PemEncode("ED25519 PUBLIC KEY", std::string(32, 'p')),
       "unexpected PEM type \"ED25519 PUBLIC KEY\" in " + p},
      {"64-byte private key", PemEncode("ED25519 PRIVATE KEY", priv_),
       "invalid seed size 64 in " + p},
      {"empty block", PemEncode("ED25519 PRIVATE KEY", ""), "invalid seed size 0 in " + p},
      {"no block", "not a key\n", "no PEM block in " + p},
      {"empty file", "", "no PEM block in " + p},
  };
  for (const auto& c : cases) {
    writeText(p, c.content);
    auto r = LoadSigningKey(p);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }

  std::string missing = dir_ + "/missing.key";
  auto r = LoadSigningKey(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "read " + missing + ": open " + missing + ": no such file or directory");
  // The cause survives the added "read" prefix, so callers can tell a missing file from other
  // failures without parsing the text.
  EXPECT_TRUE(base::IsNotExist(r.error()));
  EXPECT_FALSE(fs::exists(missing));  // no key is made in its place
}

TEST_F(KeysTest, WriteFailuresNameTheFile) {
  // The 32-byte public key stands in for a private key of the wrong size; it is refused before a
  // file is created.
  auto bad = writePrivateKey(dir_ + "/short.key", pub_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "write private key " + dir_ + "/short.key: invalid private key size 32");
  EXPECT_FALSE(fs::exists(dir_ + "/short.key"));

  // The public key cannot be written over a non-empty directory; the private key stays written.
  std::string pub_path = dir_ + "/pubdir";
  // The child directory keeps `pubdir` non-empty, so the final rename onto it has to fail.
  fs::create_directories(pub_path + "/x");
  auto r = SaveKeypairAt(dir_ + "/a.key", pub_path, pub_, priv_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("write public key " + pub_path + ": rename "))
      << r.error().Message();
  ASSERT_NE(r.error().As<base::PathError>(), nullptr);
  EXPECT_EQ(LoadSigningKey(dir_ + "/a.key").value(), priv_);
}

TEST_F(KeysTest, ArchiveKeyNamesFilesAfterTheDIDKey) {
  mode_t old = umask(0);
  std::string did = ComputeDIDKey(pub_);
  auto r = ArchiveKey(dir_, did, pub_, priv_);
  umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  // "did:key:" is 8 characters; substr(8) drops them and the file name has "did-key-" in their
  // place.
  std::string base = dir_ + "/rotated/did-key-" + did.substr(8);
  EXPECT_EQ(modeOf(dir_ + "/rotated"), 0700u);
  EXPECT_EQ(modeOf(base + ".key"), 0600u);
  EXPECT_EQ(modeOf(base + ".pub"), 0644u);
  EXPECT_EQ(LoadSigningKey(base + ".key").value(), priv_);
  EXPECT_EQ(PemDecodeFirst(slurp(base + ".pub"))->bytes, pub_);

  // A second archive into the existing folder works too.
  Keypair other = GenerateKeypair().value();
  ASSERT_TRUE(ArchiveKey(dir_, ComputeDIDKey(other.public_key), other.public_key, other.private_key)
                  .has_value());
  // Two archived pairs of two files each make 4, which also shows that the atomic writes left no
  // temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/rotated"), fs::directory_iterator()), 4);
}

TEST_F(KeysTest, ArchiveKeyRefusesANameThatIsNotADIDKey) {
  for (std::string did : {"did:key:z/../../escape", "../x", ""}) {
    auto r = ArchiveKey(dir_, did, pub_, priv_);
    ASSERT_FALSE(r.has_value()) << did;
    EXPECT_TRUE(r.error().Message().starts_with("archive key: invalid did:key")) << did;
  }
  // The name is checked before the directory is made, so refusals leave nothing behind.
  EXPECT_FALSE(fs::exists(dir_ + "/rotated"));
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "escape.key"));

  // A regular file now holds the name of the directory, so the did:key passes its check and the
  // failure comes from creating the directory.
  std::ofstream(dir_ + "/rotated") << "a file";
  auto r = ArchiveKey(dir_, ComputeDIDKey(pub_), pub_, priv_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "create rotated dir: mkdir " + dir_ + "/rotated: not a directory");
}

}  // namespace
}  // namespace vrelid
