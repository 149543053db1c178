// Which variables of this process's environment a dotenv file set. A dotenv file usually comes
// with the repository, so a value from it may configure the program but never move a bound
// worktree's signed requests to another host: selection asks here where TELVO_URL came from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelconfig {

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

}  // namespace vrelconfig
