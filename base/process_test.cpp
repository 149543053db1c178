/*
 * Starts real shell children through Process::Start and RunProcess and checks the text, wait
 * statuses and error messages that come back. The tests that hold a Process usually wait for a
 * printed line first, which proves the script has reached a known point, and then signal, stop or
 * read on. Expected results are exact strings and signal numbers, while time bounds are loose,
 * well under the length of the child's sleep. Children still running when a test returns are
 * stopped by the destructor of Process.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// The bare name "sh" goes through the PATH lookup and is also the name that error messages show.
// Stdout is captured by default, stderr is shared and stdin is /dev/null.
ProcessOptions shell(const std::string& script) {
  return ProcessOptions{.args = {"sh", "-c", script}};
}

TEST(ProcessTest, WaitsForReadyLineWithEnvAndDirectory) {
  // exec turns the shell into sleep itself, so the SIGTERM that Stop sends to this single pid
  // leaves no orphan behind.
  ProcessOptions o = shell(
      "echo starting; echo \"ready $GREETING ${HOME-unset} $(pwd)\"; "
      "echo after; exec sleep 30");
  // The entry without "=" removes HOME, which makes ${HOME-unset} print "unset".
  o.env = {"GREETING=hello", "HOME"};
  o.cwd = "/";
  auto proc = Process::Start(o);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  auto ctx = Context::Background().WithTimeout(10s);
  auto line = (*proc)->WaitForLine(ctx, "ready ");
  ASSERT_TRUE(line.has_value()) << line.error().Message();
  EXPECT_EQ(*line, "ready hello unset /");
  // "after" may have arrived in the same read as the ready line; it then waits in pending_, so
  // reading past a match loses nothing.
  EXPECT_EQ((*proc)->ReadLine(ctx).value(), "after");
  int status = (*proc)->Stop();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(ExitCode(status), 128 + SIGTERM);
}

TEST(ProcessTest, ReadyLineFailures) {
  struct Case {
    std::string name, script, want;
    std::chrono::milliseconds timeout;
  };
  // The "got" text is the unterminated tail: "partial" has no newline and stays buffered, while
  // "other" was a complete line that WaitForLine already dropped, leaving it empty.
  const Case cases[] = {
      {"exits first", "printf partial", "sh ended its output (got: partial)", 10s},
      {"never ready", "echo other; exec sleep 30",
       "read from sh (got: ): context deadline exceeded", 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = Process::Start(shell(c.script));
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    auto line = (*proc)->WaitForLine(Context::Background().WithTimeout(c.timeout), "ready");
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().Message(), c.want);
  }
}

TEST(ProcessTest, StopEscalatesToKillWhenTermIsIgnored) {
  // An ignored signal stays ignored across exec, so sleep inherits the trap. "ready" is printed
  // after the trap is set; without waiting for it, SIGTERM could arrive too early and end the
  // shell.
  auto proc = Process::Start(shell("trap '' TERM; echo ready; exec sleep 30"));
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  ASSERT_TRUE((*proc)->WaitForLine(Context::Background().WithTimeout(10s), "ready").has_value());
  auto start = std::chrono::steady_clock::now();
  int status = (*proc)->Stop(200ms);
  // Well below the 30 seconds of sleep, so the child was ended by SIGKILL and did not finish by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(ExitCode(status), 128 + SIGKILL);
}

TEST(ProcessTest, RunCapturesOutputsAndExitCode) {
  // More input than a pipe holds, echoed back: input and output must move together.
  std::string input(1 << 20, 'x');
  auto out = RunProcess(Context::Background().WithTimeout(30s), shell("cat; echo oops >&2; exit 3"),
                        input);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->out, input);
  EXPECT_EQ(out->err, "oops\n");
  EXPECT_EQ(ExitCode(out->status), 3);

  // A child that ignores its input is fine too.
  out = RunProcess(Context::Background().WithTimeout(30s), shell("echo done"), input);
  // The failed write is no error here: ReadAll drops the rest of the input, closes stdin and goes
  // on to collect the output and status.
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->out, "done\n");
  EXPECT_EQ(ExitCode(out->status), 0);
}

TEST(ProcessTest, StartErrors) {
  // A name with a slash skips the PATH search, so this error comes from the spawn itself.
  auto missing = Process::Start(ProcessOptions{.args = {"/nonexistent/program"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "start /nonexistent/program: No such file or directory");

  // The program is found before the child changes directory, so the missing file is the directory,
  // which the message adds after "in".
  ProcessOptions bad_dir = shell("true");
  bad_dir.cwd = "/nonexistent-dir";
  auto in_dir = Process::Start(bad_dir);
  ASSERT_FALSE(in_dir.has_value());
  EXPECT_EQ(in_dir.error().Message(), "start sh in /nonexistent-dir: No such file or directory");

  // A bare name that PATH does not hold is named as such, whatever the directory.
  auto not_found = Process::Start(ProcessOptions{.args = {"vrel-no-such-program"}, .cwd = "/tmp"});
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().Message(),
            "start vrel-no-such-program: executable file not found in PATH");

  // The same errors where the child is forked for its parent-death signal.
  bad_dir.parent_death_signal = SIGKILL;
  in_dir = Process::Start(bad_dir);
  ASSERT_FALSE(in_dir.has_value());
  EXPECT_EQ(in_dir.error().Message(), "start sh in /nonexistent-dir: No such file or directory");
  // A path with a slash is not checked beforehand; execve refuses the directory and the child
  // sends that errno back through the report pipe.
  auto not_executable =
      Process::Start(ProcessOptions{.args = {"/tmp"}, .parent_death_signal = SIGKILL});
  ASSERT_FALSE(not_executable.has_value());
  EXPECT_EQ(not_executable.error().Message(), "start /tmp: Permission denied");

  EXPECT_FALSE(Process::Start(ProcessOptions{}).has_value());
}

// A child with a parent-death signal works like any other: its environment, directory, input
// and outputs; and it is killed as soon as the thread that started it ends.
TEST(ProcessTest, ParentDeathSignalEndsTheChildWithItsThread) {
  ProcessOptions o = shell("read line; echo \"$line $GREETING $(pwd)\"; echo err >&2");
  o.env = {"GREETING=hello"};
  o.cwd = "/tmp";
  o.capture_stderr = true;
  o.stdin_pipe = true;
  o.new_process_group = true;
  o.parent_death_signal = SIGKILL;
  auto out = RunProcess(Context::Background().WithTimeout(30s), o, "typed\n");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->out, "typed hello /tmp\n");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(ExitCode(out->status), 0);

  std::unique_ptr<Process> child;
  // The signal is tied to the thread that forks, not to the whole process, so a short-lived thread
  // is enough to trigger it.
  std::thread([&] {
    auto started =
        Process::Start(ProcessOptions{.args = {"sleep", "60"}, .parent_death_signal = SIGKILL});
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    child = std::move(*started);
  }).join();
  // A failed ASSERT inside the lambda leaves just the lambda, so the outer test has to check that
  // a child was handed over.
  ASSERT_NE(child, nullptr);
  auto status = child->Wait(Context::Background().WithTimeout(30s));
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
}

// Reads `which` to its end through ReadOutput.
std::string readToEnd(Process& proc, Process::Stream which, std::chrono::milliseconds linger) {
  std::string all;
  char buf[64];
  for (;;) {
    auto n = proc.ReadOutput(which, Context::Background().WithTimeout(30s), buf, linger);
    EXPECT_TRUE(n.has_value()) << n.error().Message();
    // A count of 0 also comes back when the context ends, so a timeout shows up as short text
    // rather than as an error.
    if (!n || *n == 0) return all;
    all.append(buf, *n);
  }
}

TEST(ProcessTest, ExitErrorsNameStatusOrSignal) {
  EXPECT_FALSE(ExitStatusError(0).has_value());
  auto out = RunProcess(Context::Background().WithTimeout(30s), shell("exit 3"));
  ASSERT_TRUE(out.has_value());
  auto err = ExitStatusError(out->status);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "exit status 3");
  ASSERT_NE(err->As<ExitError>(), nullptr);

  // $$ is the shell's own pid. The message is the system's signal name with its first letter in
  // lower case.
  out = RunProcess(Context::Background().WithTimeout(30s), shell("kill -KILL $$"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(ExitStatusError(out->status)->Message(), "signal: killed");
}

TEST(ProcessTest, GroupSignalReachesGrandchildHoldingThePipe) {
  // The shell ignores SIGTERM and leaves a grandchild that keeps stdout open: only a signal
  // to the whole group ends the output.
  ProcessOptions o = shell("trap '' TERM; sleep 30 & echo ready; wait");
  o.new_process_group = true;
  auto proc = Process::Start(o);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  ASSERT_TRUE((*proc)->WaitForLine(Context::Background().WithTimeout(10s), "ready").has_value());
  EXPECT_EQ(getpgid((*proc)->Pid()), (*proc)->Pid());
  (*proc)->Signal(SIGKILL);
  // Empty because "ready" was already consumed by WaitForLine.
  EXPECT_EQ(readToEnd(**proc, Process::Stream::kStdout, 10s), "");
  EXPECT_EQ(ExitCode((*proc)->Wait(Context::Background().WithTimeout(10s)).value()), 128 + SIGKILL);
}

TEST(ProcessTest, ReadOutputEndsAfterExitWhenADescendantKeepsThePipe) {
  // The grandchild leaves the group, so nothing reaches it; the reader still ends once the
  // child has exited and the pipe stayed quiet.
  ProcessOptions o = shell("setsid sleep 30 & echo $! >&2; echo out");
  o.capture_stderr = true;
  o.new_process_group = true;
  auto proc = Process::Start(o);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readToEnd(**proc, Process::Stream::kStdout, 100ms), "out\n");
  // The linger period is counted anew in each ReadOutput call, so stderr gets its own 100 ms of
  // quiet.
  std::string grandchild = readToEnd(**proc, Process::Stream::kStderr, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // kill treats 0 and -1 as whole groups of processes, so a failed parse must stop the test before
  // the next line.
  ASSERT_GT(std::atoi(grandchild.c_str()), 1) << grandchild;
  kill(std::atoi(grandchild.c_str()), SIGKILL);
  EXPECT_EQ((*proc)->Wait(Context::Background().WithTimeout(10s)).value(), 0);
}

TEST(ProcessTest, PseudoTerminalReadsUntilTheTerminalCloses) {
  ProcessOptions o = shell("test -t 0 && test -t 1 && echo tty; read line; echo got $line");
  o.pty = true;
  auto proc = Process::Start(o);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  EXPECT_EQ(getsid((*proc)->Pid()), (*proc)->Pid());
  // This is a duplicate of the terminal's controlling side, now ours to close; the output is still
  // read through the other descriptor.
  int in = (*proc)->TakeStdin();
  ASSERT_GE(in, 0);
  ASSERT_TRUE(WriteAll(in, "hello\n").has_value());
  // The terminal echoes the input and turns line ends into CR LF.
  std::string all = readToEnd(**proc, Process::Stream::kStdout, 10s);
  close(in);
  // Searched for rather than compared whole, since the echoed input may come before or after
  // "tty".
  EXPECT_NE(all.find("tty\r\n"), std::string::npos) << all;
  EXPECT_NE(all.find("got hello\r\n"), std::string::npos) << all;
  EXPECT_EQ((*proc)->Wait(Context::Background().WithTimeout(10s)).value(), 0);
}

TEST(ProcessTest, NullOutputDiscardsWhatIsNotCaptured) {
  // Our stdout is a pipe for the length of the test: a child sharing it writes there.
  int saved = dup(STDOUT_FILENO);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  dup2(p[1], STDOUT_FILENO);
  close(p[1]);
  for (bool discard : {true, false}) {
    ProcessOptions o = shell(discard ? "echo hidden" : "echo shared");
    o.capture_stdout = false;
    o.null_output = discard;
    auto proc = Process::Start(o);
    ASSERT_TRUE(proc.has_value());
    EXPECT_EQ((*proc)->Wait(Context::Background().WithTimeout(10s)).value(), 0);
  }
  // Restoring stdout also closes our last write end of the pipe, so the read below gets end of
  // file instead of blocking if nothing was written.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  char buf[64];
  ssize_t n = read(p[0], buf, sizeof buf);
  close(p[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "shared\n");
}

TEST(ProcessTest, RunHonoursDeadline) {
  auto start = std::chrono::steady_clock::now();
  auto out = RunProcess(Context::Background().WithTimeout(200ms), shell("exec sleep 30"));
  ASSERT_FALSE(out.has_value());
  // The deadline error keeps its identity through ReadAll, and RunProcess stops the child before
  // returning it.
  EXPECT_TRUE(out.error().Is(ErrDeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace base
