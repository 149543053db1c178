#include "runner/loop_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "base/time.h"
#include "runner/child_runner.h"
#include "runner/config.h"
#include "runner/display.h"

namespace runner {
namespace {

using namespace std::chrono_literals;
using base::IsBlank;
using base::Trimmed;

// The shortest time between two questions to the dispatcher, so that one that keeps skipping
// with no wait cannot make the loop spin.
constexpr base::Duration kMinDispatchInterval = 1s;

base::Error canceled() { return base::ErrCanceled(); }

bool isCancellation(const base::Error& err, bool deadline_too) {
  return err.Is(base::ErrCanceled()) || (deadline_too && err.Is(base::ErrDeadlineExceeded()));
}

std::string composeMissionAndContext(std::string_view mission, std::string_view context) {
  std::string m = Trimmed(mission);
  std::string c = Trimmed(context);
  if (m.empty()) return c;
  if (c.empty()) return m;
  return fmt::format("Primary mission:\n{}\n\nCurrent cycle:\n{}", m, c);
}

std::string composeFullPrompt(std::string_view text, const std::vector<ServiceConfig>& services) {
  std::string section = FormatServicesPromptSection(services);
  if (section.empty()) return std::string(text);
  if (IsBlank(text)) return section;
  return fmt::format("{}\n\n{}", text, section);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cycles

base::Duration FailureBackoff(int failures) {
  if (failures < 2) return base::Duration::zero();
  base::Duration d = kFailureBackoffBase;
  for (int i = 2; i < failures && d < kFailureBackoffMax; ++i) d *= 2;
  return std::min(d, kFailureBackoffMax);
}

base::Result<void> LoopScheduler::RunCycles() {
  for (;;) {
    if (auto r = waitOutBackoff(); !r || st_.stop_requested) {
      if (!r && st_.stop_requested && isCancellation(r.error(), false)) return {};
      return r;
    }
    DispatchDecision decision = TRY(nextPrompt());
    base::Result<void> r;
    if (decision.skip) {
      // At least a second, in which typed input is read: a skip with no wait would otherwise
      // ask again at once, forever, without ever looking at the user's input.
      r = waitForWork(std::max<int64_t>(decision.wait_seconds, 1));
    } else {
      bool done = false;
      r = runDecision(decision, &done);
      if (!r || done) return r;
      r = waitForNextCycle(decision.wait_seconds);
    }
    // A wait ends the loop quietly on a cancellation once the user confirmed exit.
    if (!r && st_.stop_requested && isCancellation(r.error(), false)) return {};
    if (!r || st_.stop_requested) return r;
  }
}

base::Result<void> LoopScheduler::runDecision(const DispatchDecision& decision, bool* done) {
  // Waits and runs end the loop quietly on a cancellation once the user confirmed exit.
  auto ends = [&](base::Result<void>& r, bool deadline_too) {
    if (!r && st_.stop_requested && isCancellation(r.error(), deadline_too)) r = {};
    *done = !r || st_.stop_requested;
    return *done;
  };
  std::string mission = Trimmed(decision.mission);
  if (mission.empty()) mission = Trimmed(t_.o.base_prompt);
  CyclePrompt c;
  c.prompt =
      composeFullPrompt(composeMissionAndContext(mission, decision.cycle_context), t_.o.services);
  std::string label = Trimmed(decision.cycle_context);
  if (label.empty()) label = mission;
  c.lines = decision.display_lines.empty() ? FormatUserInputDisplay(label) : decision.display_lines;
  c.images = decision.image_paths;
  c.user_prompt = decision.user_prompt;
  if (IsBlank(c.prompt)) {
    if (!t_.loop.dispatch && st_.run > 0 && IsBlank(t_.o.base_prompt) &&
        !IsBlank(t_.o.initial_prompt)) {
      p_.Println("done: initial prompt consumed; use a persistent base prompt.");
      *done = true;
      return {};
    }
    return base::Fail("prompt cannot be empty");
  }
  ++st_.run;
  const bool dispatched = std::exchange(dispatched_, false);
  bool succeeded = false;
  auto r = cycle_.Run(c, &succeeded);
  if (dispatched) {
    t_.lk.unlock();
    t_.loop.dispatch->RunFinished(t_.ctx, r.has_value() && succeeded);
    t_.lk.lock();
  }
  // A failed run is reported and the loop goes on to the next wake; only the end of the
  // context or the user ends it.
  // A limited series of runs ends with the failure of its last run.
  const bool limit_reached = t_.o.max_runs > 0 && st_.run >= t_.o.max_runs;
  // A program that is missing or cannot be executed fails every later start the same way:
  // the loop ends with that error instead of waiting for wakes it can never run.
  if (!r && r.error().Is(ErrAgentNotStartable())) {
    *done = true;
    return r;
  }
  if (!r && !t_.ctx.Done() && !st_.stop_requested && !limit_reached) {
    noteFailure(r.error());
    r = {};
  } else if (r) {
    failures_ = 0;
  }
  if (ends(r, true)) return r;
  if (st_.exit_confirm_pending) {
    r = waitForExitConfirmation();
    if (ends(r, false)) return r;
  }
  if (limit_reached) {
    p_.Print(fmt::format("\ndone: reached max-runs ({})\n", t_.o.max_runs));
    *done = true;
  }
  return {};
}

void LoopScheduler::noteFailure(const base::Error& err) {
  ++failures_;
  p_.Print(fmt::format("error: {}\n", err.Message()));
  base::Duration backoff = FailureBackoff(failures_);
  if (backoff <= base::Duration::zero()) {
    p_.Println("info: the run failed; waiting for the next one.");
    return;
  }
  backoff_until_ = t_.Now() + backoff;
  p_.Print(
      fmt::format("info: {} runs failed in a row; the next run starts in {}s at the earliest.\n",
                  failures_, std::chrono::duration_cast<std::chrono::seconds>(backoff).count()));
}

base::Result<void> LoopScheduler::waitOutBackoff() {
  if (!backoff_until_) return {};
  auto until = *std::exchange(backoff_until_, std::nullopt);
  auto left = until - t_.Now();
  if (left <= base::Duration::zero()) return {};
  int64_t seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  if (!t_.loop.control) return idle(seconds, false);
  return idleWithControls(kLabelNextRun, seconds);
}

base::Result<DispatchDecision> LoopScheduler::nextPrompt() {
  const LoopOptions& o = t_.o;
  if (t_.Queued()) {
    DispatchDecision d;
    d.mission = d.user_prompt = Trimmed(st_.next_prompt);
    d.image_paths = std::move(st_.next_image_paths);
    d.wait_seconds = o.wait_seconds;
    st_.next_prompt.clear();
    st_.next_image_paths.clear();
    return d;
  }
  if (st_.run == 0) {
    if (!IsBlank(o.initial_prompt)) {
      DispatchDecision d;
      d.mission = d.user_prompt = Trimmed(o.initial_prompt);
      d.wait_seconds = o.wait_seconds;
      return d;
    }
    if (!IsBlank(o.base_prompt)) {
      return DispatchDecision{.mission = Trimmed(o.base_prompt), .wait_seconds = o.wait_seconds};
    }
    if (!t_.loop.dispatch && t_.loop.control) {
      return DispatchDecision{.wait_seconds = o.wait_seconds, .skip = true};
    }
  }
  if (t_.loop.dispatch) return dispatch();
  if (st_.run > 0 && t_.loop.event_bus) {
    return DispatchDecision{.wait_seconds = o.wait_seconds, .skip = true};
  }
  // Runs the base prompt again, after the same wait as every other cycle.
  return DispatchDecision{.wait_seconds = o.wait_seconds};
}

base::Result<DispatchDecision> LoopScheduler::dispatch() {
  auto now = t_.Now();
  if (last_dispatch_ && now - *last_dispatch_ < kMinDispatchInterval) {
    TRY(t_.SleepUnlocked(kMinDispatchInterval - (now - *last_dispatch_)));
  }
  last_dispatch_ = t_.Now();
  bool autofeed = st_.autofeed;
  std::optional<vrelid::AgentEvent> wake = st_.last_wake_event;
  t_.lk.unlock();
  auto decision = t_.loop.dispatch->Next(t_.ctx, autofeed, wake);
  t_.lk.lock();
  if (!decision) {
    p_.Print(fmt::format("info: dispatch failed: {}\n", decision.error()));
    p_.Println("info: waiting for dispatch recovery before starting a run.");
    return DispatchDecision{.wait_seconds = t_.o.idle_wait_seconds, .skip = true};
  }
  // A skipped wake still says what it left for later (shown lines are otherwise a run's).
  if (decision->skip) {
    for (const auto& line : decision->display_lines) p_.Println(line.text);
  }
  // A decision that names no wait waits as long as --wait says.
  if (decision->wait_seconds <= 0) decision->wait_seconds = t_.o.wait_seconds;
  st_.last_wake_event.reset();
  dispatched_ = !decision->skip;
  return decision;
}

// ---------------------------------------------------------------------------------------------
// Waits

bool LoopScheduler::wakeWaiting() {
  if (t_.loop.dispatch && t_.loop.dispatch->Pending()) return true;
  return takeWakeEvent();
}

bool LoopScheduler::takeWakeEvent() {
  if (!t_.loop.event_bus) return false;
  while (auto event = t_.loop.event_bus->Queue().Pop()) {
    // Work is dropped, not kept, while autofeed is off.
    if (event->priority == EventPriority::kWork && !st_.autofeed) continue;
    // Mail and chat events a dispatcher takes as hints are drained all at once: however many
    // arrived (while the agent worked, say), they make it look once.
    if (event->priority == EventPriority::kComms && t_.loop.dispatch &&
        t_.loop.dispatch->Hint(event->event)) {
      continue;
    }
    st_.last_wake_event = event->event;
    return true;
  }
  return t_.loop.dispatch && t_.loop.dispatch->Pending();
}

base::Result<void> LoopScheduler::waitForNextCycle(int64_t seconds) {
  if (st_.stop_requested) return base::Fail(canceled());
  if (!t_.loop.control) return idle(seconds, true);
  if (t_.Queued()) return {};
  if (st_.pause_after_run || st_.paused) {
    st_.paused = true;
    st_.pause_after_run = false;
    if (!st_.pending_input && !st_.pause_notice_shown) {
      p_.Println(kPauseNotice);
      st_.pause_notice_shown = true;
    }
    return waitWhilePaused();
  }
  if (t_.loop.event_bus) return waitForBusEvents(seconds);
  return idleWithControls(kLabelNextRun, seconds);
}

base::Result<void> LoopScheduler::waitForWork(int64_t seconds) {
  if (t_.loop.event_bus) return waitForBusEvents(seconds);
  return idleWithControls(kLabelWaitingForWork, seconds);
}

base::Result<void> LoopScheduler::waitForBusEvents(int64_t seconds) {
  if (seconds <= 0) return {};
  if (st_.stop_requested) return base::Fail(canceled());
  if (t_.Queued()) return {};
  if (wakeWaiting()) return {};
  p_.RefreshStatusLine();
  auto deadline = base::AddSaturating(
      t_.Now(),
      // Bounded before the conversion to nanoseconds can overflow.
      base::Duration(std::chrono::seconds(std::min<int64_t>(seconds, kMaxWaitSeconds))));
  for (;;) {
    if (t_.ctx.Done()) return t_.ctx.Err();
    if (auto event = t_.NextControlEvent()) {
      applyBetweenRuns(*event);
      if (st_.stop_requested) return base::Fail(canceled());
      if (t_.Queued()) return {};
      if (st_.paused) return waitWhilePaused();
      p_.RefreshStatusLine();
      continue;
    }
    if (auto interrupt = t_.NextBusInterrupt()) {
      control_.ApplySignal(interrupt->event, nullptr);
      if (st_.stop_requested) return base::Fail(canceled());
      if (st_.pause_after_run && !st_.paused) st_.paused = true;
      if (st_.paused) return waitWhilePaused();
      p_.RefreshStatusLine();
      continue;
    }
    if (takeWakeEvent()) return {};
    refreshOnConnectionChange();
    if (t_.Now() >= deadline) return {};
    t_.WaitAny(deadline);
  }
}

base::Result<void> LoopScheduler::waitWhilePaused() {
  for (;;) {
    p_.RefreshStatusLine();
    if (st_.stop_requested) return base::Fail(canceled());
    if (st_.exit_confirm_pending) TRY(waitForExitConfirmation());
    if (t_.Queued()) {
      st_.paused = false;
      return {};
    }
    if (!st_.paused) return {};
    for (bool again = false; !again;) {
      if (t_.ctx.Done()) return t_.ctx.Err();
      if (auto event = t_.NextControlEvent()) {
        applyBetweenRuns(*event);
        if (st_.stop_requested) return base::Fail(canceled());
        if (st_.exit_confirm_pending) TRY(waitForExitConfirmation());
        if (t_.Queued()) {
          st_.paused = false;
          return {};
        }
        again = true;
      } else if (auto interrupt = t_.NextBusInterrupt()) {
        control_.ApplySignal(interrupt->event, nullptr);
        again = true;
      } else {
        refreshOnConnectionChange();
        t_.WaitAny();
      }
    }
  }
}

base::Result<void> LoopScheduler::waitForExitConfirmation() {
  if (!st_.exit_confirm_pending || !t_.loop.control) return {};
  p_.SetStatusLine(kExitQuestion);
  while (st_.exit_confirm_pending && !st_.stop_requested) {
    if (t_.ctx.Done()) return t_.ctx.Err();
    if (auto event = t_.NextControlEvent()) {
      applyBetweenRuns(*event);
      continue;
    }
    t_.WaitAny();
  }
  if (st_.stop_requested) return base::Fail(canceled());
  return {};
}

// The plain countdown: no controls to read. With `wakes`, a wake that is waiting (on the bus or
// in the dispatcher's queue) ends it at the next second, so queued wakes run back to back;
// otherwise (a failure's backoff) it runs out whatever arrives.
base::Result<void> LoopScheduler::idle(int64_t seconds, bool wakes) {
  if (seconds <= 0) return {};
  for (int64_t n = seconds; n >= 1; --n) {
    if (wakes && wakeWaiting()) break;
    p_.RenderIdleLine(kLabelNextRun, n, false);
    auto r = t_.SleepUnlocked(1s);
    if (!r) {
      p_.ClearStatusLine();
      return r;
    }
  }
  p_.ClearStatusLine();
  return {};
}

base::Result<void> LoopScheduler::idleWithControls(std::string_view label, int64_t seconds) {
  int64_t n = seconds;
  while (n > 0) {
    p_.RenderIdleLine(label, n, true);
    if (t_.ctx.Done()) {
      p_.ClearStatusLine();
      return t_.ctx.Err();
    }
    if (auto event = t_.NextControlEvent()) {
      applyBetweenRuns(*event);
      if (st_.stop_requested) return base::Fail(canceled());
      if (st_.exit_confirm_pending) TRY(waitForExitConfirmation());
      if (t_.Queued()) return {};
      if (st_.paused) return waitWhilePaused();
      continue;
    }
    auto r = t_.SleepUnlocked(1s);
    if (!r) {
      p_.ClearStatusLine();
      return r;
    }
    --n;
  }
  p_.ClearStatusLine();
  return {};
}

}  // namespace runner
