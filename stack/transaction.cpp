/*
 * Gathers what one request changes into a single batch, writes it once, and runs callbacks
 * according to the outcome. The first Add or AfterCommit takes the state lock, and a successful
 * Commit writes the batch, runs the commit callbacks, unlocks, then runs the release callbacks. A
 * failed write sets a process-wide flag that makes later commits return false, and leaves the lock
 * held. Lock state and the current transaction are tracked per thread, so a transaction must be
 * committed and destroyed on the thread that made it.
 */
#include "stack/transaction.h"

#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "stack/service_http.h"

namespace stack {

namespace {

// Recursive because a thread whose transaction already holds the lock may take it again through a
// StateMutex. Each lock needs its own unlock before another thread can get in.
std::recursive_mutex& stateMutex() {
  static std::recursive_mutex mu;
  return mu;
}

// The longest the state lock was held, for benchmarks: measured only when they ask for it.
const bool g_time_holds = std::getenv("VREL_STACK_LOCK_HOLDS") != nullptr;
std::atomic<int64_t> g_longest_hold_us{0};
thread_local int tl_depth = 0;
thread_local std::chrono::steady_clock::time_point tl_held_since;

// The clock starts after the lock is obtained, so time spent waiting is not counted. Only the
// outermost lock on a thread starts it: going from depth 0 to 1 does, from 1 to 2 does not.
void lockState() {
  stateMutex().lock();
  if (g_time_holds && tl_depth++ == 0) tl_held_since = std::chrono::steady_clock::now();
}

void unlockState() {
  if (g_time_holds && --tl_depth == 0) {
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - tl_held_since)
                     .count();
    int64_t longest = g_longest_hold_us.load(std::memory_order_relaxed);
    // A failed exchange reloads `longest`, so the loop ends once this value is stored or a longer
    // hold is found there.
    while (us > longest && !g_longest_hold_us.compare_exchange_weak(longest, us)) {
    }
  }
  stateMutex().unlock();
}

bool tryLockState() {
  if (!stateMutex().try_lock()) return false;
  if (g_time_holds && tl_depth++ == 0) tl_held_since = std::chrono::steady_clock::now();
  return true;
}

thread_local Transaction* tl_current = nullptr;
thread_local bool tl_stop_after_answer = false;
std::atomic<bool> g_broken{false};

struct ExitPoint {
  std::string when;   // before, after, fail
  std::string table;  // a table, or empty
  std::string route;  // a handler's name, or empty
};

// Splits at the first colon only. "after:route:cliSignup" gives `when` = "after" and the rest
// "route:cliSignup", whose first 6 characters are dropped to leave the route "cliSignup". Without
// a colon there is no exit point.
std::optional<ExitPoint> exitPoint() {
  const char* env = std::getenv("VREL_STACK_TEST_EXIT");
  if (env == nullptr) return std::nullopt;
  std::string_view v(env);
  size_t colon = v.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ExitPoint p{std::string(v.substr(0, colon)), "", ""};
  std::string_view what = v.substr(colon + 1);
  if (what.starts_with("route:")) {
    p.route = std::string(what.substr(6));
  } else {
    p.table = std::string(what);
  }
  return p;
}

// A route, when given, decides alone; the tables in the batch are looked at only when it is empty.
bool selects(const ExitPoint& p, const Batch& batch, std::string_view route) {
  if (!p.route.empty()) return p.route == route;
  for (const auto& op : batch.ops()) {
    if (op.table == p.table) return true;
  }
  return false;
}

}  // namespace

void StateMutex::lock() { lockState(); }
void StateMutex::unlock() { unlockState(); }
bool StateMutex::try_lock() { return tryLockState(); }

// A hold is recorded at its outermost unlock, so one that never ends, as after a failed commit, is
// missing from the figure.
void ReportLongestStateHold() {
  const char* path = std::getenv("VREL_STACK_LOCK_HOLDS");
  if (path == nullptr || *path == '\0') return;
  if (std::FILE* f = std::fopen(path, "w")) {
    std::fprintf(f, "%lld\n", static_cast<long long>(g_longest_hold_us.load()));
    std::fclose(f);
  }
}

base::Result<void> CommitAt(Store& store, const Batch& batch, std::string_view route) {
  // The environment is read at the first call and kept for the life of the process.
  static const std::optional<ExitPoint> exit_at = exitPoint();
  bool exits = exit_at && !batch.empty() && selects(*exit_at, batch, route);
  // _exit skips destructors, exit handlers and stdio flushing, which is what makes this resemble a
  // kill.
  if (exits && exit_at->when == "before") _exit(75);
  auto committed = exits && exit_at->when == "fail"
                       ? base::Result<void>(base::Fail("disk I/O error (simulated)"))
                       : store.Commit(batch);
  if (exits && exit_at->when == "after") _exit(75);
  return committed;
}

