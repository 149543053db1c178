#include "runner/child_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "tests/support/temp_dir.h"

namespace runner {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Collects what the runner reports; callbacks come from two threads.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines, stderr_lines;
  std::string stdout_chunks, stderr_chunks, pty_chunks;

  LineFunc line() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      lines.emplace_back(s);
    };
  }
  LineFunc append(std::string* to) {
    return [this, to](std::string_view s) {
      std::lock_guard lock(mu);
      to->append(s);
    };
  }
  CommandOutputSinks sinks() {
    CommandOutputSinks s;
    s.stderr_line = [this](std::string_view l) {
      std::lock_guard lock(mu);
      stderr_lines.emplace_back(l);
    };
    s.stderr_partial = append(&stderr_chunks);
    s.stdout_partial = append(&stdout_chunks);
    s.pty_partial = append(&pty_chunks);
    return s;
  }
};

base::Context background() { return base::Context::Background(); }

// Alive and not a zombie.
bool isRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  return !text.empty() && text.find(") Z ") == std::string::npos;
}

TEST(ChildRunnerTest, StreamsLinesChunksAndStderrAndTakesThePrompt) {
  testsupport::TempDir dir("runner-child");
  Capture cap;
  CommandOutputSinks sinks = cap.sinks();
  sinks.stdin_text = "hello world\n";
  // `cat` only ends once its input is closed after the prompt.
  auto got = RealCommandRunner(background(), dir.path(),
                               sh("p=$(cat); printf '{\"prompt\":\"%s\",' \"$p\"; sleep 0.1;"
                                  "echo '\"dir\":\"'\"$(pwd)\"'\"}'; printf 'thinking'; sleep 0.1;"
                                  "echo ' done'; echo 'a warning' >&2; printf 'no newline'"),
                               cap.line(), &sinks);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(cap.lines, (std::vector<std::string>{R"({"prompt":"hello world","dir":")" + dir.path() +
                                                 R"("})"}));
  EXPECT_EQ(cap.stdout_chunks, "thinking done\nno newline");
  EXPECT_EQ(cap.stderr_lines, (std::vector<std::string>{"a warning"}));
}

TEST(ChildRunnerTest, FailureCarriesExitStatusAndStderr) {
  struct Case {
    std::string name, script, want;
  };
  const Case cases[] = {
      {"stderr appended", "echo partial; echo word >&2; exit 1", "exit status 1: word"},
      {"stderr trimmed, several lines kept", "printf '\\n  first\\nsecond  \\n' >&2; exit 4",
       "exit status 4: first\nsecond"},
      {"no stderr", "exit 2", "exit status 2"},
      {"killed by a signal", "kill -KILL $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RealCommandRunner(background(), "", sh(c.script), nullptr, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_NE(got.error().As<base::ExitError>(), nullptr);
  }
}

TEST(ChildRunnerTest, StartFailures) {
  auto empty = RealCommandRunner(background(), "", {}, nullptr, nullptr);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "empty command");
  auto missing =
      RealCommandRunner(background(), "", {"/nonexistent/agent", "-p"}, nullptr, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "start /nonexistent/agent: No such file or directory");
}

// The program ignores SIGTERM and leaves a grandchild holding both outputs open: ending the run
// must still end everything and return promptly with the context's error.
TEST(ChildRunnerTest, EndOfContextKillsTheWholeGroup) {
  const std::string script = "trap '' TERM; sleep 60 & echo $!; wait";
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    auto [ctx, cancel] = background().WithCancel();
    if (by_deadline) ctx = ctx.WithTimeout(300ms);
    pid_t grandchild = 0;
    LineFunc on_line = [&, cancel = cancel](std::string_view line) {
      grandchild = std::stoi(std::string(line));
      if (!by_deadline) cancel();
    };
    auto start = std::chrono::steady_clock::now();
    auto got = RealCommandRunner(ctx, "", sh(script), on_line, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(by_deadline ? base::ErrDeadlineExceeded() : base::ErrCanceled()))
        << got.error().Message();
    ASSERT_GT(grandchild, 0);
    // Killed, it may linger briefly as a zombie until init reaps it; it never runs on.
    bool running = true;
    for (int i = 0; i < 200 && running; ++i) {
      running = isRunning(grandchild);
      if (running) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(running) << "grandchild " << grandchild << " survived";
  }
}

TEST(ChildRunnerTest, PromptWithoutReadyCallbackEndsTheInput) {
  Capture cap;
  CommandOutputSinks sinks;
  sinks.stdin_text = "line one\nline two\n";
  auto got = RealCommandRunner(background(), "", sh("wc -l"), cap.line(), &sinks);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(std::stoi(cap.lines[0]), 2);
}

TEST(ChildRunnerTest, ReadyCallbackKeepsTheInputOpenForProviderLines) {
  ProviderInputState input;
  EXPECT_EQ(input.SendLine("too early").error().Message(), "provider input unavailable");
  CommandOutputSinks sinks;
  sinks.stdin_text = "first\n";
  sinks.stdin_ready = [&](std::shared_ptr<InputWriter> w) { input.SetWriter(std::move(w)); };
  std::vector<std::string> lines;
  LineFunc on_line = [&](std::string_view line) {
    lines.emplace_back(line);
    if (line == "got first") {
      EXPECT_TRUE(input.SendLine("second").has_value());
    }
    if (line == "got second") input.Clear();
  };
  auto got = RealCommandRunner(background(), "",
                               sh("read a; echo \"got $a\"; read b; echo \"got $b\"; "
                                  "if read c; then echo unexpected; else echo eof; fi"),
                               on_line, &sinks);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Clearing the holder dropped the last reference to the input, which closed it.
  EXPECT_EQ(lines, (std::vector<std::string>{"got first", "got second", "eof"}));
  EXPECT_EQ(input.SendLine("late").error().Message(), "provider input unavailable");
}

TEST(ChildRunnerTest, PseudoTerminalRunReadsUntilTheTerminalCloses) {
  Capture cap;
  ProviderInputState input;
  CommandOutputSinks sinks = cap.sinks();
  sinks.use_pty = true;
  sinks.stdin_text = "ignored under a terminal\n";
  sinks.stdin_ready = [&](std::shared_ptr<InputWriter> w) { input.SetWriter(std::move(w)); };
  // The question is an unfinished line: it shows early, and the answer is typed in reply.
  sinks.pty_partial = [&](std::string_view chunk) {
    cap.append (&cap.pty_chunks)(chunk);
    if (chunk.find("name? ") != std::string_view::npos) {
      EXPECT_TRUE(input.SendLine("ann").has_value());
    }
  };
  auto got = RealCommandRunner(
      background(), "",
      sh("test -t 1 && echo '{\"tty\":true}'; printf 'name? '; read n; echo \"hi $n\"; exit 3"),
      cap.line(), &sinks);
  input.Clear();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "exit status 3");
  // The terminal turns line ends into CR LF; lines arrive without the CR. The typed answer is
  // echoed by the terminal and completes the question's line; chunks keep the terminal's CR.
  EXPECT_EQ(cap.pty_chunks, "name? ann\r\n");
}

}  // namespace
}  // namespace runner
