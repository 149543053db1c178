#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

namespace base {
namespace {

using namespace std::chrono_literals;

ProcessOptions shell(const std::string& script) {
  return ProcessOptions{.args = {"sh", "-c", script}};
}

TEST(ProcessTest, WaitsForReadyLineWithEnvAndDirectory) {
  ProcessOptions o = shell(
      "echo starting; echo \"ready $GREETING ${HOME-unset} $(pwd)\"; "
      "echo after; exec sleep 30");
  o.env = {"GREETING=hello", "HOME"};
  o.cwd = "/";
  auto proc = Process::Start(o);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  auto ctx = Context::Background().WithTimeout(10s);
  auto line = (*proc)->WaitForLine(ctx, "ready ");
  ASSERT_TRUE(line.has_value()) << line.error().Message();
  EXPECT_EQ(*line, "ready hello unset /");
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
  auto proc = Process::Start(shell("trap '' TERM; echo ready; exec sleep 30"));
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  ASSERT_TRUE((*proc)->WaitForLine(Context::Background().WithTimeout(10s), "ready").has_value());
  auto start = std::chrono::steady_clock::now();
  int status = (*proc)->Stop(200ms);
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
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->out, "done\n");
  EXPECT_EQ(ExitCode(out->status), 0);
}

TEST(ProcessTest, PseudoTerminalIsTheControllingTerminal) {
  ProcessOptions o = shell(
      "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo terminal; "
      "exec 3</dev/tty && echo controlling; read answer; echo got $answer; exit 4");
  o.pty = true;
  auto proc = Process::Start(o);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  auto out = (*proc)->ReadAll(Context::Background().WithTimeout(30s), "yes\n");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The terminal writes line ends as CR LF and echoes the answer typed ahead.
  EXPECT_NE(out->out.find("terminal\r\n"), std::string::npos) << out->out;
  EXPECT_NE(out->out.find("controlling\r\n"), std::string::npos) << out->out;
  EXPECT_NE(out->out.find("got yes\r\n"), std::string::npos) << out->out;
  EXPECT_EQ(ExitCode(out->status), 4);
}

TEST(ProcessTest, StartErrors) {
  auto missing = Process::Start(ProcessOptions{.args = {"/nonexistent/program"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "start /nonexistent/program: No such file or directory");

  ProcessOptions bad_dir = shell("true");
  bad_dir.cwd = "/nonexistent-dir";
  auto in_dir = Process::Start(bad_dir);
  ASSERT_FALSE(in_dir.has_value());
  EXPECT_EQ(in_dir.error().Message(), "start sh in /nonexistent-dir: No such file or directory");

  EXPECT_FALSE(Process::Start(ProcessOptions{}).has_value());
}

TEST(ProcessTest, RunHonoursDeadline) {
  auto start = std::chrono::steady_clock::now();
  auto out = RunProcess(Context::Background().WithTimeout(200ms), shell("exec sleep 30"));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(ErrDeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace base
