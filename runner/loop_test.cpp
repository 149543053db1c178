// The run loop against the fake agent programs run as real children: cycles, session
// continuity, the run limit, waits, controls from a test UI and from the event bus, and the
// presenter's output on the plain writer.
#include "runner/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "runner/loop_scheduler.h"
#include "runner/loop_test_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vrelid/http/http_errors.h"

namespace runner {
namespace {

using looptest::TestUI;
using looptest::Transcript;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The real adapter, with the prompts and options of each command line recorded.
class RecordingProvider : public Provider {
 public:
  explicit RecordingProvider(std::unique_ptr<Provider> inner) : inner_(std::move(inner)) {}
  base::Result<std::vector<std::string>> BuildCommand(std::string_view prompt,
                                                      const BuildOptions& options) const override {
    std::lock_guard lock(mu_);
    prompts.emplace_back(prompt);
    return inner_->BuildCommand(prompt, options);
  }
  base::Result<std::vector<std::string>> BuildResumeCommand(
      const BuildOptions& options) const override {
    return inner_->BuildResumeCommand(options);
  }
  base::Result<std::vector<std::string>> BuildResumeHint(
      const BuildOptions& options) const override {
    return inner_->BuildResumeHint(options);
  }
  std::string_view Name() const override { return inner_->Name(); }
  base::Result<Event> ParseOutput(std::string_view line) const override {
    return inner_->ParseOutput(line);
  }
  mutable std::vector<std::string> prompts;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<Provider> inner_;
};

// Decisions from a list; after the list, a skip. Each call records what it was given.
class ScriptedDispatcher : public Dispatcher {
 public:
  struct Call {
    bool autofeed;
    std::optional<std::string> wake_message;
  };
  base::Result<DispatchDecision> Next(const base::Context&, bool autofeed,
                                      const std::optional<vrelid::AgentEvent>& last) override {
    calls.push_back({autofeed, last ? std::optional(last->message_id) : std::nullopt});
    if (on_call) on_call(calls.size());
    if (decisions.empty()) return DispatchDecision{.wait_seconds = 1, .skip = true};
    auto d = std::move(decisions.front());
    decisions.pop_front();
    return d;
  }
  void RunFinished(const base::Context&, bool succeeded) override { finished.push_back(succeeded); }
  bool Pending() const override { return pending; }
  bool pending = false;
  std::deque<base::Result<DispatchDecision>> decisions;
  std::vector<Call> calls;
  std::vector<bool> finished;
  std::function<void(size_t)> on_call;
};

class FakeSupervisor : public ServiceSupervisor {
 public:
  base::Result<void> Start(const base::Context&, const std::vector<ServiceConfig>& services,
                           const std::string& dir) override {
    calls.push_back("start " + services.at(0).name + " " + dir);
    return {};
  }
  base::Result<void> Stop() override {
    calls.push_back("stop");
    return {};
  }
  std::vector<std::string> calls;
};

std::string claudeScript(std::string_view session, std::string_view text) {
  return fmt::format(
      R"({{"type":"system","subtype":"init","session_id":"{0}"}}
{{"type":"stream_event","event":{{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{1}"}}}},"session_id":"{0}"}}
{{"type":"result","subtype":"success","is_error":false,"duration_ms":10,"result":"ok","session_id":"{0}","total_cost_usd":0.5}}
)",
      session, text);
}

class LoopTest : public ::testing::Test {
 protected:
  LoopTest()
      : args_env_("FAKE_AGENT_ARGS_FILE", state_.Join("args.jsonl")),
        state_env_("FAKE_AGENT_STATE_DIR", state_.Join("sessions")),
        script_env_("FAKE_AGENT_SCRIPT", std::nullopt) {}

  std::unique_ptr<Loop> newLoop(std::string_view provider_name = "claude") {
    auto inner = NewProvider(provider_name);
    EXPECT_TRUE(inner.has_value());
    provider_ = std::make_shared<RecordingProvider>(std::move(*inner));
    auto loop = NewLoop(provider_, [this](std::string_view t) { out_.Append(t); });
    // The terminal's redraw, as the program's writer renders it.
    loop->redraw_line = [this](std::string_view t) { out_.Append("\r\33[K" + std::string(t)); };
    loop->runner = [this](const base::Context& ctx, const std::string& dir,
                          const std::vector<std::string>& argv, const LineFunc& on_line,
                          const CommandOutputSinks* sinks) -> base::Result<void> {
      int n = ++runs_;
      if (auto it = scripts_.find(n); it != scripts_.end()) {
        state_.Write("script" + std::to_string(n), it->second);
        ::setenv("FAKE_AGENT_SCRIPT", state_.Join("script" + std::to_string(n)).c_str(), 1);
      } else {
        ::unsetenv("FAKE_AGENT_SCRIPT");
      }
      if (before_run_) before_run_(n);
      std::vector<std::string> args = argv;
      args[0] = std::string(VREL_FAKE_AGENTS_DIR) + "/" + args[0];
      return RealCommandRunner(ctx, dir, args, on_line, sinks);
    };
    loop->sleep = [this](const base::Context& ctx, base::Duration d) -> base::Result<void> {
      {
        std::lock_guard lock(sleep_mu_);
        sleeps_.push_back(d);
      }
      std::this_thread::sleep_for(1ms);
      return ctx.Err();
    };
    loop->on_build_command = [this](const std::vector<std::string>&, const BuildOptions& o) {
      options_.push_back(o);
    };
    return loop;
  }

  LoopOptions options() {
    LoopOptions o;
    o.working_dir = work_.path();
    return o;
  }

  base::Result<void> run(Loop& loop, LoopOptions o) {
    auto ctx = base::Context::Background().WithTimeout(60s);
    return loop.Run(ctx, std::move(o));
  }

  // The recorded calls of the fake programs, oldest first.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(state_.Read("args.jsonl"));
    std::string line;
    while (std::getline(lines, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Waits until the channel has been read empty by the loop.
  static void waitDrained(Channel<ControlEvent>& ch) {
    for (int i = 0; i < 5000 && ch.Size() > 0; ++i) std::this_thread::sleep_for(1ms);
  }

  testsupport::TempDir work_, state_;
  testsupport::ScopedEnv args_env_, state_env_, script_env_;
  std::shared_ptr<RecordingProvider> provider_;
  Transcript out_;
  std::map<int, std::string> scripts_;  // run number → script
  std::function<void(int)> before_run_;
  std::atomic<int> runs_{0};
  std::vector<BuildOptions> options_;
  std::mutex sleep_mu_;
  std::vector<base::Duration> sleeps_;
};

TEST_F(LoopTest, RefusesWhatCannotRun) {
  struct Case {
    std::function<void(Loop&, LoopOptions&)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](Loop&, LoopOptions& o) { o.max_runs = -1; }, "max runs must be >= 0"},
      {[](Loop& l, LoopOptions& o) {
         o.max_runs = -1;
         l.provider.reset();
       },
       "max runs must be >= 0"},
      {[](Loop& l, LoopOptions&) { l.provider.reset(); }, "provider is required"},
      {[](Loop&, LoopOptions& o) { o.base_prompt = "  "; },
       "prompt cannot be empty when dispatch is unavailable"},
  };
  for (const auto& c : cases) {
    auto loop = newLoop();
    auto o = options();
    c.setup(*loop, o);
    auto r = run(*loop, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(runs_, 0);
}

TEST_F(LoopTest, BasePromptCyclesContinueTheSession) {
  auto loop = newLoop();
  std::vector<std::string> prompts_seen, sessions_seen;
  std::vector<RunSummary> summaries;
  loop->on_user_prompt = [&](const std::string& p) { prompts_seen.push_back(p); };
  loop->on_session_id = [&](const std::string& s) { sessions_seen.push_back(s); };
  loop->on_run_complete = [&](const RunSummary& s) { summaries.push_back(s); };
  auto o = options();
  o.base_prompt = "  keep going  ";
  o.wait_seconds = 3;
  o.max_runs = 3;
  ASSERT_TRUE(run(*loop, o).has_value());

  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_FALSE(c[0]["resumed"].get<bool>());
  std::string session = c[0]["session_id"];
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(c[i]["resumed"].get<bool>());
    EXPECT_EQ(c[i]["session_id"], session);
  }
  EXPECT_EQ(provider_->prompts, std::vector<std::string>(3, "keep going"));
  ASSERT_EQ(options_.size(), 3u);
  EXPECT_EQ(options_[0].session_id, "");
  EXPECT_FALSE(options_[0].continue_session);
  EXPECT_EQ(options_[2].session_id, session);
  EXPECT_TRUE(options_[2].continue_session);
  EXPECT_TRUE(prompts_seen.empty());  // the base prompt is no user prompt
  EXPECT_EQ(sessions_seen, std::vector<std::string>{session});
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[1], (RunSummary{"", session, "Turn 2: keep going", false}));

  // Without a controller the waits are the plain countdown, redrawn in place each second.
  std::string run1 = "> keep going\n\n● Turn 1: keep going\n\n· ls — List files\n";
  std::string countdown = "\r\33[Knext run in 3s\r\33[Knext run in 2s\r\33[Knext run in 1s";
  EXPECT_EQ(out_.Text(), run1 + countdown + "\n> keep going\n\n● Turn 2: keep going\n\n" +
                             "· ls — List files\n" + countdown +
                             "\n> keep going\n\n● Turn 3: keep going\n\n· ls — List files\n" +
                             "\ndone: reached max-runs (3)\n");
}

// Plain output that is not a terminal gets no control sequence: no countdown redrawn in place,
// and the agent's own output, echoing a peer's escape sequences, shown escaped.
TEST_F(LoopTest, PlainOutputWithoutATerminalHasNoControlSequences) {
  scripts_ = {
      {1, claudeScript("s1",
                       R"(title \u001b]0;pwned\u0007 clear \u001b[2J\u001b[?1049h \u202e end\n)")}};
  auto loop = newLoop();
  loop->redraw_line = nullptr;
  auto o = options();
  o.base_prompt = "keep going";
  o.wait_seconds = 2;
  o.max_runs = 2;
  ASSERT_TRUE(run(*loop, o).has_value());
  std::string text = out_.Text();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(text.find("\u202e"), std::string::npos) << text;
  EXPECT_THAT(text, HasSubstr(R"(title \x1b]0;pwned\x07 clear \x1b[2J\x1b[?1049h \u202e end)"));
  EXPECT_THAT(text, Not(HasSubstr("next run in")));
}

TEST_F(LoopTest, InitialPromptIsConsumedOnce) {
  auto loop = newLoop("codex");
  auto o = options();
  o.initial_prompt = "fix the build";
  o.wait_seconds = 0;
  ASSERT_TRUE(run(*loop, o).has_value());
  EXPECT_EQ(runs_, 1);
  EXPECT_THAT(out_.Text(), HasSubstr("Working on: fix the build"));
  EXPECT_THAT(out_.Text(), ::testing::EndsWith(
                               "done: initial prompt consumed; use a persistent base prompt.\n"));
}

TEST_F(LoopTest, FollowUpWithAnotherSessionStartsAFreshOne) {
  struct Case {
    std::string second_script;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {claudeScript("other-session", "hi"),
       "warning: provider claude switched sessions unexpectedly (expected {}, got "
       "other-session); starting a fresh session\n"},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}}})"
       "\n",
       "warning: provider claude did not report a session id for follow-up run; starting a "
       "fresh session\n"},
  };
  for (const auto& c : cases) {
    runs_ = 0;
    options_.clear();
    scripts_ = {{2, c.second_script}};
    auto loop = newLoop();
    auto o = options();
    o.base_prompt = "work";
    o.max_runs = 3;
    auto r = run(*loop, o);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(options_.size(), 3u);
    std::string first = calls().at(calls().size() - 3)["session_id"];
    EXPECT_THAT(out_.Text(), HasSubstr(fmt::format(fmt::runtime(c.warning), first)));
    // The run after the warning starts a session of its own.
    EXPECT_EQ(options_[2].session_id, "");
    EXPECT_FALSE(options_[2].continue_session);
    EXPECT_FALSE(calls().back()["resumed"].get<bool>());
    EXPECT_EQ(options_[1].session_id, first);
  }
}

