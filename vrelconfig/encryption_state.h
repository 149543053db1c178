// `.vrel/encryption.yaml`: the X25519 encryption keys kept by a directory (current and earlier
// ones, so old messages stay readable) and which one is active, with the names of the key and
// assertion files under `.vrel/encryption-keys/`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vrelconfig {

struct EncryptionKeyRecord {
  std::string key_id;            // "sha256:..."; unique within the file
  std::string public_key;        // unpadded standard base64
  std::string private_key_path;  // relative to the worktree root
  std::string assertion_path;    // relative to the worktree root; left out when empty
  std::string created_at;
  std::string not_before;
  std::string expires_at;
  std::string published_at;  // left out when empty

  bool operator==(const EncryptionKeyRecord&) const = default;
};

struct EncryptionKeyState {
  std::string active_key_id;  // left out when empty
  std::vector<EncryptionKeyRecord> keys;

  // The first record whose trimmed key id equals the trimmed active key id exactly; nullptr
  // when blank or unmatched.
  EncryptionKeyRecord* ActiveRecord();
  const EncryptionKeyRecord* ActiveRecord() const;

  // The same search for `key_id`.
  EncryptionKeyRecord* RecordForKeyID(std::string_view key_id);
  const EncryptionKeyRecord* RecordForKeyID(std::string_view key_id) const;

  // Replaces the record with the same key id in place, or appends; then normalises (a record
  // with a blank key id disappears). The active key id is left to the caller.
  void UpsertRecord(EncryptionKeyRecord record);

  bool operator==(const EncryptionKeyState&) const = default;
};

// <cleaned dir>/.vrel/encryption.yaml.
std::string WorktreeEncryptionStatePath(std::string_view dir);

// ".vrel/encryption-keys/<base>.x25519.key" and ".vrel/encryption-keys/<base>.assertion.json",
// relative to the worktree root, for the file-name base of `key_id`.
std::string WorktreeEncryptionPrivateKeyRelativePath(std::string_view key_id);
std::string WorktreeEncryptionAssertionRelativePath(std::string_view key_id);

// Reads (absence is returned as a not-exist error), decodes leniently and normalises.
base::Result<EncryptionKeyState> LoadEncryptionKeyStateFrom(const std::string& path);

// Normalises `*state` in place and writes it with mode 0600.
base::Result<void> SaveEncryptionKeyStateTo(const std::string& path, EncryptionKeyState* state);

}  // namespace vrelconfig
