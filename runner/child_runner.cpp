#include "runner/child_runner.h"

#include <signal.h>

#include <optional>
#include <thread>

#include "base/process.h"
#include "base/strings.h"

namespace runner {

namespace {

using base::Process;

// How long output may stay quiet after the program exited (or the run was stopped) before the
// runner stops waiting for descendants that hold the output open.
constexpr std::chrono::milliseconds kOutputLinger{1000};

// The program ends with the thread that waits for it, even when this process is killed outright
// and has no chance to stop it: an agent left running on its own would work beside the next
// runner started in the same directory.
constexpr int kAgentDiesWithUs = SIGKILL;

// Kills the program's process group as soon as the run's context ends (canceled or past its
// deadline); stopped when the run is over.
class GroupKiller {
 public:
  GroupKiller(const base::Context& ctx, Process* proc) {
    auto [watch, stop] = ctx.WithCancel();
    stop_ = std::move(stop);
    thread_ = std::jthread([ctx, watch, proc] {
      // Ends on the run's end (cancel or deadline, inherited) or on our own stop.
      (void)watch.SleepFor(std::chrono::hours(24 * 365));
      if (ctx.Done()) proc->Signal(SIGKILL);
    });
  }
  ~GroupKiller() {
    stop_();
    thread_.join();
  }
  GroupKiller(const GroupKiller&) = delete;
  GroupKiller& operator=(const GroupKiller&) = delete;

 private:
  std::function<void()> stop_;
  std::jthread thread_;
};

ReadFunc outputOf(Process* proc, Process::Stream which, const base::Context& ctx) {
  return [proc, which, ctx](std::span<char> buf) {
    return proc->ReadOutput(which, ctx, buf, kOutputLinger);
  };
}

// The program has been started: wait for it (the killer ends it when the context ends).
int waitFor(Process* proc) {
  auto status = proc->Wait(base::Context::Background());
  return status.value_or(-1);
}

base::Result<void> runPTY(const base::Context& ctx, const std::string& dir,
                          const std::vector<std::string>& argv, const LineFunc& on_line,
                          const CommandOutputSinks& sinks) {
  base::ProcessOptions options{
      .args = argv, .cwd = dir, .pty = true, .parent_death_signal = kAgentDiesWithUs};
  auto proc = TRY(Process::Start(std::move(options)));
  GroupKiller killer(ctx, proc.get());
  if (sinks.stdin_ready) {
    sinks.stdin_ready(std::make_shared<FdInputWriter>(proc->TakeStdin()));
  }
  auto scanned = ScanCommandPipe(outputOf(proc.get(), Process::Stream::kStdout, ctx), on_line,
                                 sinks.pty_partial, false, true);
  int status = waitFor(proc.get());
  TRY(ctx.Err());
  if (!scanned) return base::Fail(scanned.error());
  if (auto err = base::ExitStatusError(status)) return base::Fail(*err);
  return {};
}

base::Result<void> runPipes(const base::Context& ctx, const std::string& dir,
                            const std::vector<std::string>& argv, const LineFunc& on_line,
                            const CommandOutputSinks& sinks) {
  base::ProcessOptions options{.args = argv,
                               .cwd = dir,
                               .capture_stdout = true,
                               .capture_stderr = true,
                               .stdin_pipe = sinks.stdin_ready || !sinks.stdin_text.empty(),
                               .new_process_group = true,
                               .parent_death_signal = kAgentDiesWithUs};
  auto proc = TRY(Process::Start(std::move(options)));
  GroupKiller killer(ctx, proc.get());

  // Standard error is read from the start, so a program that writes much of it before reading
  // its input cannot block on a full pipe while we write the prompt.
  std::optional<base::Result<std::string>> stderr_result;
  std::jthread stderr_task([&] {
    stderr_result = ScanCommandPipe(outputOf(proc.get(), Process::Stream::kStderr, ctx),
                                    sinks.stderr_line, sinks.stderr_partial, true, false);
  });

  if (!sinks.stdin_text.empty()) {
    auto wrote = proc->WriteStdin(sinks.stdin_text);
    if (!wrote) {
      proc->CloseStdin();
      // What is left of the program is no use without its prompt.
      proc->Signal(SIGKILL);
      stderr_task.join();
      (void)waitFor(proc.get());
      TRY(ctx.Err());
      return base::Fail(wrote.error());
    }
    if (!sinks.stdin_ready) proc->CloseStdin();
  }
  if (sinks.stdin_ready) {
    sinks.stdin_ready(std::make_shared<FdInputWriter>(proc->TakeStdin()));
  }

  auto scanned = ScanCommandPipe(outputOf(proc.get(), Process::Stream::kStdout, ctx), on_line,
                                 sinks.stdout_partial, false, true);
  stderr_task.join();
  int status = waitFor(proc.get());
  TRY(ctx.Err());
  if (!scanned) return base::Fail(scanned.error());
  if (!*stderr_result) return base::Fail(stderr_result->error());
  auto exit = base::ExitStatusError(status);
  if (!exit) return {};
  std::string_view err_text = base::TrimSpace(**stderr_result);
  if (err_text.empty()) return base::Fail(*exit);
  return base::Fail(base::Errorf("{}: {}", *exit, err_text));
}

}  // namespace

base::Result<void> RealCommandRunner(const base::Context& ctx, const std::string& dir,
                                     const std::vector<std::string>& argv, const LineFunc& on_line,
                                     const CommandOutputSinks* extras) {
  if (argv.empty()) return base::Fail("empty command");
  static const CommandOutputSinks kNone;
  const CommandOutputSinks& sinks = extras != nullptr ? *extras : kNone;
  if (sinks.use_pty) return runPTY(ctx, dir, argv, on_line, sinks);
  return runPipes(ctx, dir, argv, on_line, sinks);
}

}  // namespace runner