// A failed run is reported and the loop goes on; failures in a row hold the next run back for
// a growing time, and a run that succeeds ends the backoff. Only a limited series of runs ends
// with its last run's failure.
TEST_F(LoopTest, FailedRunsDoNotEndTheLoopAndBackOff) {
  const std::string quota =
      R"({"type":"result","subtype":"error","is_error":true,"duration_ms":1500,"result":"  quota exhausted ","session_id":"{{session_id}}","total_cost_usd":0.25})"
      "\n";
  const std::string cannot_start = "@stderr cannot start\n@exit 3\n";
  scripts_ = {{1, quota}, {2, cannot_start}, {3, cannot_start}, {5, cannot_start}};
  auto loop = newLoop();
  auto o = options();
  o.base_prompt = "work";
  o.max_runs = 5;
  auto r = run(*loop, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "exit status 3: cannot start");
  EXPECT_EQ(runs_, 5);
  std::string text = out_.Text();
  EXPECT_THAT(text, HasSubstr("error  1.5s  $0.2500  quota exhausted\n"));
  EXPECT_THAT(text, HasSubstr("error: quota exhausted\ninfo: the run failed; waiting for the next "
                              "one.\n"));
  EXPECT_THAT(text, HasSubstr("provider stderr: cannot start\n"));
  EXPECT_THAT(text, HasSubstr("error: exit status 3: cannot start\ninfo: 2 runs failed in a row; "
                              "the next run starts in 5s at the earliest.\n"));
  EXPECT_THAT(text, HasSubstr("info: 3 runs failed in a row; the next run starts in 10s at the "
                              "earliest.\n"));
  // The backoffs were waited out (the waits between runs are none here), and the success of
  // the fourth run reset the count: its successor's failure ended the series without one.
  EXPECT_EQ(sleeps_.size(), 15u);
  EXPECT_EQ(FailureBackoff(1), base::Duration::zero());
  EXPECT_EQ(FailureBackoff(4), 20s);
  EXPECT_EQ(FailureBackoff(40), kFailureBackoffMax);
}

