// Runs the built `vrel` for an end-to-end test as a user would: given arguments, extra
// environment, working directory and standard input; returns what it printed and its exit code.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace e2e {

struct VrelRun {
  std::string out;
  std::string err;
  int code = -1;  // exit code; 128 + signal when killed
};

struct VrelOptions {
  std::string cwd;                                        // required
  std::map<std::string, std::optional<std::string>> env;  // nullopt removes a variable
  std::string input;                                      // standard input (then end of file)
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// The path of the built program (VREL_BIN).
std::string VrelBinary();

// The command line and environment of `vrel <args>`: this process's environment with the update
// check off and no service, registry or key chosen, then the changes in `options.env`; the
// caller sets what to capture.
base::ProcessOptions VrelProcessOptions(const std::vector<std::string>& args,
                                        const VrelOptions& options);

// Runs `vrel <args>`; the child gets this process's environment with HOME, XDG_CONFIG_HOME and
// the update check switched off unless `env` says otherwise.
base::Result<VrelRun> RunVrel(const std::vector<std::string>& args, const VrelOptions& options);

// The same under a pseudo-terminal: standard input, output and error are the terminal, so
// everything printed (questions, the echo of the answers, results) comes back in `out`.
base::Result<VrelRun> RunVrelPTY(const std::vector<std::string>& args, const VrelOptions& options);

}  // namespace e2e
