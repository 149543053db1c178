// Hand-over points between the runner's tasks: a wake-up flag that stands for any number of
// signals, and a bounded queue of values whose sender waits for room. Either can also poke a
// shared Notifier, so that one task can wait for whichever of several sources fires first.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace runner {

class Notifier {
 public:
  // Raises the flag without blocking; a flag already raised is enough.
  void Notify() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }
  // Lowers the flag; true when it was raised.
  bool TryTake() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
  }
  // Waits until the flag is raised (and lowers it), `ctx` ends or `until` passes; true when a
  // signal was taken.
  bool Wait(const base::Context& ctx, std::optional<base::Context::TimePoint> until = {}) {
    std::unique_lock lock(mu_);
    if (auto d = ctx.Deadline(); d && (!until || *d < *until)) until = d;
    auto ready = [&] { return pending_; };
    if (until) {
      cv_.wait_until(lock, ctx.StopToken(), *until, ready);
    } else {
      cv_.wait(lock, ctx.StopToken(), ready);
    }
    return std::exchange(pending_, false);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Notified on every value sent, for a task that waits on several sources.
  void SetWaker(std::shared_ptr<Notifier> waker) {
    std::lock_guard lock(mu_);
    waker_ = std::move(waker);
  }

  // Waits for room; false (value dropped) when `ctx` ends first.
  bool Send(const base::Context& ctx, T value) {
    std::shared_ptr<Notifier> waker;
    {
      std::unique_lock lock(mu_);
      auto room = [&] { return items_.size() < capacity_; };
      if (auto d = ctx.Deadline()) {
        cv_.wait_until(lock, ctx.StopToken(), *d, room);
      } else {
        cv_.wait(lock, ctx.StopToken(), room);
      }
      if (!room() || ctx.Done()) return false;
      items_.push_back(std::move(value));
      waker = waker_;
    }
    cv_.notify_all();
    if (waker) waker->Notify();
    return true;
  }

  // Sends without waiting; false (value dropped) when the channel is full.
  bool TrySend(T value) {
    std::shared_ptr<Notifier> waker;
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
      waker = waker_;
    }
    cv_.notify_all();
    if (waker) waker->Notify();
    return true;
  }

  std::optional<T> TryReceive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out = std::move(items_.front());
      items_.pop_front();
    }
    cv_.notify_all();
    return out;
  }

  // Waits for a value until `ctx` ends or `until` passes.
  std::optional<T> Receive(const base::Context& ctx,
                           std::optional<base::Context::TimePoint> until = {}) {
    {
      std::unique_lock lock(mu_);
      if (auto d = ctx.Deadline(); d && (!until || *d < *until)) until = d;
      auto ready = [&] { return !items_.empty(); };
      if (until) {
        cv_.wait_until(lock, ctx.StopToken(), *until, ready);
      } else {
        cv_.wait(lock, ctx.StopToken(), ready);
      }
    }
    return TryReceive();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  std::shared_ptr<Notifier> waker_;
};

}  // namespace runner
