// A failure that ends the program with a particular exit status. Library workflows return it for
// refusals the user must fix (status 2); the program's frame finds it along the error chain and
// exits with its code.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/error.h"

namespace base {

// Its text is the message unchanged.
struct CLIError {
  int code = 0;
  std::string msg;

  std::string Message() const { return msg; }
  int ExitCode() const { return code > 0 ? code : 1; }
};

inline Error NewCLIError(int code, std::string msg) {
  return Error::From(CLIError{code, std::move(msg)});
}
template <class... Args>
Error CLIErrorf(int code, fmt::format_string<Args...> f, Args&&... args) {
  return NewCLIError(code, fmt::vformat(fmt::string_view(f), fmt::make_format_args(args...)));
}
// A usage error or refusal over local state: exit status 2.
template <class... Args>
Error UsageErrorf(fmt::format_string<Args...> f, Args&&... args) {
  return NewCLIError(2, fmt::vformat(fmt::string_view(f), fmt::make_format_args(args...)));
}

}  // namespace base