bool StoreBroken() { return g_broken.load(); }

bool TakeStopAfterAnswer() { return std::exchange(tl_stop_after_answer, false); }

// To the process: every thread blocks it, main waits for it.
void StopStack() { ::kill(::getpid(), SIGTERM); }

Transaction::Transaction(std::string route, httplib::Response* res)
    : route_(std::move(route)), res_(res) {
  // A nested transaction stays inactive: its destructor commits nothing and leaves the outer one
  // current.
  if (tl_current != nullptr) return;
  active_ = true;
  tl_current = this;
}

Transaction::~Transaction() {
  if (!active_) return;
  (void)Commit();
  // Cleared after Commit, so callbacks run from there still find this transaction through
  // Current().
  tl_current = nullptr;
}

Transaction* Transaction::Current() { return tl_current; }

void Transaction::hold() {
  // Takes one lock level however many times it is called, to match the single unlock in Commit:
  // three Adds still lock once.
  if (holds_) return;
  lockState();
  holds_ = true;
}

void Transaction::Add(Store* store, const Batch& batch,
                      std::function<void(const base::Error&)> on_failure) {
  if (store == nullptr || batch.empty()) return;  // nothing to write, nothing to hide
  hold();
  {
    // One database behind every side.
    store_ = store;
    // Operations are appended in the order they arrive, so a put that follows an erase of the same
    // key stays after it.
    for (const auto& op : batch.ops()) {
      switch (op.kind) {
        case Batch::Op::kPut:
          batch_.Put(op.table, op.key, op.value);
          break;
        case Batch::Op::kErase:
          batch_.Erase(op.table, op.key);
          break;
        case Batch::Op::kErasePrefix:
          batch_.ErasePrefix(op.table, op.key);
          break;
      }
    }
  }
  if (on_failure) on_failure_.push_back(std::move(on_failure));
}

void Transaction::AfterCommit(std::function<void()> f) {
  // Locks even when nothing was added, so that the callback runs under the state lock; Commit then
  // skips the write.
  hold();
  after_.push_back(std::move(f));
}

void Transaction::AfterRelease(std::function<void()> f) { after_release_.push_back(std::move(f)); }

bool Transaction::Commit() {
  // Nothing was added or queued for the commit, so there is no lock to release, and the release
  // callbacks can run straight away.
  if (!holds_) {
    if (g_broken.load()) return false;
    runAfterRelease();
    return true;
  }
  if (g_broken.load()) {
    // Another request's commit failed: this one's changes are never written, never answered.
    if (res_ != nullptr) Refuse(*res_, 503, "the stack is stopping: a write to its store failed");
    holds_ = false;  // and the lock stays held
    after_release_.clear();
    return false;
  }
  if (store_ != nullptr && !batch_.empty()) {
    auto committed = CommitAt(*store_, batch_, route_);
    if (!committed) {
      std::string text = fmt::format(
          "the stack could not write {}: {}; it stops so that it never answers from what the "
          "store does not hold: free space or fix the file, then start it again",
          StoreName(*store_), committed.error().Message());
      std::fprintf(stderr, "vrel-stack: %s\n", text.c_str());
      if (res_ != nullptr) Refuse(*res_, 503, text);
      g_broken.store(true);
      for (const auto& f : on_failure_) f(committed.error());
      // The state lock stays held: nothing in memory that the store lost is seen again.
      batch_.clear();
      on_failure_.clear();
      after_.clear();
      after_release_.clear();
      store_ = nullptr;
      // Makes the destructor's own Commit take the early path, where the broken flag returns false
      // without writing or unlocking.
      holds_ = false;
      if (res_ != nullptr) {
        // The mark belongs to this thread, so TakeStopAfterAnswer must be called on the same one.
        tl_stop_after_answer = true;  // once the 503 is written
      } else {
        StopStack();
      }
      return false;
    }
  }
  batch_.clear();
  on_failure_.clear();
  store_ = nullptr;
  std::vector<std::function<void()>> after = std::move(after_);
  after_.clear();
  // Runs before the unlock, so no other thread can change the state between the write and these
  // callbacks.
  for (const auto& f : after) f();
  holds_ = false;
  unlockState();
  runAfterRelease();
  return true;
}

void Transaction::runAfterRelease() {
  // Moved out first, so a callback that calls AfterRelease does not alter the list being walked;
  // its addition waits for a later Commit.
  std::vector<std::function<void()>> after = std::move(after_release_);
  after_release_.clear();
  for (const auto& f : after) f();
}

}  // namespace stack
