// Running a helper program (git) to its end and capturing what it prints.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

struct CommandOutput {
  std::string out;
  std::string err;
  int exit_code = 0;
};

// Runs args[0] (looked up in PATH) with stdin from /dev/null. A program that cannot be started
// is an error; a non-zero exit is an error "<program> <args...>: exit status N: <stderr>"
// unless `allow_failure` is set, in which case the output and code are returned. The names in
// `unset_env` are left out of the environment the program gets; `set_env` ("NAME=value") is
// added to it, in place of any inherited value of the same name.
Result<CommandOutput> RunCommand(const Context& ctx, const std::vector<std::string>& args,
                                 bool allow_failure = false,
                                 const std::vector<std::string>& unset_env = {},
                                 const std::vector<std::string>& set_env = {});

}  // namespace base
