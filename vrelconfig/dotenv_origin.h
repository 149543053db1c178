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

// Exit-2 refusals of a service (TELVO_URL) or registry (VRELID_REGISTRY_URL) URL that a dotenv
// file set, unless it names the same endpoint (scheme, host, port with 80 and 443 made explicit,
// path without trailing slashes) as the environment did before any file was read, or as this
// directory's binding (`bound_url`: the workspace binding's telvo_url; `own_url`: the registry
// the directory was set up with; blank: none). With neither to hold it to the file's value is
// refused too: the refusal names both sides and how to choose the value (export it). An empty
// (or blank) value is a choice as well: it is refused when the environment set a URL, which it
// would replace with the binding's or the default service.
base::Result<void> CheckDotenvServiceURL(std::string_view bound_url);
base::Result<void> CheckDotenvRegistryURL(std::string_view own_url);

}  // namespace vrelconfig
