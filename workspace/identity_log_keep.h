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

}  // namespace workspace
