// A small pool of threads for the few calls that block.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace gwprog {

// At most a fixed number of threads, started when first needed, for the few calls that block
// (the registry probe of /health): a bounded queue, and Submit refuses when it is full. A thread
// that cannot be made leaves fewer; with none, Submit refuses. Stopping does not wait for a
// running call.
class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t queue_limit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  bool Submit(std::function<void()> fn);

 private:
  struct State;
  std::shared_ptr<State> state_;
};
inline constexpr size_t kWorkerThreads = 2;
inline constexpr size_t kWorkerQueue = 256;

}  // namespace gwprog
