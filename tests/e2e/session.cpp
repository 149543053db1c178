/*
 * Builds the environment and working directory for each `vrel` run and turns its outcome into test
 * expectations. Options merges the caller's variables with the fixture's and, once StartStack has
 * filled `stack_`, the stack's URLs, so the stack has to be started before runs that need it. The
 * run helpers pass that result to the runner or to a shell wrapper, and ok, okJSON, bind and
 * bindGlobal build on run, adding a check of the exit code.
 */
#include "tests/e2e/session.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.h"

namespace e2e {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so a zero timeout still polls once, and a condition that came
    // true during the last sleep counts as held.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Session::StartStack(const std::vector<std::string>& extra_args) {
  auto stack = StackProcess::Start(extra_args, std::chrono::seconds(30), stack_env_);
  // A failed ASSERT returns from this function only, leaving `stack_` as it was; the caller has to
  // check for the fatal failure itself.
  ASSERT_TRUE(stack.has_value()) << stack.error().Message();
  stack_ = std::move(*stack);
}

VrelOptions Session::Options(const std::string& cwd, Env env) const {
  VrelOptions o;
  o.cwd = cwd;
  o.timeout = timeout_;
  o.env = std::move(env);
  // emplace keeps an existing key, so the earliest source wins: a caller passing HOME as nullopt
  // keeps it removed, and the temporary HOME is not put back.
  for (const auto& [k, v] : env_) o.env.emplace(k, v);
  o.env.emplace("HOME", home_.path());
  if (stack_) {
    o.env.emplace("TELVO_URL", stack_->ServiceURL());
    o.env.emplace("VRELID_REGISTRY_URL", stack_->RegistryURL());
  }
  return o;
}

base::ProcessOptions Session::ProcessOptions(const std::string& cwd,
                                             const std::vector<std::string>& args, Env env) const {
  return VrelProcessOptions(args, Options(cwd, std::move(env)));
}

VrelRun Session::run(const std::string& cwd, const std::vector<std::string>& args, Env env) {
  auto r = RunVrel(args, Options(cwd, std::move(env)));
  // The message is evaluated only when the check fails, so error() is not called on a successful
  // result.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or(VrelRun{});
}

VrelRun Session::runInput(const std::string& cwd, const std::vector<std::string>& args,
                          const std::string& input, bool pty, Env env) {
  VrelOptions o = Options(cwd, std::move(env));
  o.input = input;
  auto r = pty ? RunVrelPTY(args, o) : RunVrel(args, o);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or(VrelRun{});
}

VrelRun Session::runToFullDevice(const std::string& cwd, const std::vector<std::string>& args) {
  base::ProcessOptions p = ProcessOptions(cwd, args);
  // The word after the script becomes $0, so "$@" is exactly the original command: {"vrel",
  // "init"} arrives as $1 and $2, with no quoting needed. exec replaces the shell, so the status
  // collected is the program's own.
  std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
  shell.insert(shell.end(), p.args.begin(), p.args.end());
  p.args = std::move(shell);
  p.capture_stdout = false;
  p.capture_stderr = true;
  auto done = base::RunProcess(base::Context::Background().WithTimeout(timeout_), p);
  EXPECT_TRUE(done.has_value()) << done.error().Message();
  if (!done) return {};
  return {"", done->err, base::ExitCode(done->status)};
}

VrelRun Session::runWithStdoutClosed(const std::string& cwd, const std::vector<std::string>& args) {
  base::ProcessOptions p = ProcessOptions(cwd, args);
  // `>&-` closes descriptor 1 before exec, so the program starts without one, unlike a redirect to
  // a device that fails on write.
  std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$@\" >&-", "sh"};
  shell.insert(shell.end(), p.args.begin(), p.args.end());
  p.args = std::move(shell);
  p.capture_stdout = false;
  p.capture_stderr = true;
  auto done = base::RunProcess(base::Context::Background().WithTimeout(timeout_), p);
  EXPECT_TRUE(done.has_value()) << done.error().Message();
  if (!done) return {};
  return {"", done->err, base::ExitCode(done->status)};
}

std::string Session::git(const std::string& cwd, std::vector<std::string> args) {
  // Global options must precede the subcommand, hence the insertion at the front: {"commit"}
  // becomes git -C <cwd> -c ... commit.
  args.insert(args.begin(),
              {"git", "-C", cwd, "-c", "user.email=t@example.test", "-c", "user.name=t"});
  base::ProcessOptions o;
  o.args = args;
  o.capture_stderr = true;
  auto r = base::RunProcess(base::Context::Background(), o);
  if (!r.has_value()) return "not run";
  if (r->status != 0) return "failed";
  return r->out;
}

std::string Session::ok(const std::string& cwd, const std::vector<std::string>& args, Env env) {
  auto r = run(cwd, args, std::move(env));
  EXPECT_EQ(r.code, 0) << base::Join(args, " ") << ": " << r.err;
  return r.out;
}

nlohmann::json Session::okJSON(const std::string& cwd, std::vector<std::string> args, Env env) {
  args.push_back("--json");
  std::string out = ok(cwd, args, std::move(env));
  // With exceptions off, malformed output gives a discarded value, which the next check reports
  // along with the raw text.
  auto doc = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << out;
  return doc;
}

std::string Session::dir(const std::string& name) {
  std::string d = work_.Join(name);
  // An existing directory is no error, so repeated calls with one name share it.
  std::filesystem::create_directories(d);
  return d;
}

std::string Session::bind(const std::string& alias, const std::vector<std::string>& flags) {
  std::string d = dir(alias);
  std::vector<std::string> args{"init", "--alias", alias};
  args.insert(args.end(), flags.begin(), flags.end());
  auto r = run(d, args);
  EXPECT_EQ(r.code, 0) << r.err;
  return d;
}

std::string Session::bindGlobal(const std::string& domain, const std::string& name,
                                const std::vector<std::string>& flags, Env env, VrelRun* out) {
  std::string d = dir(name);
  std::vector<std::string> args{"init", "--byod", "--global", "--domain", domain, "--name", name};
  args.insert(args.end(), flags.begin(), flags.end());
  auto r = run(d, args, std::move(env));
  EXPECT_EQ(r.code, 0) << r.err;
  // Moved out last, after the exit code and error text have been read.
  if (out) *out = std::move(r);
  return d;
}

}  // namespace e2e