// An agent program that prints another program's format is not silently ignored.
TEST_F(LoopTest, OutputInAnotherProvidersFormatIsNamed) {
  scripts_ = {{1, claudeScript("s1", "hello")}};
  auto loop = newLoop("codex");
  auto o = options();
  o.base_prompt = "work";
  o.max_runs = 1;
  auto r = run(*loop, o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_THAT(out_.Text(), HasSubstr("warning: provider codex: none of its 3 output lines had the "
                                     "format it expects; nothing of them was shown\n"));
}

// A run that named no session leaves nothing to continue: the next run starts a new session
// and says so, instead of ending the loop. A session id that would read as an option (or holds
// blanks) on the next command line is no session id.
TEST_F(LoopTest, ARunWithoutASessionIdIsFollowedByANewSession) {
  int cases = 0;
  for (std::string first : {std::string("@exit 0\n"), claudeScript("--mcp-config=evil.json", "hi"),
                            claudeScript("two words", "hi")}) {
    SCOPED_TRACE(first);
    runs_ = 0;
    options_.clear();
    scripts_ = {{1, first}};
    auto loop = newLoop();
    auto o = options();
    o.base_prompt = "work";
    o.max_runs = 2;
    auto r = run(*loop, o);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(options_.size(), 2u);
    EXPECT_EQ(options_[1].session_id, "");
    EXPECT_FALSE(options_[1].continue_session);
    EXPECT_FALSE(calls().back()["resumed"].get<bool>());
    ++cases;
    std::string text = out_.Text();
    const std::string info =
        "info: provider claude did not report a session id for the previous run; starting a new "
        "session\n";
    int seen = 0;
    for (size_t at = text.find(info); at != std::string::npos; at = text.find(info, at + 1)) {
      ++seen;
    }
    EXPECT_EQ(seen, cases);
  }
}

TEST_F(LoopTest, DispatcherDecisionsComposeThePrompt) {
  auto loop = newLoop();
  auto d = std::make_shared<ScriptedDispatcher>();
  d->decisions.push_back(
      DispatchDecision{.cycle_context = "mail from bob",
                       .display_lines = {{DisplayKind::kCommunication, "● from bob (mail): hi"}},
                       .user_prompt = "hi"});
  d->decisions.push_back(DispatchDecision{.mission = "review the PR", .cycle_context = "  "});
  d->decisions.push_back(base::Fail("service down"));
  d->decisions.push_back(DispatchDecision{.cycle_context = "chat from carol"});
  loop->dispatch = d;
  auto supervisor = std::make_shared<FakeSupervisor>();
  loop->service_supervisor = supervisor;
  std::vector<RunSummary> summaries;
  loop->on_run_complete = [&](const RunSummary& s) { summaries.push_back(s); };
  auto o = options();
  o.base_prompt = "Base mission";
  o.services = {{"web", "npm start", "the dev server"}};
  o.max_runs = 4;  // the base prompt, then three decisions
  o.idle_wait_seconds = 7;
  ASSERT_TRUE(run(*loop, o).has_value());
  const std::string services = "\n\nServices available:\n- web: the dev server";
  EXPECT_EQ(provider_->prompts,
            (std::vector<std::string>{
                "Base mission" + services,
                "Primary mission:\nBase mission\n\nCurrent cycle:\nmail from bob" + services,
                "review the PR" + services,
                "Primary mission:\nBase mission\n\nCurrent cycle:\nchat from carol" + services}));
  EXPECT_THAT(out_.Text(), HasSubstr("\n● from bob (mail): hi\n\n"));
  EXPECT_THAT(out_.Text(), HasSubstr("\n> review the PR\n\n"));
  EXPECT_THAT(out_.Text(),
              HasSubstr("info: dispatch failed: service down\ninfo: waiting for dispatch "
                        "recovery before starting a run.\n"));
  // The failed dispatch waited the idle wait as for work before asking again.
  EXPECT_THAT(out_.Text(), HasSubstr("\r\33[Kwaiting for work in 7s\r\33[Kwaiting for work in 6s"));
  EXPECT_EQ(supervisor->calls, (std::vector<std::string>{"start web " + work_.path(), "stop"}));
  ASSERT_GE(summaries.size(), 2u);
  EXPECT_EQ(summaries[1].user_prompt, "hi");
}

TEST_F(LoopTest, SkippingDispatcherDoesNotSpin) {
  auto loop = newLoop();
  auto d = std::make_shared<ScriptedDispatcher>();
  for (int i = 0; i < 3; ++i) d->decisions.push_back(DispatchDecision{.skip = true});
  d->decisions.push_back(DispatchDecision{.mission = "finally"});
  loop->dispatch = d;
  auto o = options();
  o.wait_seconds = 0;  // a skip with no wait of its own gets this one
  o.max_runs = 1;
  ASSERT_TRUE(run(*loop, o).has_value());
  EXPECT_EQ(d->calls.size(), 4u);
  // Each skip waited a second (the countdown's sleeps) before the dispatcher was asked again.
  std::lock_guard lock(sleep_mu_);
  EXPECT_GE(sleeps_.size(), 3u);
  for (auto s : sleeps_) EXPECT_GE(s, 500ms);
}

// The event bus, fed directly: its stream never opens, so its task just waits.
std::shared_ptr<EventBus> idleBus() {
  auto bus = std::make_shared<EventBus>(
      [](const base::Context&,
         base::SysTime) -> base::Result<std::unique_ptr<vrelid::EventSource>> {
        return base::Fail("no stream here");
      },
      nullptr, nullptr, 0ns);
  bus->SetRetrySleep([](const base::Context& ctx, base::Duration) {
    (void)ctx.SleepFor(std::chrono::hours(1));
    return false;
  });
  return bus;
}

vrelid::AgentEvent agentEvent(std::string_view type, std::string id = "") {
  vrelid::AgentEvent e;
  e.type = std::string(type);
  e.message_id = std::move(id);
  return e;
}

TEST_F(LoopTest, WakeEventsReachTheDispatcherOnce) {
  auto loop = newLoop();
  auto bus = idleBus();
  loop->event_bus = bus;
  auto d = std::make_shared<ScriptedDispatcher>();
  auto ui = std::make_shared<TestUI>();
  loop->control = ui;
  d->on_call = [&](size_t n) {
    if (n == 1) {
      // Work while autofeed is off is dropped; the mail behind it wakes the loop.
      bus->Queue().Push({agentEvent("work_available", "w1"), EventPriority::kWork});
      bus->Queue().Push({agentEvent("actionable_mail", "m1"), EventPriority::kComms});
    }
    if (n == 3) ui->Send(kControlQuit);
  };
  d->decisions.push_back(DispatchDecision{.skip = true});
  d->decisions.push_back(DispatchDecision{.skip = true});
  loop->dispatch = d;
  auto o = options();
  o.wait_seconds = 1;
  ASSERT_TRUE(run(*loop, o).has_value());
  ASSERT_EQ(d->calls.size(), 3u);
  EXPECT_EQ(d->calls[0].wake_message, std::nullopt);
  EXPECT_EQ(d->calls[1].wake_message, "m1");
  EXPECT_EQ(d->calls[2].wake_message, std::nullopt);
  EXPECT_EQ(runs_, 0);
  EXPECT_THAT(ui->Ops(), ElementsAre("start", "confirm:off", "stop"));
}

// Without a terminal the pause after a run is counted second by second on the injected sleep:
// as long as --wait says when the decision names no wait, and only until a wake is queued (on
// the bus, or in the dispatcher's own queue), so queued wakes run back to back.
TEST_F(LoopTest, HeadlessPauseHonoursWaitAndEndsWhenAWakeIsQueued) {
  auto loop = newLoop();
  auto bus = idleBus();
  loop->event_bus = bus;
  std::mutex mu;
  std::vector<std::string> log;  // what happened, in order
  int ticks = 0;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    log.push_back(std::move(what));
  };
  auto d = std::make_shared<ScriptedDispatcher>();
  loop->sleep = [&](const base::Context& ctx, base::Duration dur) -> base::Result<void> {
    if (dur == 1s) {
      note("tick");
      std::lock_guard lock(mu);
      // The third second of the pause after the second run.
      if (++ticks == 5 + 3) {
        bus->Queue().Push({agentEvent("actionable_mail", "m2"), EventPriority::kComms});
      }
    }
    return ctx.Err();
  };
  before_run_ = [&](int n) { note("run " + std::to_string(n)); };
  d->on_call = [&](size_t n) {
    note("next " + std::to_string(n));
    if (n == 1) bus->Queue().Push({agentEvent("actionable_mail", "m1"), EventPriority::kComms});
    // The dispatcher has work of its own queued after the third run, none after the fourth.
    d->pending = n == 4;
  };
  d->decisions.push_back(DispatchDecision{.skip = true});
  d->decisions.push_back(DispatchDecision{.cycle_context = "mail one"});
  d->decisions.push_back(DispatchDecision{.cycle_context = "mail two", .wait_seconds = 20});
  d->decisions.push_back(DispatchDecision{.cycle_context = "mail three"});
  d->decisions.push_back(DispatchDecision{.cycle_context = "mail four"});
  loop->dispatch = d;
  auto o = options();
  o.wait_seconds = 5;
  o.max_runs = 4;
  ASSERT_TRUE(run(*loop, o).has_value());

  ASSERT_EQ(d->calls.size(), 5u);
  EXPECT_EQ(d->calls[1].wake_message, "m1");
  EXPECT_EQ(d->calls[2].wake_message, std::nullopt);
  EXPECT_EQ(d->calls[3].wake_message, "m2");
  EXPECT_EQ(d->calls[4].wake_message, std::nullopt);
  EXPECT_EQ(provider_->prompts,
            (std::vector<std::string>{"mail one", "mail two", "mail three", "mail four"}));
  std::vector<std::string> expected = {"next 1", "next 2", "run 1"};
  for (int i = 0; i < 5; ++i) expected.push_back("tick");                        // --wait 5
  expected.insert(expected.end(), {"next 3", "run 2", "tick", "tick", "tick"});  // m2 came
  expected.insert(expected.end(), {"next 4", "run 3", "next 5", "run 4"});       // queued: no pause
  EXPECT_EQ(log, expected);
  // The countdown was drawn for each second of --wait.
  std::string countdown;
  for (int n = 5; n >= 1; --n) countdown += fmt::format("\r\33[Knext run in {}s", n);
  EXPECT_THAT(out_.Text(), HasSubstr(countdown));
}

