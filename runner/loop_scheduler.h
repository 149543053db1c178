// The run loop's scheduler: which prompt runs next (a queued one, the first prompt, the
// dispatcher's decision), the cycle of run and wait, and the waits between runs: for work
// (wakes from the event bus), while paused, for an answer to the exit question, and the plain
// countdown. Wakes are never lost: one that arrives during a run stays queued on the bus until
// the next wait takes it, and a wait ends as soon as a wake or the dispatcher's own queue has
// work, so queued work runs back to back.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "runner/loop.h"
#include "runner/loop_control.h"
#include "runner/loop_cycle.h"
#include "runner/loop_presenter.h"
#include "runner/loop_task.h"

namespace runner {

class LoopScheduler {
 public:
  LoopScheduler(LoopTask& task, LoopPresenter& p, ControlInput& control)
      : t_(task), st_(task.st), p_(p), control_(control), cycle_(task, p, control) {}

  // Runs cycles until the user quits, the run limit is reached, the context ends or an error
  // occurs, with the loop task's lock held.
  base::Result<void> RunCycles();

 private:
  base::Result<DispatchDecision> nextPrompt();
  base::Result<DispatchDecision> dispatch();
  // Runs the decision's prompt; an error, or no error and `*done` when the loop ends.
  base::Result<void> runDecision(const DispatchDecision& decision, bool* done);

  // After a failed run: says so and, once runs keep failing, sets the earliest next start.
  void noteFailure(const base::Error& err);
  // Holds the next run until the failure backoff has passed (a typed prompt runs at once).
  base::Result<void> waitOutBackoff();
  base::Result<void> waitForNextCycle(int64_t seconds);
  base::Result<void> waitForWork(int64_t seconds);
  base::Result<void> waitForBusEvents(int64_t seconds);
  base::Result<void> waitWhilePaused();
  base::Result<void> waitForExitConfirmation();
  base::Result<void> idle(int64_t seconds, bool wakes);
  base::Result<void> idleWithControls(std::string_view label, int64_t seconds);
  // Takes the first wake the bus has queued (work only with autofeed on) as the last wake.
  bool takeWakeEvent();
  // Whether the dispatcher has work queued, or else the bus a wake (then taken as the last
  // wake).
  bool wakeWaiting();
  void applyBetweenRuns(const ControlEvent& event) { control_.Apply(event, {}); }
  void refreshOnConnectionChange() {
    if (t_.TakeConnectionChange()) p_.RefreshStatusLine();
  }

  LoopTask& t_;
  LoopState& st_;
  LoopPresenter& p_;
  ControlInput& control_;
  CycleRun cycle_;
  std::optional<base::Context::TimePoint> last_dispatch_;
  bool dispatched_ = false;  // the decision in hand came from the dispatcher
  int failures_ = 0;         // failed runs in a row
  std::optional<base::Context::TimePoint> backoff_until_;
};

// The wait before the next run after the second failed run in a row; it doubles with each
// further failure, up to the maximum.
inline constexpr base::Duration kFailureBackoffBase = std::chrono::seconds(5);
inline constexpr base::Duration kFailureBackoffMax = std::chrono::minutes(5);
// The backoff after `failures` failed runs in a row (none after the first).
base::Duration FailureBackoff(int failures);

}  // namespace runner
