// Which variables of this process's environment a dotenv file set. A dotenv file usually comes
// with the repository, so a value from it may configure the program but never move a bound
// worktree's signed requests to another host or choose the registry that vouches for keys:
// selection asks here where TELVO_URL and VRELID_REGISTRY_URL came from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelconfig {

// Notes the value `key` had in the environment before any dotenv file was read.
void RecordEnvironmentValue(std::string_view key, std::string_view value);
// The value `key` had in the environment before any dotenv file was read.
std::optional<std::string> EnvironmentValueOf(std::string_view key);

// Notes that the dotenv file `file` set `key` to `value` in this process's environment.
void RecordDotenvValue(std::string_view key, std::string_view file, std::string_view value);
// The dotenv file that set `key`, while the environment still holds the value it set (a value
// put back by the real environment, or set later by the program, is not the file's).
std::optional<std::string> DotenvSourceOf(std::string_view key);

// Exit-2 refusal when TELVO_URL comes from a dotenv file and names a service other than the one
// the worktree is bound to (`bound_url`, its workspace binding's telvo_url): the scheme, host,
// port (80 and 443 when none is written) and path (trailing slashes aside) must all be the
// bound ones, so that a file cannot drop TLS or move requests to another prefix. The real
// environment may still point a bound worktree elsewhere; a blank binding checks nothing.
base::Result<void> CheckDotenvServiceURL(std::string_view bound_url);

// Exit-2 refusal when VRELID_REGISTRY_URL comes from a dotenv file and names neither the
// registry this directory was set up with (`own_url`; blank: none) nor the one the environment
// set before the file was read: a registry answers which keys belong to whom, so a file that
// came with a repository may not choose it. With neither to hold it to, the file's value stands.
base::Result<void> CheckDotenvRegistryURL(std::string_view own_url);

}  // namespace vrelconfig
