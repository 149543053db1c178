// Context: an optional deadline plus cancellation, handed to every call that blocks.
// Derived contexts inherit their parent's deadline (the earlier one wins) and cancellation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace base {

// Sentinels callers test with err.Is(...).
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // A context that is never canceled and has no deadline.
  static Context Background() { return Context(); }

  // A child canceled when `cancel()` is called on the returned function, or when the parent is.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child that is also canceled when `token` is stopped (a jthread's token, for instance).
  Context WithStopToken(std::stop_token token) const;
  Context WithTimeout(std::chrono::nanoseconds d) const;
  Context WithDeadline(TimePoint deadline) const;

  std::optional<TimePoint> Deadline() const;
  // Time left until the deadline (never negative), or nullopt without a deadline.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Canceled or past the deadline.
  bool Done() const { return !Err().has_value(); }
  // Ok while the context is live; ErrCanceled or ErrDeadlineExceeded otherwise.
  Result<void> Err() const;

  // A token stopped on cancellation (not on deadline). Usable with condition_variable_any.
  std::stop_token StopToken() const;

  // Sleeps for `d` or until the context ends; returns Err() when it ended first.
  Result<void> SleepFor(std::chrono::nanoseconds d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context() = default;
  std::shared_ptr<State> derive(std::optional<TimePoint> deadline) const;

  std::shared_ptr<State> state_;
};

}  // namespace base
