#include "gateway/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <new>
#include <system_error>

#include "gateway/memory.h"

namespace gateway {

struct Executor::State {
  std::mutex mu;
  std::condition_variable_any work_cv, timer_cv;
  // The executor's own jobs, and each caller's (see Post); `turns` holds the callers' lanes
  // that have jobs, in the order they are served.
  std::deque<Job> own;
  std::map<std::string, std::deque<Job>, std::less<>> lanes;
  std::deque<std::string> turns;
  size_t queued = 0;
  bool own_turn = true;  // whether the executor's lane goes next when callers' lanes wait too
  size_t running = 0;
  std::multimap<Clock::time_point, TimerID> due;
  std::map<TimerID, std::pair<Clock::time_point, Job>> timers;
  TimerID next_id = 1;
  bool stopped = false;
  std::stop_source stop;
  base::Context ctx = base::Context::Background();
  // Per caller slot: when its job started (steady clock ticks), 0 while free.
  std::unique_ptr<std::atomic<int64_t>[]> caller_started;
  size_t caller_slots = 0;
  // Callers' threads are not used before this (steady clock ticks): a job there took too long.
  std::atomic<int64_t> callers_calm_at{0};
  std::vector<std::jthread> workers;
  std::jthread timer;

  void pushLocked(Job job, std::string_view lane);
  Job popLocked();
  static void work(const std::shared_ptr<State>& s, std::stop_token st);
  static void runJob(Job& job, const base::Context& ctx);
  static void tick(const std::shared_ptr<State>& s, std::stop_token st);
};

base::Result<std::shared_ptr<Executor>> Executor::New(int workers, int caller_slots) {
  std::shared_ptr<Executor> e(new Executor());
  e->s_ = std::make_shared<State>();
  auto& s = e->s_;
  s->caller_slots = static_cast<size_t>(std::max(caller_slots, 0));
  s->caller_started = std::make_unique<std::atomic<int64_t>[]>(s->caller_slots);
  for (size_t i = 0; i < s->caller_slots; ++i) s->caller_started[i].store(0);
  s->ctx = base::Context::Background().WithStopToken(s->stop.get_token());
  if (workers < 1) workers = 1;
  // std::thread reports a failed start by throwing; it must end here as an error.
  try {
    for (int i = 0; i < workers; ++i) {
      s->workers.emplace_back([s](std::stop_token st) { State::work(s, st); });
    }
    s->timer = std::jthread([s](std::stop_token st) { State::tick(s, st); });
  } catch (const std::system_error& err) {
    e->Stop();
    return base::Fail(fmt::format("start gateway worker thread: {}", err.what()));
  }
  return e;
}

Executor::~Executor() { Stop(); }

void Executor::Stop() {
  std::vector<std::jthread> threads;
  // Dropped jobs are destroyed outside the lock: what they hold may stop an executor itself.
  std::deque<Job> dropped_jobs;
  std::map<std::string, std::deque<Job>, std::less<>> dropped_lanes;
  std::map<TimerID, std::pair<Clock::time_point, Job>> dropped_timers;
  {
    std::lock_guard lock(s_->mu);
    s_->stopped = true;
    dropped_jobs = std::move(s_->own);
    s_->own.clear();
    dropped_lanes = std::move(s_->lanes);
    s_->lanes.clear();
    s_->turns.clear();
    s_->queued = 0;
    s_->due.clear();
    dropped_timers = std::move(s_->timers);
    s_->timers.clear();
    threads = std::move(s_->workers);
    s_->workers.clear();
    if (s_->timer.joinable()) threads.push_back(std::move(s_->timer));
  }
  s_->stop.request_stop();
  s_->work_cv.notify_all();
  s_->timer_cv.notify_all();
  for (auto& t : threads) {
    t.request_stop();
    if (!t.joinable()) continue;
    // A job that dropped the last reference to its executor runs on one of these threads; that
    // thread leaves on its own (it holds the shared state).
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

size_t Executor::Workers() const {
  std::lock_guard lock(s_->mu);
  return s_->workers.size();
}

// Counts the job only once it is queued: a queue that cannot grow (no memory) throws with
// nothing changed, and the caller's job fails alone.
void Executor::State::pushLocked(Job job, std::string_view lane) {
  if (lane.empty()) {
    own.push_back(std::move(job));
    ++queued;
    return;
  }
  auto it = lanes.find(lane);
  if (it == lanes.end()) {
    it = lanes.emplace(std::string(lane), std::deque<Job>{}).first;
    try {
      turns.emplace_back(lane);
    } catch (...) {
      lanes.erase(it);
      throw;
    }
  }
  try {
    it->second.push_back(std::move(job));
  } catch (...) {
    if (it->second.empty()) {
      lanes.erase(it);
      turns.pop_back();
    }
    throw;
  }
  ++queued;
}

Executor::Job Executor::State::popLocked() {
  bool from_own = !own.empty() && (turns.empty() || own_turn);
  own_turn = !from_own;
  --queued;
  if (from_own) {
    Job job = std::move(own.front());
    own.pop_front();
    return job;
  }
  // The lane whose turn it is gives one job and, when it has more, waits for its next turn.
  std::string lane = std::move(turns.front());
  turns.pop_front();
  auto it = lanes.find(lane);
  Job job = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) {
    lanes.erase(it);
  } else {
    turns.push_back(std::move(lane));
  }
  return job;
}

bool Executor::Post(Job job, std::string_view lane) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped) return false;
    s_->pushLocked(std::move(job), lane);
  }
  s_->work_cv.notify_one();
  return true;
}

