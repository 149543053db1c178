// The local end-to-end encryption key of a self-custodial identity: its files, its state lock,
// the assertion that binds it to the identity, its setup, rotation and publication (`vrel id
// encryption-key`; `vrel id create` makes the first key with the same pieces).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file_lock.h"
#include "clientsetup/selection.h"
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

// The E2E key state at `state_path`; an empty state when there is no file yet.
base::Result<vrelconfig::EncryptionKeyState> LoadEncryptionKeyStateOrEmpty(
    const std::string& state_path);

// The assertion file of a key record (`rel` relative to the worktree `dir`), read and parsed.
base::Result<vrelid::EncryptionKeyAssertion> LoadEncryptionKeyAssertion(const std::string& dir,
                                                                        std::string_view rel);

// The path trimmed; an absolute path unchanged; a relative one joined to `dir` and cleaned.
std::string ResolveWorktreeRelativePath(std::string_view dir, std::string_view path);

// ---- setup and rotation ----

// The identity whose key is meant in `dir`: an active team certificate, else the identity
// file, else the bare signing key.
base::Result<vrelconfig::ResolvedIdentity> ResolveIdentityForEncryptionKeyForDir(
    std::string_view dir);

struct PublishedTargets {
  std::vector<std::string> published;
  std::vector<std::string> skipped;
};
// Publishes the assertion at the identity's registry (for a did:vrel) and at the service (for
// a workspace binding, whose client `selection` picks under `selection_ctx`).
// `accepted`, when given, counts the targets that took it, also when a later one fails.
base::Result<PublishedTargets> PublishIdentityEncryptionKey(
    const base::Context& selection_ctx, const base::Context& ctx,
    const clientsetup::SelectionOptions& selection, const vrelconfig::ResolvedIdentity& identity,
    const vrelid::EncryptionKeyAssertion& assertion, int* accepted = nullptr);

struct EncryptionKeySetupOptions {
  std::string dir;      // the worktree
  bool rotate = false;  // a new key even when the active one is sound
  clientsetup::SelectionOptions selection;
};
struct EncryptionKeySetupResult {
  std::string status;  // "created", "rotated" or "published"
  std::string dir;     // the identity's worktree
  vrelconfig::EncryptionKeyRecord record;
  std::string state_path;
  std::vector<std::string> published, skipped;
};
// Makes (or, with `rotate`, replaces) the active E2E key and publishes it (30 s). A sound
// active key is published again; one whose assertion no longer matches the identity's keys is
// replaced. A replacement is listed in the state before it is published and becomes active only
// once published, so a failed publication leaves the earlier key active; earlier keys stay listed
// for reading. A replacement that every target refused is taken out again; one whose
// publication may have reached a target stays listed as the pending replacement, and the next
// setup or rotation publishes and activates that one instead of making another. The key state is
// changed under its lock.
base::Result<EncryptionKeySetupResult> SetUpIdentityEncryptionKey(
    const base::Context& ctx, const EncryptionKeySetupOptions& options);

}  // namespace workspace
