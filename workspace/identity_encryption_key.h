// The local end-to-end encryption key of a self-custodial identity: its files, its state lock
// and the assertion that binds it to the identity, shared by `vrel id encryption-key` and
// `vrel id create`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_lock.h"
#include "vrelconfig/encryption_state.h"
#include "vrelconfig/identity.h"
#include "vrelid/identity/encryption_key.h"

namespace workspace {

struct NewEncryptionKey {
  vrelconfig::EncryptionKeyRecord record;
  vrelid::EncryptionKeyAssertion assertion;
};

// A new X25519 key bound to the identity by an assertion signed with `signing_key`; its key
// and assertion files are written under the identity's working directory. The caller makes
// the record active and saves the state.
base::Result<NewEncryptionKey> CreateLocalEncryptionKeyRecord(
    const vrelconfig::ResolvedIdentity& identity, std::string_view signing_key,
    std::string_view previous_key_id);

// Serialises the changes to a worktree's E2E key state (`encryption.yaml` at `state_path`):
// every writer holds it from reading the state to writing it back. It waits for the holder.
base::Result<base::FileLock> LockEncryptionKeyState(const std::string& state_path);

// The assertion file of a key record (`rel` relative to the worktree `dir`), read and parsed.
base::Result<vrelid::EncryptionKeyAssertion> LoadEncryptionKeyAssertion(const std::string& dir,
                                                                        std::string_view rel);

// The path trimmed; an absolute path unchanged; a relative one joined to `dir` and cleaned.
std::string ResolveWorktreeRelativePath(std::string_view dir, std::string_view path);

}  // namespace workspace
