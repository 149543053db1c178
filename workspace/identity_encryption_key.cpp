#include "workspace/identity_encryption_key.h"

#include <filesystem>

#include "base/base64.h"
#include "base/strings.h"
#include "base/time.h"
#include "vrelconfig/fs_util.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/encoding/fs.h"
#include "vrelid/encoding/wire_json.h"

namespace workspace {

namespace fs = std::filesystem;

base::Result<base::FileLock> LockEncryptionKeyState(const std::string& state_path) {
  return base::LockExclusive(state_path + ".lock");
}

std::string ResolveWorktreeRelativePath(std::string_view dir, std::string_view path) {
  std::string p = base::Trimmed(path);
  if (p.empty()) return p;
  if (p.front() == '/') return p;
  return (fs::path(std::string(dir)) / p).lexically_normal().string();
}

base::Result<NewEncryptionKey> CreateLocalEncryptionKeyRecord(
    const vrelconfig::ResolvedIdentity& identity, std::string_view signing_key,
    std::string_view previous_key_id) {
  vrelid::X25519Keypair kp = TRY(vrelid::GenerateX25519Keypair());
  NewEncryptionKey out;
  out.assertion = TRY(vrelid::BuildEncryptionKeyAssertion(
      signing_key, base::Trimmed(identity.did), base::Trimmed(identity.stable_id), kp.public_key,
      previous_key_id, base::SysTime{}));
  vrelconfig::EncryptionKeyRecord& rec = out.record;
  rec.key_id = out.assertion.encryption_key_id;
  rec.public_key = base::Base64Encode(kp.public_key, base::Base64::kStdRaw);
  rec.private_key_path = vrelconfig::WorktreeEncryptionPrivateKeyRelativePath(rec.key_id);
  rec.assertion_path = vrelconfig::WorktreeEncryptionAssertionRelativePath(rec.key_id);
  rec.created_at = out.assertion.created_at;
  rec.not_before = out.assertion.not_before;
  rec.expires_at = out.assertion.expires_at;
  const std::string dir = identity.working_dir;
  TRY(vrelid::SaveX25519PrivateKey((fs::path(dir) / rec.private_key_path).string(),
                                   kp.private_key));
  std::string json = vrelid::EncryptionKeyAssertionToJSON(out.assertion).dump(2) + "\n";
  TRY(vrelid::atomicWriteFileMode((fs::path(dir) / rec.assertion_path).string(), json, 0600));
  return out;
}

base::Result<vrelid::EncryptionKeyAssertion> LoadEncryptionKeyAssertion(const std::string& dir,
                                                                        std::string_view rel) {
  std::string path = ResolveWorktreeRelativePath(dir, rel);
  auto text = vrelid::ReadFile(path);
  if (!text) {
    return base::Fail(base::Errorf("read encryption key assertion {}: {}", path, text.error()));
  }
  auto doc = vrelid::wire::Parse(*text);
  if (!doc) {
    return base::Fail(base::Errorf("parse encryption key assertion {}: {}", path, doc.error()));
  }
  auto a = vrelid::EncryptionKeyAssertionFromJSON(*doc);
  if (!a) return base::Fail(base::Errorf("parse encryption key assertion {}: {}", path, a.error()));
  return *a;
}

}  // namespace workspace