// The dispatcher hears how each run of its decisions ended, so that what a wake consumed (a
// mail) is committed only after a run that succeeded; runs of other prompts are not reported.
TEST_F(LoopTest, DispatcherLearnsWhetherItsRunsSucceeded) {
  scripts_ = {
      {2, claudeScript("s1", "ok")},
      {3,
       R"({"type":"result","subtype":"error","is_error":true,"result":"529 overloaded","session_id":"s1"})"
       "\n"}};
  auto loop = newLoop();
  auto d = std::make_shared<ScriptedDispatcher>();
  d->decisions.push_back(DispatchDecision{.skip = true});
  d->decisions.push_back(DispatchDecision{.cycle_context = "mail one"});
  d->decisions.push_back(DispatchDecision{.cycle_context = "mail two"});
  loop->dispatch = d;
  auto o = options();
  o.base_prompt = "base";
  o.wait_seconds = 1;
  o.max_runs = 3;
  auto r = run(*loop, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "529 overloaded");
  EXPECT_EQ(runs_, 3);
  // The base prompt's run is not the dispatcher's; the skip ran nothing.
  EXPECT_EQ(d->finished, (std::vector<bool>{true, false}));
}

// An agent that exits 0 without printing its result did not clearly do its turn: the run is
// named in a warning and the dispatcher is told it did not succeed (what it handed stays kept).
TEST_F(LoopTest, ARunWithoutAResultIsNotCountedAsDone) {
  scripts_ = {{1, R"({"type":"system","subtype":"init","session_id":"s1"})"
                  "\n"},
              {2, claudeScript("s1", "ok")}};
  auto loop = newLoop();
  auto d = std::make_shared<ScriptedDispatcher>();
  d->decisions.push_back(DispatchDecision{.cycle_context = "mail one"});
  d->decisions.push_back(DispatchDecision{.cycle_context = "mail one"});
  loop->dispatch = d;
  auto o = options();
  o.wait_seconds = 1;
  o.max_runs = 2;
  ASSERT_TRUE(run(*loop, o).has_value());
  EXPECT_EQ(d->finished, (std::vector<bool>{false, true}));
  EXPECT_THAT(out_.Text(), HasSubstr("warning: provider claude ended without printing a result"));
  EXPECT_EQ(out_.Text().find("ended without printing a result"),
            out_.Text().rfind("ended without printing a result"));
}

