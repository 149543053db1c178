// The newest audit-log head this user's commands verified for each identity, kept on disk so
// that a later command can tell a registry answer that went back in time (an older key record
// or a log cut short before a rotation) from a current one. A head only ever moves forward here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vrelid/identity/did_log.h"

namespace vrelid {

// The head recorded under `key` (a registry and a did:vrel) in the file at `path`; nothing when
// the file or the entry does not exist, or the file cannot be read (a warning-free miss: the
// in-memory head of the process still applies).
std::optional<VerifiedLogHead> LoadSeenLogHead(const std::string& path, std::string_view key);

// Records `head` under `key` unless the file already holds a head at the same or a later seq.
// Holds the file's lock across the read and the write, so concurrent commands never lower it.
base::Result<void> RecordSeenLogHead(const std::string& path, std::string_view key,
                                     const VerifiedLogHead& head);

}  // namespace vrelid
