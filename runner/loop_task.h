// The loop task's share of one Run, which its parts (presenter, control input, scheduler, cycle)
// all work on: the options, the state, the lock and the sources the task waits on.
//
// The loop task holds `mu` while it works and lets go of it only while it blocks (waits, sleeps,
// the dispatcher, joining the runner), so the output callbacks of a run, which take `mu` for
// each call, always see the state between two of its steps.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "runner/bus.h"
#include "runner/channel.h"
#include "runner/loop.h"

namespace runner {

class LoopTask {
 public:
  // Takes `mu` at once: the constructing thread is the loop task.
  LoopTask(Loop& loop, LoopOptions options, const base::Context& ctx)
      : loop(loop), o(std::move(options)), ctx(ctx), lk(mu) {
    st.autofeed = o.autofeed;
    st.claimed_task_ref = base::Trimmed(o.claimed_task_ref);
  }
  LoopTask(const LoopTask&) = delete;
  LoopTask& operator=(const LoopTask&) = delete;

  Loop& loop;
  const LoopOptions o;
  const base::Context ctx;
  std::mutex mu;
  std::unique_lock<std::mutex> lk;
  LoopState st;
  // Signalled by every source the task waits on: control events, bus interrupts and wakes, the
  // runner's result, connection changes.
  const std::shared_ptr<Notifier> waker = std::make_shared<Notifier>();

  base::Context::TimePoint Now() const { return loop.clock->Now(); }

  // Lets go of `mu` until something is sent to one of the loop's sources, the context ends or
  // `until` passes.
  void WaitAny(std::optional<base::Context::TimePoint> until = {}) {
    lk.unlock();
    loop.clock->Wait(ctx, *waker, until);
    lk.lock();
  }
  base::Result<void> SleepUnlocked(base::Duration d) {
    lk.unlock();
    auto r = loop.sleep(ctx, d);
    lk.lock();
    return r;
  }
  std::optional<ControlEvent> NextControlEvent() {
    if (!loop.control) return std::nullopt;
    return loop.control->Events().TryReceive();
  }
  std::optional<BusEvent> NextBusInterrupt() {
    if (!loop.event_bus) return std::nullopt;
    return loop.event_bus->Interrupts().TryReceive();
  }
  // A prompt is queued for the next run.
  bool Queued() const { return !base::IsBlank(st.next_prompt); }

  // ---- the event stream's connection, reported by the bus task ----
  void ConnectionChanged(std::optional<std::string> problem) {
    if (problem) {
      std::lock_guard lock(conn_mu_);
      conn_problem_ = std::move(*problem);
    }
    conn_changed_ = true;
    waker->Notify();
  }
  // Copies the last report into the state; true when there was a new one since the last call.
  bool TakeConnectionChange() {
    if (!conn_changed_.exchange(false)) return false;
    std::lock_guard lock(conn_mu_);
    st.conn_problem = conn_problem_;
    return true;
  }

 private:
  std::atomic<bool> conn_changed_{false};
  std::mutex conn_mu_;        // guards conn_problem_, written by the bus task
  std::string conn_problem_;  // see LoopState::conn_problem
};

}  // namespace runner