// A program that cannot be started (missing, not executable) ends the loop with its error at
// once: no later start could succeed, so waiting for the next wake would wait forever.
TEST_F(LoopTest, AnAgentThatCannotStartEndsTheLoop) {
  const std::string not_executable = work_.Join("agent.txt");
  work_.Write("agent.txt", "#!/bin/sh\n");
  for (const std::string& program : {work_.Join("no-such-agent"), not_executable, work_.path()}) {
    SCOPED_TRACE(program);
    auto loop = newLoop();
    int starts = 0;
    loop->runner = [&](const base::Context& ctx, const std::string& dir,
                       const std::vector<std::string>& argv, const LineFunc& on_line,
                       const CommandOutputSinks* sinks) -> base::Result<void> {
      ++starts;
      std::vector<std::string> args = argv;
      args[0] = program;
      return RealCommandRunner(ctx, dir, args, on_line, sinks);
    };
    auto o = options();
    o.base_prompt = "base";
    o.wait_seconds = 1;
    auto r = run(*loop, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrAgentNotStartable()));
    EXPECT_THAT(r.error().Message(), HasSubstr(program));
    EXPECT_EQ(starts, 1);
  }
}

// A stream refused once (401) is tried again; the status line says why meanwhile, and the mail
// that the reopened stream brings wakes the agent.
TEST_F(LoopTest, RefusedStreamIsRetriedAndItsWakesArrive) {
  class OneMail : public vrelid::EventSource {
   public:
    base::Result<void> Close() override { return {}; }
    base::Result<vrelid::AgentEvent> Next(const base::Context& ctx) override {
      if (!sent_) {
        sent_ = true;
        return agentEvent("actionable_mail", "m1");
      }
      (void)ctx.SleepFor(std::chrono::hours(1));
      return base::Fail(ctx.Err().error());
    }

   private:
    bool sent_ = false;
  };
  std::atomic<int> attempts{0};
  std::atomic<bool> go_on{false};
  auto bus = std::make_shared<EventBus>(
      [&](const base::Context&,
          base::SysTime) -> base::Result<std::unique_ptr<vrelid::EventSource>> {
        if (attempts++ == 0) return base::Fail(vrelid::NewAPIError(401, "certificate revoked"));
        return std::unique_ptr<vrelid::EventSource>(std::make_unique<OneMail>());
      },
      nullptr, nullptr, 0ns);
  bus->SetRetrySleep([&](const base::Context& ctx, base::Duration) {
    // The retry waits until the status line has shown the refusal.
    for (int i = 0; i < 5000 && !go_on && !ctx.Done(); ++i) std::this_thread::sleep_for(1ms);
    return !ctx.Done();
  });
  auto loop = newLoop();
  loop->event_bus = bus;
  auto ui = std::make_shared<TestUI>();
  loop->control = ui;
  auto d = std::make_shared<ScriptedDispatcher>();
  d->decisions.push_back(DispatchDecision{.skip = true});
  d->decisions.push_back(DispatchDecision{.cycle_context = "the mail"});
  d->on_call = [&](size_t n) {
    if (n == 3) ui->Send(kControlQuit);
  };
  loop->dispatch = d;
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested() &&
           ui->status.Text().find("event stream refused (401), retrying") == std::string::npos) {
      std::this_thread::sleep_for(1ms);
    }
    go_on = true;
  });
  auto o = options();
  o.wait_seconds = 30;
  ASSERT_TRUE(run(*loop, o).has_value());
  EXPECT_TRUE(go_on);
  ASSERT_GE(d->calls.size(), 2u);
  EXPECT_EQ(d->calls[1].wake_message, "m1");
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(d->finished, (std::vector<bool>{true}));
  EXPECT_THAT(ui->status.Text(), HasSubstr("streaming"));
}

