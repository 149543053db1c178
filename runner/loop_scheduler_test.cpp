// The scheduler's waits on a virtual clock: the pause after a run that a wake started lasts its
// whole length when nothing comes, ends when a wake arrives in it, and a wake that arrived during
// the run ends it at once. The agent program is a runner in the test that prints its lines.
#include "runner/loop_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runner/loop_test_support.h"
#include "tests/support/temp_dir.h"

namespace runner {
namespace {

using namespace std::chrono_literals;
using TimePoint = base::Context::TimePoint;

// Time moves only when the loop waits or sleeps: a timed wait with nothing to wake it jumps to
// its end; one that the test gave an arrival jumps to the arrival, which sends its wake.
class VirtualClock : public LoopClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Wait(const base::Context& ctx, Notifier& waker, std::optional<TimePoint> until) override {
    if (waker.TryTake()) return true;
    if (!until) return waker.Wait(ctx);  // waiting for a signal only: for real
    std::function<void()> arrival;
    {
      std::lock_guard lock(mu_);
      waits_.push_back(*until - now_);
      if (!arrivals_.empty() && now_ + arrivals_.front().first < *until) {
        now_ += arrivals_.front().first;
        arrival = std::move(arrivals_.front().second);
        arrivals_.pop_front();
      } else {
        now_ = std::max(now_, *until);
      }
    }
    if (arrival) arrival();
    return waker.TryTake();
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // The next timed wait that lasts longer than `after` ends after it, with `send` called.
  void ArriveInNextWait(base::Duration after, std::function<void()> send) {
    std::lock_guard lock(mu_);
    arrivals_.emplace_back(after, std::move(send));
  }
  // How long each timed wait was asked to last.
  std::vector<base::Duration> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  TimePoint now_{};
  std::deque<std::pair<base::Duration, std::function<void()>>> arrivals_;
  std::vector<base::Duration> waits_;
};

vrelid::AgentEvent mail(std::string id) {
  vrelid::AgentEvent e;
  e.type = "actionable_mail";
  e.message_id = std::move(id);
  return e;
}

// Decisions from a list, then skips; each call's wake and virtual time recorded.
class ListDispatcher : public Dispatcher {
 public:
  base::Result<DispatchDecision> Next(const base::Context&, bool,
                                      const std::optional<vrelid::AgentEvent>& last) override {
    wakes.push_back(last ? last->message_id : "-");
    if (on_call) on_call(wakes.size());
    if (decisions.empty()) return DispatchDecision{.wait_seconds = 1, .skip = true};
    auto d = decisions.front();
    decisions.pop_front();
    return d;
  }
  std::deque<DispatchDecision> decisions;
  std::vector<std::string> wakes;
  std::function<void(size_t)> on_call;
};

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    auto provider = NewProvider("claude");
    EXPECT_TRUE(provider.has_value());
    loop_ = NewLoop(std::move(*provider), nullptr);
    loop_->clock = clock_;
    loop_->sleep = [this](const base::Context& ctx, base::Duration d) -> base::Result<void> {
      clock_->Advance(d);
      return ctx.Err();
    };
    loop_->runner = [this](const base::Context&, const std::string&,
                           const std::vector<std::string>&, const LineFunc& on_line,
                           const CommandOutputSinks*) -> base::Result<void> {
      int n = ++runs_;
      note("run " + std::to_string(n));
      if (during_run_) during_run_(n);
      on_line(R"({"type":"system","subtype":"init","session_id":"s-1"})");
      on_line(R"({"type":"result","subtype":"success","is_error":false,"session_id":"s-1"})");
      return {};
    };
    loop_->control = ui_;
    loop_->event_bus = bus_;
    loop_->dispatch = dispatcher_;
    dispatcher_->on_call = [this](size_t n) {
      note("next " + std::to_string(n));
      if (on_call_) on_call_(n);
    };
    bus_->SetRetrySleep([](const base::Context& ctx, base::Duration) {
      (void)ctx.SleepFor(std::chrono::hours(1));
      return false;
    });
  }

  void note(const std::string& what) {
    std::lock_guard lock(mu_);
    times_[what] = clock_->Now();
  }
  // Virtual time from one noted moment to another.
  base::Duration between(const std::string& from, const std::string& to) {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(times_.contains(from) && times_.contains(to)) << from << " / " << to;
    return times_[to] - times_[from];
  }
  base::Result<void> run() {
    LoopOptions o;
    o.working_dir = work_.path();
    o.wait_seconds = 5;
    return loop_->Run(base::Context::Background().WithTimeout(60s), o);
  }
  void push(std::string id) { bus_->Queue().Push({mail(std::move(id)), EventPriority::kComms}); }

  testsupport::TempDir work_;
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  std::shared_ptr<looptest::TestUI> ui_ = std::make_shared<looptest::TestUI>();
  // Its stream never opens: the test feeds its queue.
  std::shared_ptr<EventBus> bus_ = std::make_shared<EventBus>(
      [](const base::Context&,
         base::SysTime) -> base::Result<std::unique_ptr<vrelid::EventSource>> {
        return base::Fail("no stream here");
      },
      nullptr, nullptr, 0ns);
  std::shared_ptr<ListDispatcher> dispatcher_ = std::make_shared<ListDispatcher>();
  std::unique_ptr<Loop> loop_;
  std::function<void(size_t)> on_call_;
  std::function<void(int)> during_run_;
  std::atomic<int> runs_{0};
  std::mutex mu_;
  std::map<std::string, TimePoint> times_;
};

// The dispatcher gives 20 s after a run for mail: with nothing coming, the loop asks again after
// exactly 20 s; a mail that arrives 5 s into the pause ends it then, and reaches the dispatcher.
TEST_F(SchedulerTest, PauseAfterAWakeRunLastsItsLengthOrUntilTheNextWake) {
  dispatcher_->decisions = {DispatchDecision{.skip = true},
                            DispatchDecision{.cycle_context = "mail one", .wait_seconds = 20},
                            DispatchDecision{.cycle_context = "mail two", .wait_seconds = 20}};
  on_call_ = [&](size_t n) {
    if (n == 1) push("m1");
    if (n == 3) clock_->ArriveInNextWait(5s, [&] { push("m3"); });
    if (n == 4) ui_->Send(kControlQuit);
  };
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(dispatcher_->wakes, (std::vector<std::string>{"-", "m1", "-", "m3"}));
  EXPECT_EQ(between("run 1", "next 3"), 20s);
  EXPECT_EQ(between("run 2", "next 4"), 5s);
  // Both pauses were asked for in full.
  EXPECT_EQ(clock_->Waits(), (std::vector<base::Duration>{20s, 20s}));
}

// A mail that arrives while the agent runs is kept: the pause after the run ends at once.
TEST_F(SchedulerTest, WakeDuringARunEndsThePauseAtOnce) {
  dispatcher_->decisions = {DispatchDecision{.cycle_context = "mail one", .wait_seconds = 20}};
  during_run_ = [&](int) { push("m2"); };
  on_call_ = [&](size_t n) {
    if (n == 2) ui_->Send(kControlQuit);
  };
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(dispatcher_->wakes, (std::vector<std::string>{"-", "m2"}));
  // No timed wait came between the run and the next question; only the shortest interval
  // between two questions (1 s) passed.
  EXPECT_EQ(between("run 1", "next 2"), 1s);
  EXPECT_TRUE(clock_->Waits().empty());
}

}  // namespace
}  // namespace runner
