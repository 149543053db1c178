#include "runner/child_runner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "tests/support/proc_stat.h"
#include "tests/support/scoped_env.h"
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

using testsupport::IsRunning;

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
  // No later start could succeed: the loop ends on this cause rather than waiting.
  EXPECT_TRUE(missing.error().Is(ErrAgentNotStartable()));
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
      running = IsRunning(grandchild);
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

// The fake `claude` run through the child runner as the loop runs it: prompt on standard
// input, its script and the pids of what it spawns in files of a temporary directory.
class AgentProcessTest : public ::testing::Test {
 protected:
  AgentProcessTest()
      : args_env_("FAKE_AGENT_ARGS_FILE", dir_.Join("calls.jsonl")),
        state_env_("FAKE_AGENT_STATE_DIR", dir_.Join("sessions")),
        pids_env_("FAKE_AGENT_PIDS_FILE", dir_.Join("pids")),
        script_env_("FAKE_AGENT_SCRIPT", dir_.Join("script")) {}

  ~AgentProcessTest() override {
    // What escaped on purpose is ended here, with whatever it started.
    for (pid_t pid : spawned()) ::kill(-pid, SIGKILL);
  }

  base::Result<void> run(const std::string& script, const base::Context& ctx,
                         CommandOutputSinks* sinks, const std::string& prompt = "do it") {
    dir_.Write("script", script);
    sinks->stdin_text = prompt;
    sinks->notice = [this](std::string_view n) {
      std::lock_guard lock(mu_);
      notices_.emplace_back(n);
    };
    return RealCommandRunner(
        ctx, dir_.path(),
        {std::string(VREL_FAKE_AGENTS_DIR) + "/claude", "-p", "--verbose", "--output-format",
         "stream-json"},
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        sinks);
  }

  std::vector<pid_t> spawned() const {
    std::vector<pid_t> out;
    std::ifstream in(dir_.Join("pids"));
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }
  nlohmann::json call() const {
    std::ifstream in(dir_.Join("calls.jsonl"));
    std::string line;
    std::getline(in, line);
    return nlohmann::json::parse(line);
  }
  // Every live process whose process group is `group`.
  static std::vector<pid_t> groupMembers(pid_t group) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process may end between the listing and the read: it is then simply not a member.
      std::string text = testsupport::ProcStat(std::stoi(name));
      size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0, pgrp = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
      if (pgrp == group && state != 'Z') out.push_back(std::stoi(name));
    }
    return out;
  }

  testsupport::TempDir dir_{"runner-agent"};
  testsupport::ScopedEnv args_env_, state_env_, pids_env_, script_env_;
  std::mutex mu_;
  std::vector<std::string> lines_, notices_;
};

constexpr std::string_view kResultLine =
    R"({"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":"{{session_id}}"})";

// However the agent left its descendants (output to /dev/null, sharing its output, ignoring
// SIGTERM, writing on), the run ends once the agent has exited and nothing of its process group
// is left; what moved to a session of its own is named, not waited for.
TEST_F(AgentProcessTest, NothingOfTheAgentsGroupOutlivesTheRun) {
  struct Case {
    std::string name, spawn;
    bool escapes;
  };
  const std::vector<Case> cases = {
      {"sleeper with no output", "@spawn null sleep 300", false},
      {"sleeper sharing the output", "@spawn inherit sleep 300", false},
      {"sleeper ignoring SIGTERM", "@spawn inherit trap '' TERM; sleep 300 & wait", false},
      {"writer sharing the output", "@spawn inherit while :; do echo tick; sleep 0.05; done",
       false},
      {"sleeper in a new session", "@spawn setsid sleep 300", true},
      {"writer in a new session sharing the output",
       "@spawn setsid-inherit while :; do echo tick; sleep 0.05; done", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.Join("calls.jsonl"));
    std::filesystem::remove(dir_.Join("pids"));
    notices_.clear();
    CommandOutputSinks sinks;
    auto got = run(c.spawn + "\n" + std::string(kResultLine) + "\n", background().WithTimeout(120s),
                   &sinks);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    pid_t agent = call()["pid"].get<int>();
    EXPECT_EQ(groupMembers(agent), std::vector<pid_t>{});
    auto pids = spawned();
    ASSERT_EQ(pids.size(), 1u);
    if (c.escapes) {
      // Named while it ran (the shell and what it started); a writer may die of the output
      // closed after the run.
      ASSERT_EQ(notices_.size(), 1u);
      EXPECT_THAT(notices_[0], ::testing::StartsWith("the agent left "));
      EXPECT_THAT(notices_[0], ::testing::HasSubstr(" running outside its process group: " +
                                                    std::to_string(pids[0]) + " (sh)"));
      ::kill(-pids[0], SIGKILL);
    } else {
      EXPECT_FALSE(IsRunning(pids[0]));
      EXPECT_EQ(notices_, std::vector<std::string>{});
    }
  }
}

// A program that prints more than a pipe holds before it reads a large prompt gets the whole
// prompt: the prompt is written while the output is read.
TEST_F(AgentProcessTest, ThePromptIsWrittenWhileTheOutputIsRead) {
  std::string prompt(300 * 1024, 'p');
  CommandOutputSinks sinks;
  auto got = run("@flood stdout 400000\n@read-prompt\n \n" + std::string(kResultLine) + "\n",
                 background().WithTimeout(120s), &sinks, prompt);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(call()["prompt"].get<std::string>().size(), prompt.size());
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].size(), 400001u);
}

// Output that never ends a line, and standard error without end, keep the runner's memory
// bounded: the line is cut with a note, the error text carries only the end of standard error,
// and a stop request ends the reading at once.
TEST_F(AgentProcessTest, OutputTheRunnerKeepsIsBounded) {
  {
    CommandOutputSinks sinks;
    auto got = run("@flood stdout 12000000\n", background().WithTimeout(120s), &sinks);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].size(), kMaxOutputLineBytes);
    EXPECT_EQ(notices_, std::vector<std::string>{fmt::format(
                            "provider stdout: line longer than {} bytes: the rest of it is dropped",
                            kMaxOutputLineBytes)});
  }
  {
    CommandOutputSinks sinks;
    auto got = run("@stderr first\n@flood stderr 12000000\n@stderr \n@stderr last words\n@exit 2\n",
                   background().WithTimeout(120s), &sinks);
    ASSERT_FALSE(got.has_value());
    std::string msg = got.error().Message();
    EXPECT_THAT(msg, ::testing::StartsWith("exit status 2: ..."));
    EXPECT_THAT(msg, ::testing::EndsWith("xxx\nlast words"));
    EXPECT_LE(msg.size(), kMaxCollectedBytes + 100);
  }
  {
    auto [ctx, cancel] = background().WithTimeout(120s).WithCancel();
    CommandOutputSinks sinks;
    std::atomic<size_t> seen{0};
    sinks.stderr_partial = [&, cancel = cancel](std::string_view chunk) {
      if ((seen += chunk.size()) > 100000) cancel();
    };
    auto got = run("@flood stderr endless\n", ctx, &sinks);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(base::ErrCanceled())) << got.error().Message();
    EXPECT_EQ(groupMembers(call()["pid"].get<int>()), std::vector<pid_t>{});
  }
}

}  // namespace
}  // namespace runner
