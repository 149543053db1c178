// The audit log of a directory's global identity, kept beside its keys: what the registry
// served for it, verified from the first entry and ending at the key the directory signs with.
// A local stack that restarts forgets every identity; with the kept log the identity is handed
// back exactly as it was signed, so every client that verified its log before finds the same
// head again instead of a new, shorter log it must take for a rollback.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/identity/did_log.h"
#include "vrelid/registry/registry_client.h"

namespace workspace {

// The file the log is kept in: `.vrel/did-log.json` of the directory.
std::string KeptIdentityLogPath(std::string_view dir);

// Reads the identity's log at `registry_url` and keeps it in `dir` when it verifies, belongs to
// `did_vrel` and ends at `current_did_key`. A log that is not all of that is not kept (an error
// says why); the file is left as it was.
base::Result<void> KeepIdentityLog(const base::Context& ctx, vrelid::RegistryClient& registry,
                                   std::string_view registry_url, std::string_view dir,
                                   std::string_view did_vrel, std::string_view current_did_key);

// The log kept in `dir` for `did_vrel`, verified again; nothing when none is kept, or when the
// file holds another identity's log or one that does not verify.
std::optional<std::vector<vrelid::DidKeyEvidence>> LoadKeptIdentityLog(std::string_view dir,
                                                                       std::string_view did_vrel);

// A key rotation's entry, signed and kept before it is sent, so that a rotation cut short at any
// step (or one a restarted registry forgot) goes on with the very entry its peers may have
// seen, not a new one: in the rotation directory `rotation_dir` beside the pending rotation.
std::string PendingRotationEntryPath(std::string_view rotation_dir, std::string_view did_vrel);
base::Result<void> SavePendingRotationEntry(std::string_view rotation_dir,
                                            std::string_view did_vrel,
                                            const vrelid::DidKeyEvidence& entry);
std::optional<vrelid::DidKeyEvidence> LoadPendingRotationEntry(std::string_view rotation_dir,
                                                               std::string_view did_vrel);

// `log` continued by `entry` when the entry follows its head and the whole verifies.
std::optional<std::vector<vrelid::DidKeyEvidence>> ContinuedIdentityLog(
    std::vector<vrelid::DidKeyEvidence> log, const vrelid::DidKeyEvidence& entry,
    std::string_view did_vrel);

// The log kept in `dir`, continued by the pending rotation's entry in `rotation_dir` when it
// follows the kept head; the file is left as it was otherwise.
base::Result<void> KeepPendingRotationEntry(std::string_view dir, std::string_view rotation_dir,
                                            std::string_view did_vrel);

}  // namespace workspace