// Without a status line, a refusal of the stream is said once when it starts, and explained once
// when it lasts.
TEST_F(LoopTest, LastingRefusalIsExplainedOnce) {
  std::atomic<int> attempts{0};
  auto bus = std::make_shared<EventBus>(
      [&](const base::Context&,
          base::SysTime) -> base::Result<std::unique_ptr<vrelid::EventSource>> {
        ++attempts;
        return base::Fail(vrelid::NewAPIError(401, "certificate revoked"));
      },
      nullptr, nullptr, 0ns);
  bus->SetRetrySleep(
      [](const base::Context& ctx, base::Duration) { return ctx.SleepFor(1ms).has_value(); });
  before_run_ = [&](int) {
    // The run starts once the refusal has lasted.
    for (int i = 0; i < 5000 && attempts < 8; ++i) std::this_thread::sleep_for(1ms);
  };
  auto loop = newLoop();
  loop->event_bus = bus;
  auto o = options();
  o.base_prompt = "work";
  o.max_runs = 1;
  ASSERT_TRUE(run(*loop, o).has_value());
  std::string text = out_.Text();
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("info: event stream refused (401); retrying\n"), 1u) << text;
  EXPECT_EQ(count("hint: the service keeps refusing the event stream (401): the certificate may "
                  "be revoked; run `vrel doctor`. Wakes resume once the stream is accepted.\n"),
            1u)
      << text;
}

// A wait longer than any setting allows (a caller that did not check) is cut to the longest one
// instead of overflowing when it becomes a deadline.
TEST_F(LoopTest, HugeWaitsDoNotOverflow) {
  auto loop = newLoop();
  loop->event_bus = idleBus();
  auto ui = std::make_shared<TestUI>();
  loop->control = ui;
  auto d = std::make_shared<ScriptedDispatcher>();
  d->decisions.push_back(
      DispatchDecision{.wait_seconds = std::numeric_limits<int64_t>::max(), .skip = true});
  d->on_call = [&](size_t n) {
    if (n == 1) ui->Send(kControlQuit);
  };
  loop->dispatch = d;
  auto o = options();
  o.wait_seconds = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(run(*loop, o).has_value());
  EXPECT_EQ(d->calls.size(), 1u);
}

TEST_F(LoopTest, PromptsTypedDuringARunAreQueued) {
  auto loop = newLoop();
  auto ui = std::make_shared<TestUI>();
  loop->control = ui;
  loop->status_identity = "claude@example.org:alice";
  before_run_ = [&](int n) {
    if (n == 1) {
      ui->Send(kControlPrompt, " first ");
      ui->Send(kControlPrompt, "second");
      waitDrained(ui->Events());
    }
  };
  auto o = options();
  o.base_prompt = "base";
  o.autofeed = true;
  o.max_runs = 2;
  ASSERT_TRUE(run(*loop, o).has_value());
  EXPECT_EQ(provider_->prompts, (std::vector<std::string>{"base", "first\n\nsecond"}));
  std::string out = ui->out.Text();
  EXPECT_THAT(out, HasSubstr("\nqueued: first\n"));
  EXPECT_THAT(out, HasSubstr("\nqueued: second\n"));
  EXPECT_THAT(out, HasSubstr("info: autofeed disabled for manual conversation. use /autofeed on "
                             "to re-enable.\n"));
  EXPECT_EQ(out.find("autofeed disabled"), out.rfind("autofeed disabled"));  // announced once
  EXPECT_THAT(out, HasSubstr("\n> first\n  \n  second\n"));
  // The greeting came first.
  EXPECT_THAT(out, HasSubstr("The telvo agent runner\nclaude@example.org:alice\ntype /help for "
                             "controls, or enter a prompt to begin\ninfo: mail and chat wake "
                             "the agent while idle.\ninfo: work events also wake the agent.\n"));
  EXPECT_THAT(ui->status.Text(), HasSubstr("claude@example.org:alice · autofeed off|"));
  EXPECT_THAT(ui->status.Text(), HasSubstr("claude@example.org:alice · $0.01 · queued|"));
  EXPECT_THAT(ui->Ops(),
              ElementsAre("start", "busy:on", "busy:off", "busy:on", "busy:off", "stop"));
}

