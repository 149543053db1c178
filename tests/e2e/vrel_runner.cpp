#include "tests/e2e/vrel_runner.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"

namespace e2e {

base::ProcessOptions VrelProcessOptions(const std::vector<std::string>& args,
                                        const VrelOptions& options) {
  base::ProcessOptions o;
  o.args = {VrelBinary()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {"VREL_NO_UPDATE_CHECK=1", "TELVO_URL", "VRELID_REGISTRY_URL", "TELVO_API_KEY"};
  for (const auto& [k, v] : options.env) o.env.push_back(v ? k + "=" + *v : k);
  o.cwd = options.cwd;
  // A run ends with the test that started it, even one that aborts or is killed.
  o.parent_death_signal = SIGKILL;
  return o;
}

namespace {

base::Result<VrelRun> run(base::ProcessOptions o, const std::vector<std::string>& args,
                          const VrelOptions& options) {
  auto proc = base::Process::Start(std::move(o));
  if (!proc) return base::Fail(proc.error());
  auto ctx = base::Context::Background().WithTimeout(options.timeout);
  auto out = (*proc)->ReadAll(ctx, options.input);
  if (!out) {
    (*proc)->Stop(std::chrono::seconds(1));
    return base::Fail(base::Errorf("vrel {}: {}", base::Join(args, " "), out.error()));
  }
  return VrelRun{std::move(out->out), std::move(out->err), base::ExitCode(out->status)};
}

}  // namespace

std::string VrelBinary() { return VREL_BIN; }

base::Result<VrelRun> RunVrel(const std::vector<std::string>& args, const VrelOptions& options) {
  base::ProcessOptions o = VrelProcessOptions(args, options);
  // Standard input is a pipe (closed at once when there is no input), as from a shell.
  o.stdin_pipe = true;
  o.capture_stdout = true;
  o.capture_stderr = true;
  return run(std::move(o), args, options);
}

base::Result<VrelRun> RunVrelPTY(const std::vector<std::string>& args, const VrelOptions& options) {
  base::ProcessOptions o = VrelProcessOptions(args, options);
  o.pty = true;
  auto proc = base::Process::Start(std::move(o));
  if (!proc) return base::Fail(proc.error());
  auto ctx = base::Context::Background().WithTimeout(options.timeout);
  auto failed = [&](const base::Error& err) -> base::Result<VrelRun> {
    (*proc)->Stop(std::chrono::seconds(1));
    return base::Fail(base::Errorf("vrel {}: {}", base::Join(args, " "), err));
  };
  // The terminal echoes what is typed; answers are written all at once, as a user typing ahead.
  int terminal = (*proc)->TakeStdin();
  if (terminal >= 0 && !options.input.empty()) {
    (void)base::WriteAll(terminal, options.input);  // a child gone early is judged by its output
  }
  VrelRun run;
  char buf[8192];
  for (;;) {
    auto n = (*proc)->ReadOutput(base::Process::Stream::kStdout, ctx, buf);
    if (!n) {
      if (terminal >= 0) close(terminal);
      return failed(n.error());
    }
    if (*n == 0) break;
    run.out.append(buf, *n);
  }
  if (terminal >= 0) close(terminal);
  auto status = (*proc)->Wait(ctx);
  if (!status) return failed(status.error());
  run.code = base::ExitCode(*status);
  return run;
}

}  // namespace e2e
