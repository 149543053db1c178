/*
 * Builds contexts as a chain of shared states, each with its own stop source and an optional
 * deadline. Cancellation is pushed down the chain by stop callbacks, while a deadline is copied at
 * derivation and compared with the clock whenever someone asks. A background context has no state,
 * so its queries answer at once.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/time.h"

namespace base {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::State {
  std::stop_source source;
  std::optional<TimePoint> deadline;
  // Forwards cancellation from the parent (or an outside token) to `source`.
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> links;
  // Keeps the parent alive while we listen to it.
  std::shared_ptr<State> parent;

  // A token that is already stopped runs the callback during construction, so the child starts out
  // canceled. The callback holds its own copy of the stop source, not a pointer to this state.
  void Link(std::stop_token token) {
    if (!token.stop_possible()) return;
    std::stop_source src = source;
    links.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        std::move(token), std::function<void()>([src]() mutable { src.request_stop(); })));
  }
};

std::shared_ptr<Context::State> Context::derive(std::optional<TimePoint> deadline) const {
  auto s = std::make_shared<State>();
  s->deadline = Deadline();
  // A child can shorten the inherited deadline but not extend it: under a parent with 1ms left, a
  // request for 1h keeps the parent's time point.
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  if (state_) {
    s->parent = state_;
    s->Link(state_->source.get_token());
  }
  return s;
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto s = derive(std::nullopt);
  // Copied before `s` is moved away; the returned function shares the stop state and so still
  // works after the Context is destroyed.
  std::stop_source src = s->source;
  return {Context(std::move(s)), [src]() mutable { src.request_stop(); }};
}

Context Context::WithStopToken(std::stop_token token) const {
  auto s = derive(std::nullopt);
  s->Link(std::move(token));
  return Context(std::move(s));
}

Context Context::WithTimeout(std::chrono::nanoseconds d) const {
  return WithDeadline(AddSaturating(Clock::now(), d));
}

Context Context::WithDeadline(TimePoint deadline) const { return Context(derive(deadline)); }

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  if (left < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

Result<void> Context::Err() const {
  if (!state_) return {};
  // Cancellation is tested first, so a context both canceled and expired reports ErrCanceled.
  if (state_->source.stop_requested()) return Fail(ErrCanceled());
  if (state_->deadline && Clock::now() >= *state_->deadline) return Fail(ErrDeadlineExceeded());
  return {};
}

std::stop_token Context::StopToken() const {
  if (!state_) return std::stop_token();
  return state_->source.get_token();
}

Result<void> Context::SleepFor(std::chrono::nanoseconds d) const {
  TimePoint until = AddSaturating(Clock::now(), d);
  if (auto dl = Deadline(); dl && *dl < until) until = *dl;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies this local condition variable. The constant false predicate sends spurious
  // wakeups back to waiting, leaving a stop request or `until` to end the sleep.
  cv.wait_until(lock, StopToken(), until, [] { return false; });
  return Err();
}

}  // namespace base