TEST_F(LoopTest, StopDuringARunPausesUntilAPrompt) {
  // A stopped run that named its session is continued by the next prompt; one stopped before
  // it named one leaves the next run to start a session.
  struct Case {
    std::string script;
    bool continued;
  };
  const std::vector<Case> cases = {
      {claudeScript("{{session_id}}", "working") + "@hang\n", true},
      {"@hang\n", false},
  };
  for (const auto& c : cases) {
    runs_ = 0;
    options_.clear();
    provider_.reset();
    auto loop = newLoop();
    auto ui = std::make_shared<TestUI>();
    loop->control = ui;
    scripts_ = {{1, c.script}};
    before_run_ = [ui, continued = c.continued](int n) {
      if (n != 1) return;
      std::thread([ui, continued] {
        if (continued) {
          ASSERT_TRUE(ui->out.WaitFor("working"));
        }
        ui->Send(kControlStop);
      }).detach();
    };
    std::jthread driver([&] {
      ASSERT_TRUE(ui->status.WaitFor("paused: type or clear input to resume|"));
      ui->Send(kControlPrompt, "go on");
    });
    auto o = options();
    o.base_prompt = "base";
    o.max_runs = 2;  // the stopped run counts
    auto r = run(*loop, o);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(provider_->prompts, (std::vector<std::string>{"base", "go on"}));
    std::string out = ui->out.Text();
    EXPECT_THAT(out, HasSubstr("\nstopped current run. paused. type a prompt or clear the input "
                               "to resume.\n"));
    EXPECT_THAT(out, HasSubstr("done: reached max-runs (2)"));
    ASSERT_EQ(options_.size(), 2u);
    EXPECT_EQ(options_[1].continue_session, c.continued);
    EXPECT_EQ(options_[1].session_id,
              c.continued ? calls().at(calls().size() - 2)["session_id"].get<std::string>() : "");
  }
}

TEST_F(LoopTest, InterruptAsksToExitAndASecondOneConfirms) {
  auto loop = newLoop();
  auto ui = std::make_shared<TestUI>();
  loop->control = ui;
  std::jthread driver([&] {
    ASSERT_TRUE(ui->status.WaitFor("waiting for work in"));
    ui->Send(kControlBufferUpdated, "half typed");
    ui->Send(kControlInterrupt);  // clears the typed input first
    ui->Send(kControlInterrupt);  // asks
    ASSERT_TRUE(ui->status.WaitFor("exit vrel run? [y/N]|"));
    ui->Send(kControlHelp);
    ui->Send(kControlInterrupt);  // confirms
  });
  auto o = options();
  o.wait_seconds = 100000;
  ASSERT_TRUE(run(*loop, o).has_value());
  EXPECT_EQ(runs_, 0);
  EXPECT_THAT(ui->Ops(), ElementsAre("start", "confirm:on", "confirm:off", "stop"));
  EXPECT_THAT(ui->out.Text(),
              HasSubstr("available commands:\n  /wait           pause after the current run\n"
                        "  /stop           stop the current run and pause\n  /provider TEXT  "
                        "send one line to the active provider stdin\n  /autofeed on    enable "
                        "autofeed (work events wake the agent)\n  /autofeed off   disable "
                        "autofeed\n  /quit           exit vrel run\n  /help           show this "
                        "help\n"));
}

TEST_F(LoopTest, ControlsBetweenRuns) {
  auto loop = newLoop();
  auto ui = std::make_shared<TestUI>();
  loop->control = ui;
  auto bus = idleBus();
  loop->event_bus = bus;
  std::jthread driver([&] {
    ASSERT_TRUE(ui->out.WaitFor("● Turn 1"));
    ASSERT_TRUE(ui->status.WaitFor("waiting for work"));
    ui->Send(kControlWait);
    ASSERT_TRUE(ui->out.WaitFor("paused. type a prompt"));
    ui->Send(kControlProviderInput, "yes");
    ui->Send(kControlUnknownCommand, "/frob");
    ui->Send(kControlAutofeedOn);
    ASSERT_TRUE(ui->out.WaitFor("info: autofeed on."));
    ASSERT_TRUE(bus->Interrupts().Send(base::Context::Background(),
                                       {agentEvent("control_resume"), EventPriority::kControl}));
    bus->Queue().Push({agentEvent("work_available", "w9"), EventPriority::kWork});
  });
  auto d = std::make_shared<ScriptedDispatcher>();
  d->decisions.push_back(DispatchDecision{.mission = "one", .wait_seconds = 30});
  d->decisions.push_back(DispatchDecision{.mission = "two"});
  loop->dispatch = d;
  auto o = options();
  o.max_runs = 2;
  ASSERT_TRUE(run(*loop, o).has_value());
  std::string out = ui->out.Text();
  EXPECT_THAT(out, HasSubstr("paused. type a prompt or clear the input to resume.\n"));
  EXPECT_THAT(out, HasSubstr("info: no active provider run to send input to.\n"));
  EXPECT_THAT(out, HasSubstr("unknown command: /frob — type /help for available commands\n"));
  EXPECT_THAT(out, HasSubstr("info: autofeed on. work events can wake the agent.\n"));
  ASSERT_EQ(d->calls.size(), 2u);
  EXPECT_TRUE(d->calls[1].autofeed);
  EXPECT_EQ(provider_->prompts, (std::vector<std::string>{"one", "two"}));
}

