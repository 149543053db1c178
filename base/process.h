// Child processes: spawn a program with its arguments, environment and working directory, read
// what it prints line by line, wait for a line that says it is ready, and stop it (SIGTERM, then
// SIGKILL when it lingers). Used by the command program, the agent runner and the end-to-end
// tests alike.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

struct ProcessOptions {
  // args[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> args = {};
  // "KEY=VALUE" entries that replace or extend the environment; a bare "KEY" removes it.
  std::vector<std::string> env = {};
  // When false the child starts from `env` alone instead of this process's environment.
  bool inherit_env = true;
  // Working directory of the child; empty keeps ours.
  std::string cwd = {};
  // Pipe the child's stdout (read it with ReadLine/WaitForLine/ReadAll) and stderr (ReadAll)
  // to us; otherwise they are shared with ours. Stdin is /dev/null unless `stdin_pipe` is set.
  bool capture_stdout = true;
  bool capture_stderr = false;
  bool stdin_pipe = false;
  // Outputs that are not captured go to /dev/null instead of being shared with ours.
  bool null_output = false;
  // The child leads a new process group, so that Signal reaches everything it starts (except
  // what moves to a group of its own).
  bool new_process_group = false;
  // The child runs on a new pseudo-terminal as the leader of a new session: its stdin, stdout
  // and stderr are the terminal, read and written through the stdout and stdin calls below.
  // No window size is set. The capture and pipe options above are ignored.
  bool pty = false;
  // When not 0, the child gets this signal as soon as the thread that started it ends, which
  // includes this process being killed (even by SIGKILL): a child that must not outlive us.
  // Start such a child from a thread that lives as long as the child does.
  int parent_death_signal = 0;
};

// The exit code of a wait status: the code for a normal exit, 128 + the signal number for a
// child killed by a signal (as shells report it).
int ExitCode(int wait_status);

// A child that did not exit with status 0, as an error detail: found with err.As<ExitError>().
struct ExitError {
  int wait_status = 0;
  // "exit status 3", or "signal: killed" for a child ended by a signal.
  std::string Message() const;
};

// Nothing for a clean exit (status 0); otherwise an error carrying ExitError.
std::optional<Error> ExitStatusError(int wait_status);

// Writes all of `data` to a pipe or terminal, waiting while it is full. A reader that went away
// is the error "write: Broken pipe", never a SIGPIPE that would end this process.
Result<void> WriteAll(int fd, std::string_view data);

// The parent-death signal (see ProcessOptions) of every child started from now on whose options
// name none; 0 for none, as at the start. A test program sets it once, so that whatever its tests
// start dies with it, even when it aborts or is killed. Children that must outlive the thread
// that starts them do not belong in such a program.
void SetDefaultParentDeathSignal(int sig);

class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(ProcessOptions options);

  // Stops the child (see Stop) unless it has been waited for.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Writes `data` to the child's stdin (stdin_pipe); CloseStdin sends end of file.
  Result<void> WriteStdin(std::string_view data);
  void CloseStdin();
  // Hands the write end of the child's stdin (the terminal under `pty`) to the caller, who
  // closes it; -1 when there is none. The child sees end of file once it is closed.
  int TakeStdin();

  // What a runner reads the child's output from. Under `pty` both are the terminal: use
  // kStdout.
  enum class Stream { kStdout, kStderr };

  // Waits for the child's next bytes on `which` and copies up to buf.size() of them; returns
  // their count, or 0 at the end of the output. The end is end of file, the terminal's
  // input/output error once the child has gone (`pty`), the first quiet moment after `ctx`
  // has ended, or, after the child has exited, `linger` without a byte: descendants that keep
  // the pipe open cannot hold the reader forever. Stdout and stderr may be read on two threads
  // at once.
  Result<size_t> ReadOutput(Stream which, const Context& ctx, std::span<char> buf,
                            std::chrono::milliseconds linger = std::chrono::seconds(1));

  // Sends `sig` to the child's process group when it leads one (new_process_group or pty), also
  // after the child itself was waited for, so that what it started is reached; otherwise to the
  // child alone while it has not been waited for. Safe to call from any thread.
  void Signal(int sig);

  // The next line of the child's stdout, without its newline. Fails at end of output (with the
  // unterminated tail in the message), when `ctx` ends, or on a line longer than
  // `kMaxLineBytes`.
  Result<std::string> ReadLine(const Context& ctx);

  // Reads lines until one starts with `prefix` and returns it; the lines before it are dropped.
  Result<std::string> WaitForLine(const Context& ctx, std::string_view prefix);

  // Writes `input` to stdin (stdin_pipe) and closes it, reads stdout and stderr (those
  // captured) to their end, then waits for the exit.
  struct Output {
    std::string out;
    std::string err;
    int status = 0;  // wait status, as waitpid gives it
  };
  Result<Output> ReadAll(const Context& ctx, std::string_view input = {});

  // Waits for the exit and returns the wait status; fails when `ctx` ends first (the child is
  // left running).
  Result<int> Wait(const Context& ctx);

  // Sends SIGTERM and waits for the exit; escalates to SIGKILL when the child has not ended
  // after `grace`. Returns the wait status (as waitpid gives it).
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // Bound on one stdout line, so a child that never prints a newline cannot exhaust memory.
  static constexpr size_t kMaxLineBytes = 1 << 20;

 private:
  Process() = default;
  // Takes the descriptors of a child just started.
  void started(const ProcessOptions& options, int master, int in_fd, int out_fd, int err_fd);
  // Waits until `fd` is readable or ctx ends.
  Result<void> waitReadable(const Context& ctx, int fd);
  bool reap(bool block);
  std::string name() const;

  // True once the child has exited, without waiting for it (so another thread may).
  bool hasExited() const;

  std::string program_;
  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the child has exited; -1 where the kernel has none
  bool leads_group_ = false;
  bool pty_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string pending_;  // stdout read but not yet returned as a line
  bool stdout_eof_ = false;
};

// Runs a program to its end: stdout and stderr are captured, `input` is its stdin.
Result<Process::Output> RunProcess(const Context& ctx, ProcessOptions options,
                                   std::string_view input = {});

}  // namespace base
