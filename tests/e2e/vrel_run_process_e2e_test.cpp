// `vrel run` and its processes: the agent does not outlive a killed run, a missing agent program
// is named as such, the countdown redrawn on a terminal without a screen is real cursor control;
// and one Ctrl-C ends a command waiting at a prompt.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "tests/e2e/session.h"

namespace vrel_run_process_e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class RunProcessE2ETest : public e2e::TwoAgentSession {
 protected:
  std::string callsFile() { return work_.Join("calls.jsonl"); }

  // The fake agent programs first on PATH, playing `script`, their calls recorded.
  e2e::Env agentEnv(const std::string& script) {
    const char* path = std::getenv("PATH");
    std::string script_path = work_.Join("script.txt");
    std::ofstream(script_path) << script;
    return {{"PATH", std::string(VREL_FAKE_AGENTS_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
            {"FAKE_AGENT_STATE_DIR", work_.Join("fake-agents")},
            {"FAKE_AGENT_ARGS_FILE", callsFile()},
            {"FAKE_AGENT_PIDS_FILE", work_.Join("pids")},
            {"FAKE_AGENT_SCRIPT", script_path}};
  }

  // The pid of the first agent started, once it has been.
  int agentPid() {
    int pid = 0;
    e2e::WaitUntil([&] {
      std::ifstream in(callsFile());
      std::string line;
      if (std::getline(in, line) && !line.empty()) pid = json::parse(line).value("pid", 0);
      return pid != 0;
    });
    return pid;
  }

  // Gone, or a zombie waiting for whoever adopted it to collect it.
  static bool gone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    size_t paren = fields.rfind(')');
    return !stat || paren == std::string::npos || fields.compare(paren, 3, ") Z") == 0;
  }

  // Everything `proc` shows on its terminal until `done` holds for it or the output ends.
  static std::string readTerminal(base::Process& proc,
                                  const std::function<bool(const std::string&)>& done = nullptr) {
    auto ctx = base::Context::Background().WithTimeout(120s);
    std::string shown;
    char buf[4096];
    for (;;) {
      if (done && done(shown)) return shown;
      auto n = proc.ReadOutput(base::Process::Stream::kStdout, ctx, buf);
      if (!n || *n == 0) return shown;
      shown.append(buf, *n);
    }
  }
};

// SIGKILL gives `vrel run` no chance to stop its agent: the agent goes with it all the same,
// and so does what the agent started in its group.
TEST_F(RunProcessE2ETest, AKilledRunTakesItsAgentAlong) {
  base::ProcessOptions o =
      ProcessOptions(bob_, {"run", "claude", "--prompt", "work for a long time", "--max-runs", "1"},
                     agentEnv("@spawn null sleep 300\n@hang\n"));
  o.capture_stdout = true;
  o.capture_stderr = true;
  auto started = base::Process::Start(std::move(o));
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto run = std::move(*started);
  int agent = agentPid();
  ASSERT_GT(agent, 0);
  ASSERT_FALSE(gone(agent));
  int child = 0;
  e2e::WaitUntil([&] {
    std::ifstream in(work_.Join("pids"));
    return static_cast<bool>(in >> child);
  });
  ASSERT_GT(child, 0);
  run->Signal(SIGKILL);
  auto status = run->Wait(base::Context::Background().WithTimeout(60s));
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  bool ended = e2e::WaitUntil([&] { return gone(agent); }, 30s);
  EXPECT_TRUE(ended) << "the agent " << agent << " still runs";
  if (!ended) ::kill(agent, SIGKILL);
  bool child_ended = e2e::WaitUntil([&] { return gone(child); }, 30s);
  EXPECT_TRUE(child_ended) << "the agent's child " << child << " still runs";
  if (!child_ended) ::kill(child, SIGKILL);
}

// An agent that leaves a process writing on its output ends its run all the same: a writer in
// its group is ended with it, one in a session of its own is named and no longer read.
TEST_F(RunProcessE2ETest, ARunEndsThoughADescendantKeepsWriting) {
  for (std::string mode : {"inherit", "setsid-inherit"}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(work_.Join("pids"));
    auto r = run(
        bob_, {"run", "claude", "--prompt", "start the server", "--max-runs", "1"},
        agentEnv(
            "@spawn " + mode +
            " while :; do echo tick; sleep 0.05; done\n"
            R"({"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":"{{session_id}}"})"
            "\n"));
    int child = 0;
    std::ifstream(work_.Join("pids")) >> child;
    if (child > 0) ::kill(-child, SIGKILL);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::string all = r.out + r.err;
    EXPECT_EQ(all.find("warning: the agent left ") != std::string::npos, mode == "setsid-inherit")
        << all;
  }
}

// An agent program that is missing (or not executable) ends the run with its error and exit 1:
// no later start could succeed, so there is nothing to wait for.
TEST_F(RunProcessE2ETest, AMissingAgentProgramEndsTheRun) {
  auto r = run(bob_, {"run", "codex", "--base-prompt", "hi", "--wait", "1"},
               {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("start codex: executable file not found in PATH"), std::string::npos)
      << r.err;
  std::string all = r.out + r.err;
  EXPECT_EQ(all.find("No such file or directory"), std::string::npos) << all;
  EXPECT_EQ(all.find("waiting for the next one"), std::string::npos) << all;
}

// Standard input is not a terminal, so there is no screen; standard output is one, and the
// countdown is redrawn in place with real cursor control, never printed as escaped text.
TEST_F(RunProcessE2ETest, CountdownOnATerminalWithoutAScreen) {
  e2e::Env env = agentEnv(
      R"({"type":"system","subtype":"init","session_id":"{{session_id}}"})"
      "\n"
      R"({"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":"{{session_id}}"})"
      "\n");
  env.emplace("TERM", "xterm");
  base::ProcessOptions o = ProcessOptions(
      bob_, {"run", "claude", "--prompt", "hi", "--wait", "2", "--max-runs", "2"}, env);
  o.args.insert(o.args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null"});
  o.pty = true;
  auto started = base::Process::Start(std::move(o));
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto proc = std::move(*started);
  int terminal = proc->TakeStdin();
  std::string shown = readTerminal(
      *proc, [](const std::string& s) { return s.find("next run in 1s") != std::string::npos; });
  proc->Signal(SIGTERM);
  shown += readTerminal(*proc);
  auto status = proc->Wait(base::Context::Background().WithTimeout(60s));
  ::close(terminal);
  ASSERT_TRUE(status.has_value()) << status.error().Message() << "\n" << shown;
  EXPECT_NE(shown.find("\r\x1b[Knext run in 2s"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\r\x1b[Knext run in 1s"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\\x1b"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\\r"), std::string::npos) << shown;
}

// One Ctrl-C at a question ends the command as an interrupt; it is not swallowed.
TEST_F(RunProcessE2ETest, OneInterruptEndsAPrompt) {
  // Without a service of its own, init offers to set up an identity and asks for its alias.
  base::ProcessOptions o = ProcessOptions(
      dir("fresh"), {"init"},
      {{"TERM", "xterm"}, {"TELVO_URL", std::nullopt}, {"VRELID_REGISTRY_URL", std::nullopt}});
  o.pty = true;
  auto started = base::Process::Start(std::move(o));
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto proc = std::move(*started);
  int terminal = proc->TakeStdin();
  std::string shown = readTerminal(
      *proc, [](const std::string& s) { return s.find("Agent alias: ") != std::string::npos; });
  ASSERT_NE(shown.find("Agent alias: "), std::string::npos) << shown;
  ASSERT_TRUE(base::WriteAll(terminal, "\x03").has_value());
  shown += readTerminal(*proc);
  auto status = proc->Wait(base::Context::Background().WithTimeout(60s));
  ::close(terminal);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(base::ExitCode(*status), 130) << shown;
}

}  // namespace
}  // namespace vrel_run_process_e2e