namespace {

// A job on a caller's thread holds up whatever else that thread serves: one that runs longer
// than this keeps jobs off the callers' threads for the pause below.
constexpr auto kCallerJobSlow = std::chrono::milliseconds(20);
constexpr auto kCallerPause = std::chrono::seconds(10);
// A due timer that could not be queued is tried again this much later.
constexpr auto kRetryDue = std::chrono::milliseconds(10);

}  // namespace

void Executor::State::runJob(Job& job, const base::Context& ctx) {
  // A job that fails by throwing (an allocation that failed) ends alone: what it held goes with
  // it, so that whoever waits on it learns of the failure from its own guard, and the worker
  // serves on. What the job captured goes before the worker takes the lock again.
  try {
    job(ctx);
  } catch (const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) ReleaseFailureReserve();
    std::fprintf(stderr, "telvo-a2a-gw: a background job failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "telvo-a2a-gw: a background job failed\n");
  }
  job = nullptr;
}

bool Executor::RunHereOrPost(Job job, std::string_view lane) {
  State& s = *s_;
  int64_t now = Clock::now().time_since_epoch().count();
  int64_t slow = std::chrono::duration_cast<Clock::duration>(kCallerJobSlow).count();
  int64_t pause = std::chrono::duration_cast<Clock::duration>(kCallerPause).count();
  if (now < s.callers_calm_at.load()) return Post(std::move(job), lane);
  // Jobs waiting their turn go first: running this one here would pass them.
  {
    std::lock_guard lock(s.mu);
    if (s.queued > 0) {
      if (s.stopped) return false;
      s.pushLocked(std::move(job), lane);
      s.work_cv.notify_one();
      return true;
    }
  }
  for (size_t i = 0; i < s.caller_slots; ++i) {
    int64_t started = 0;
    if (!s.caller_started[i].compare_exchange_strong(started, now)) {
      // Taken, by a job that may be stuck (a service that stopped answering).
      if (now - started > slow) s.callers_calm_at.store(now + pause);
      continue;
    }
    bool stopped;
    {
      std::lock_guard lock(s.mu);
      stopped = s.stopped;
    }
    // A job that fails by throwing (an allocation) gives its slot back; the caller, which
    // asked for the job to run here, learns of the failure as if it had run the job itself.
    try {
      if (!stopped) job(s.ctx);
    } catch (...) {
      s.caller_started[i].store(0);
      throw;
    }
    int64_t end = Clock::now().time_since_epoch().count();
    if (end - now > slow) s.callers_calm_at.store(end + pause);
    s.caller_started[i].store(0);
    return !stopped;
  }
  return Post(std::move(job), lane);
}

Executor::TimerID Executor::At(Clock::time_point when, Job job) {
  TimerID id = 0;
  bool first = false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped) return 0;
    id = s_->next_id++;
    s_->timers.emplace(id, std::make_pair(when, std::move(job)));
    auto it = s_->due.emplace(when, id);
    first = it == s_->due.begin();
  }
  if (first) s_->timer_cv.notify_one();
  return id;
}

bool Executor::Cancel(TimerID id) {
  Job dropped;  // destroyed after the lock is released
  std::lock_guard lock(s_->mu);
  auto it = s_->timers.find(id);
  if (it == s_->timers.end()) return false;
  auto [lo, hi] = s_->due.equal_range(it->second.first);
  for (auto d = lo; d != hi; ++d) {
    if (d->second == id) {
      s_->due.erase(d);
      break;
    }
  }
  dropped = std::move(it->second.second);
  s_->timers.erase(it);
  return true;
}

size_t Executor::Pending() {
  std::lock_guard lock(s_->mu);
  return s_->queued + s_->running + s_->timers.size();
}

void Executor::State::work(const std::shared_ptr<State>& s, std::stop_token st) {
  std::unique_lock lock(s->mu);
  while (true) {
    s->work_cv.wait(lock, st, [&] { return s->queued > 0; });
    if (st.stop_requested() || s->stopped) return;
    Job job = s->popLocked();
    ++s->running;
    lock.unlock();
    runJob(job, s->ctx);
    lock.lock();
    --s->running;
  }
}

void Executor::State::tick(const std::shared_ptr<State>& s, std::stop_token st) {
  std::unique_lock lock(s->mu);
  while (!st.stop_requested() && !s->stopped) {
    if (s->due.empty()) {
      s->timer_cv.wait(lock, st, [&] { return !s->due.empty(); });
      continue;
    }
    auto next = s->due.begin()->first;
    if (Clock::now() < next) {
      s->timer_cv.wait_until(lock, st, next,
                             [&] { return s->due.empty() || s->due.begin()->first < next; });
      continue;
    }
    size_t posted = 0;
    while (!s->due.empty() && s->due.begin()->first <= Clock::now()) {
      TimerID id = s->due.begin()->second;
      auto it = s->timers.find(id);
      if (it == s->timers.end()) {
        s->due.erase(s->due.begin());
        continue;
      }
      // A queue that cannot grow (no memory) leaves the timer due: it is handed over on a
      // later tick instead of being lost, and this thread keeps serving the others.
      try {
        s->pushLocked(std::move(it->second.second), {});
      } catch (const std::exception&) {
        auto later = Clock::now() + kRetryDue;
        s->due.erase(s->due.begin());
        it->second.first = later;
        s->due.emplace(later, id);
        break;
      }
      s->due.erase(s->due.begin());
      s->timers.erase(it);
      ++posted;
    }
    // One worker per job: waking them all for one timer would send the rest back to sleep.
    if (posted >= s->workers.size()) {
      s->work_cv.notify_all();
    } else {
      for (size_t i = 0; i < posted; ++i) s->work_cv.notify_one();
    }
  }
}

}  // namespace gateway
