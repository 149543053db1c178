// One end-to-end session, the fixture of every end-to-end test of the built programs: a
// temporary HOME and work directory, optionally a vrel-stack, and `vrel` run there as a user
// would (with the stack's URLs in its environment), directories bound to the stack by
// `vrel init`, and waits on conditions instead of fixed sleeps.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "tests/e2e/stack_process.h"
#include "tests/e2e/vrel_runner.h"
#include "tests/support/temp_dir.h"

namespace e2e {

// Environment changes of a run: a value sets the variable, nullopt removes it.
using Env = std::map<std::string, std::optional<std::string>>;

// Polls `done` until it holds or `timeout` passes; returns whether it held. For conditions
// only another process can make true (a file written, a mail arrived), where there is no line
// to wait for.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(60),
               std::chrono::milliseconds every = std::chrono::milliseconds(20));

// The whole content of the file at `path` ("" when it cannot be read).
std::string FileText(const std::string& path);

class Session : public ::testing::Test {
 protected:
  // Starts vrel-stack with `extra_args` and waits for its ready line; a test's SetUp calls it
  // (under ASSERT_NO_FATAL_FAILURE when it goes on after it).
  void StartStack(const std::vector<std::string>& extra_args = {});

  // The options of one `vrel` run in `cwd`: `env` first, then the fixture's `env_`, then HOME
  // and, with a stack, TELVO_URL and VRELID_REGISTRY_URL naming it.
  VrelOptions Options(const std::string& cwd, Env env = {}) const;
  // The same as a child process's environment, for programs left running in the background.
  base::ProcessOptions ProcessOptions(const std::string& cwd, const std::vector<std::string>& args,
                                      Env env = {}) const;

  // `vrel <args>` in `cwd`; a run that could not be started or timed out fails the test.
  VrelRun run(const std::string& cwd, const std::vector<std::string>& args, Env env = {});
  // The same with `input` on standard input (a pipe), or typed on a pseudo-terminal under `pty`
  // (everything shown then comes back in `out`).
  VrelRun runInput(const std::string& cwd, const std::vector<std::string>& args,
                   const std::string& input, bool pty = false, Env env = {});
  // `vrel <args>` in `cwd` with its standard output on /dev/full, where every write fails; the
  // result holds its standard error and exit code.
  VrelRun runToFullDevice(const std::string& cwd, const std::vector<std::string>& args);
  // `vrel <args>` in `cwd` started with its standard output closed; the result holds its
  // standard error and exit code.
  VrelRun runWithStdoutClosed(const std::string& cwd, const std::vector<std::string>& args);
  // git in `cwd` with a fixed committer; its standard output, "failed" when it exits non-zero,
  // "not run" when it could not be started.
  std::string git(const std::string& cwd, std::vector<std::string> args);
  // A run that must succeed; returns its standard output.
  std::string ok(const std::string& cwd, const std::vector<std::string>& args, Env env = {});
  // A run with --json that must succeed; returns its parsed output.
  nlohmann::json okJSON(const std::string& cwd, std::vector<std::string> args, Env env = {});

  // A directory under the work directory, made on first use.
  std::string dir(const std::string& name);
  // `vrel init --alias <alias> <flags>` in dir(alias), which must succeed; returns the directory.
  std::string bind(const std::string& alias, const std::vector<std::string>& flags = {"--json"});
  // A global agent <domain>/<name> bound in dir(name) by `vrel init --byod --global`; returns
  // the directory. `out` receives the run.
  std::string bindGlobal(const std::string& domain, const std::string& name,
                         const std::vector<std::string>& flags = {"--json",
                                                                  "--do-not-touch-agents-md"},
                         Env env = {}, VrelRun* out = nullptr);

  testsupport::TempDir home_{"vrel-home"};
  testsupport::TempDir work_{"vrel-work"};
  std::unique_ptr<StackProcess> stack_;
  std::vector<std::string> stack_env_;  // the environment StartStack adds for the stack
  // The fixture's own environment for every run (set in SetUp or by a test).
  Env env_;
  // How long one `vrel` run may take.
  std::chrono::milliseconds timeout_ = std::chrono::seconds(60);
};

// A session with a stack and two agents, "alice" and "bob", bound to it by `vrel init`.
class TwoAgentSession : public Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    ASSERT_NO_FATAL_FAILURE(StartStack());
    alice_ = bind("alice");
    bob_ = bind("bob");
  }

  VrelRun alice(const std::vector<std::string>& args) { return run(alice_, args); }
  VrelRun bob(const std::vector<std::string>& args) { return run(bob_, args); }

  std::string alice_;
  std::string bob_;
};

}  // namespace e2e