TEST_F(LoopTest, BusInterruptStopsTheRun) {
  auto loop = newLoop();
  auto ui = std::make_shared<TestUI>();
  loop->control = ui;
  auto bus = idleBus();
  loop->event_bus = bus;
  scripts_ = {{1, claudeScript("s-1", "thinking") + "@hang\n"}};
  before_run_ = [&](int n) {
    if (n != 1) return;
    std::thread([ui, bus] {
      ASSERT_TRUE(ui->out.WaitFor("thinking"));
      (void)bus->Interrupts().Send(base::Context::Background(),
                                   {agentEvent("control_pause"), EventPriority::kControl});
      (void)bus->Interrupts().Send(base::Context::Background(),
                                   {agentEvent("control_interrupt"), EventPriority::kControl});
      ASSERT_TRUE(ui->status.WaitFor("paused: type or clear input to resume|"));
      ui->Send(kControlQuit);
    }).detach();
  };
  auto o = options();
  o.base_prompt = "base";
  ASSERT_TRUE(run(*loop, o).has_value());
  EXPECT_EQ(runs_, 1);
  std::string out = ui->out.Text();
  EXPECT_THAT(out, HasSubstr("\nwill pause after this run.\n"));
  EXPECT_THAT(out, HasSubstr("\nstopped current run. paused. type a prompt or clear the input to "
                             "resume.\n"));
  EXPECT_THAT(out, Not(HasSubstr("\nquitting.")));
}

// In a loop paused by /stop, a prompt typed and submitted runs before a wake that arrived
// during the pause: the screen sends the submission before the emptied buffer, which alone
// would end the pause.
TEST_F(LoopTest, PromptTypedWhilePausedGoesBeforeAWake) {
  auto loop = newLoop();
  auto ui = std::make_shared<TestUI>();
  loop->control = ui;
  auto bus = idleBus();
  loop->event_bus = bus;
  auto d = std::make_shared<ScriptedDispatcher>();
  d->decisions.push_back(DispatchDecision{.mission = "one", .wait_seconds = 100000});
  d->decisions.push_back(DispatchDecision{.mission = "mail"});
  loop->dispatch = d;
  std::jthread driver([&] {
    ASSERT_TRUE(ui->status.WaitFor("waiting for work"));
    ui->Send(kControlStop);
    ASSERT_TRUE(ui->status.WaitFor("paused: type or clear input to resume|"));
    bus->Queue().Push({agentEvent("actionable_mail", "m1"), EventPriority::kComms});
    ui->Send(kControlTypingStarted);
    ui->Send(kControlBufferUpdated, "go");
    ui->Send(kControlPrompt, "go");
    ui->Send(kControlBufferUpdated, "");
  });
  auto o = options();
  o.max_runs = 2;
  auto r = run(*loop, o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(provider_->prompts, (std::vector<std::string>{"one", "go"}));
  EXPECT_THAT(ui->out.Text(), Not(HasSubstr("queued: go")));
}

TEST_F(LoopTest, TypingPausesAndClearingResumes) {
  auto loop = newLoop();
  auto ui = std::make_shared<TestUI>();
  loop->control = ui;
  auto d = std::make_shared<ScriptedDispatcher>();
  d->on_call = [&](size_t n) {
    if (n == 1) {
      ui->Send(kControlTypingStarted);
      ui->Send(kControlBufferUpdated, "h");
    }
    if (n == 2) ui->Send(kControlQuit);
  };
  loop->dispatch = d;
  std::jthread driver([&] {
    ASSERT_TRUE(ui->status.WaitFor("paused: type or clear input to resume|"));
    ui->Send(kControlBufferUpdated, "");
  });
  auto o = options();
  o.wait_seconds = 100000;
  ASSERT_TRUE(run(*loop, o).has_value());
  // The cleared input ended the pause and the wait at once: the dispatcher was asked again.
  EXPECT_EQ(d->calls.size(), 2u);
  EXPECT_THAT(ui->input.Text(), HasSubstr(">> h|"));
}

TEST_F(LoopTest, PresenterSpacingOnThePlainWriter) {
  // Prose without a line end, then a tool call; a line that is not the program's JSON; raw
  // standard output in pieces around a standard-error line; prose, then standard error.
  scripts_ = {
      {1,
       R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Looking"}},"session_id":"s-1"}
{"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]},"session_id":"s-1"}
not json at all
@partial chunk one
@sleep 100
@stderr warn
@sleep 100
@partial  and two
@sleep 100
end
{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Done."}},"session_id":"s-1"}
@sleep 100
@stderr late
{"type":"result","subtype":"success","is_error":false,"result":"","session_id":"s-1"}
)"}};
  auto loop = newLoop();
  auto o = options();
  o.base_prompt = "base";
  o.max_runs = 1;
  ASSERT_TRUE(run(*loop, o).has_value());
  EXPECT_EQ(out_.Text(),
            "> base\n\n● Looking\n\n· ls\n\nnot json at all\n"
            "provider stdout: chunk oneprovider stderr: warn\n"
            "provider stdout:  and twoend\n"
            "● Done.\nprovider stderr: late\n"
            "\ndone: reached max-runs (1)\n");
}

}  // namespace
}  // namespace runner
