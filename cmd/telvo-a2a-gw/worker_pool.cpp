// A small pool of threads for the few calls that block.
#include "cmd/telvo-a2a-gw/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "gateway/memory.h"

namespace gwprog {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t queue_limit = 0;
  size_t max_threads = 0;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      --idle;
      if (stopping) return;
      auto fn = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      // A call that fails by throwing (an allocation) ends alone: the answer it owed goes with
      // it, which the server answers busy, and the thread serves on.
      try {
        fn();
      } catch (...) {
        gateway::ReleaseFailureReserve();
      }
      fn = nullptr;
      lock.lock();
    }
  }
};

WorkerPool::WorkerPool(size_t threads, size_t queue_limit) : state_(std::make_shared<State>()) {
  state_->queue_limit = queue_limit;
  state_->max_threads = threads;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
}

bool WorkerPool::Submit(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping || state_->queue.size() >= state_->queue_limit) return false;
    // Threads start when first needed: a gateway nobody asks for its health runs none.
    if (state_->idle == 0 && state_->threads < state_->max_threads) {
      try {
        // Each thread holds the state, so a call still running when the pool goes keeps it.
        std::thread([state = state_] { state->run(); }).detach();
        ++state_->threads;
      } catch (const std::exception&) {
        // Fewer threads; with none, the call is refused.
      }
    }
    if (state_->threads == 0) return false;
    state_->queue.push_back(std::move(fn));
  }
  state_->cv.notify_one();
  return true;
}

}  // namespace gwprog
