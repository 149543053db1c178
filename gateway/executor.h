// The engine's threads: a fixed pool of workers for calls that block (mail sends and reads)
// and one timer thread that hands due timers to the pool. Nothing in the engine starts a thread
// of its own per task or per request; waiting costs a timer entry, not a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace gateway {

class Executor {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerID = uint64_t;
  // A job gets a context that is canceled when the executor stops.
  using Job = std::function<void(const base::Context& ctx)>;

  // Starts `workers` workers (at least one) and the timer thread. A thread that cannot be
  // started is an error, never an abort. `caller_slots`: how many jobs RunHereOrPost may run on
  // their callers' threads at once (0: none).
  static base::Result<std::shared_ptr<Executor>> New(int workers, int caller_slots = 0);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues a job for a worker. False once the executor stops (the job is dropped unrun).
  //
  // Jobs queue in lanes: the executor's own (an empty `lane`: timers, polls) and one per
  // caller the job is done for. Workers take the lanes in turn, one job each, the executor's
  // own lane every other turn when callers' lanes have jobs too: so a caller's job waits
  // behind at most one job of each other caller, however many another caller queued.
  bool Post(Job job, std::string_view lane = {});
  // Runs the job on this thread when a caller slot is free and no job is queued, else queues
  // it as Post does. A short blocking call made where the request arrived costs no hand-off to
  // a worker and back (two thread wake-ups, more than a loopback call itself); the slots keep
  // most of the callers' threads free for everything else, and after a job that ran long
  // (20 ms) every job goes to the workers for a while (10 s). False once the executor stops.
  bool RunHereOrPost(Job job, std::string_view lane = {});
  // Runs `job` on a worker once `when` has come. 0 once the executor stops.
  TimerID At(Clock::time_point when, Job job);
  // Removes a timer that has not fired yet; true when it was removed.
  bool Cancel(TimerID id);
  // Stops taking jobs and timers, cancels the context of running jobs and drops queued ones and
  // pending timers, then waits for the workers. Safe to call twice and from any thread but a
  // worker of this executor.
  void Stop();

  size_t Workers() const;
  // Jobs queued or running, and timers pending (for tests and the benchmark).
  size_t Pending();

 private:
  // Shared with the threads, so that an executor released by one of its own jobs stays valid
  // until that thread has left it.
  struct State;
  Executor() = default;
  std::shared_ptr<State> s_;
};

}  // namespace gateway
