/*
 * Runs an event stream on one background task and sorts its events for a consumer on another
 * thread. The task loops through open, read and back-off; each event read is given a priority,
 * checked against recently seen keys, then sent to the interrupt channel or inserted into the
 * sorted queue. Offer feeds the same deduper and queue from outside the task, which is why both
 * are locked. Callbacks run on the task's own thread and must be set before Start; Stop cancels
 * the context and joins the task.
 */
#include "runner/bus.h"

#include <algorithm>
#include <stop_token>

#include "vrelid/http/http_errors.h"

namespace runner {

namespace {

namespace ev = vrelid::agent_events;

bool defaultSleep(const base::Context& ctx, base::Duration delay) {
  return ctx.SleepFor(delay).has_value();
}

}  // namespace

const base::Error& ErrMembershipRevoked() {
  static const base::Error e = base::Error::New("team membership revoked");
  return e;
}

// An error that carries no HTTP status, such as a failed connection, is not a refusal and so gets
// the shorter back-off cap.
bool IsStreamRefusal(const base::Error& err) {
  auto status = vrelid::HTTPStatusCode(err);
  return status && vrelid::IsDefiniteRefusalStatus(*status);
}

std::optional<EventPriority> PriorityOf(std::string_view type) {
  if (type == ev::kControlPause || type == ev::kControlResume || type == ev::kControlInterrupt) {
    return EventPriority::kControl;
  }
  if (type == ev::kActionableChat || type == ev::kActionableMail) return EventPriority::kComms;
  if (type == ev::kClaimUpdate || type == ev::kClaimRemoved || type == ev::kWorkAvailable) {
    return EventPriority::kWork;
  }
  return std::nullopt;
}

void PriorityQueue::Push(BusEvent event) {
  std::shared_ptr<Notifier> waker;
  {
    std::lock_guard lock(mu_);
    // Stops at the first strictly less urgent item, so equals keep their arrival order: with c1
    // (1) and w1 (2) queued, c2 (1) goes between them.
    auto at = std::find_if(items_.begin(), items_.end(), [&](const BusEvent& queued) {
      return queued.priority > event.priority;
    });
    items_.insert(at, std::move(event));
    // Copied under the lock so that the notifier outlives a concurrent SetWaker, then raised after
    // unlocking so that a woken reader does not block on mu_.
    waker = waker_;
  }
  notify_.Notify();
  if (waker) waker->Notify();
}

std::optional<BusEvent> PriorityQueue::Pop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  BusEvent first = std::move(items_.front());
  items_.erase(items_.begin());
  return first;
}

void PriorityQueue::SetWaker(std::shared_ptr<Notifier> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

bool RecentEventDeduper::Seen(const vrelid::AgentEvent& event) {
  std::string key;
  if (!event.message_id.empty()) {
    key = event.type + ":message:" + event.message_id;
  } else if (!event.signal_id.empty()) {
    key = event.type + ":signal:" + event.signal_id;
  } else {
    return false;
  }
  if (seen_.contains(key)) return true;
  // Evicts by first insertion; a repeat does not renew its key's place. With a limit of 256, the
  // 257th distinct key pushes out the first.
  if (order_.size() >= limit_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  seen_.insert(std::move(key));
  return false;
}

EventBus::EventBus(EventStreamOpener opener, base::NowFunc now, ConnectionStateFunc on_state_change,
                   base::Duration stream_ttl)
    : stream_(std::move(opener)),
      now_(now ? std::move(now) : base::NowFunc(base::SystemNow)),
      stream_ttl_(stream_ttl < base::Duration(1) ? kDefaultStreamTTL : stream_ttl),
      on_state_change_(std::move(on_state_change)),
      sleep_(defaultSleep) {}

EventBus::~EventBus() { Stop(); }

void EventBus::Start(const base::Context& ctx) {
  if (started_) return;
  started_ = true;
  auto [child, cancel] = ctx.WithCancel();
  cancel_ = std::move(cancel);
  task_ = std::jthread([this, child = child] { run(child); });
}

// Must not be called from a bus callback, since the task would then join itself. started_ stays
// true, so a stopped bus cannot be started again.
void EventBus::Stop() {
  if (!started_) return;
  cancel_();
  if (task_.joinable()) task_.join();
}

void EventBus::Offer(vrelid::AgentEvent event) {
  auto priority = PriorityOf(event.type);
  // Control events are turned away here because they travel only through the interrupt channel.
  if (!priority || *priority == EventPriority::kControl) return;
  {
    std::lock_guard lock(dedupe_mu_);
    if (deduper_.Seen(event)) return;
  }
  queue_.Push(BusEvent{std::move(event), *priority});
}

void EventBus::setState(ConnectionState state, const std::optional<base::Error>& reason) {
  // The exchange yields the previous state, so repeated failed attempts, connecting to connecting,
  // trigger no callback.
  int32_t old = conn_state_.exchange(static_cast<int32_t>(state));
  if (old != static_cast<int32_t>(state) && on_state_change_) on_state_change_(state, reason);
}

bool EventBus::consumeStream(const base::Context& ctx, vrelid::EventSource& source) {
  // Ending the bus must end a read that is waiting for the next event.
  std::stop_callback close_on_stop(ctx.StopToken(), [&source] { (void)source.Close(); });
  bool delivered = false;
  while (!ctx.Done()) {
    auto next = source.Next(ctx);
    if (!next) break;
    // Any event counts, even an error, a repeat or an unknown type: it proves the stream works,
    // and run then resets the back-off.
    delivered = true;
    vrelid::AgentEvent event = *std::move(next);
    if (event.type == ev::kError) {
      if (on_error_) on_error_(event);
      continue;
    }
    auto priority = PriorityOf(event.type);
    if (!priority) continue;
    {
      std::lock_guard lock(dedupe_mu_);
      if (deduper_.Seen(event)) continue;
    }
    BusEvent bus_event{std::move(event), *priority};
    if (*priority == EventPriority::kControl) {
      // The loop is the only reader: wait for it rather than drop a control signal.
      if (!interrupts_.Send(ctx, std::move(bus_event))) break;
    } else {
      queue_.Push(std::move(bus_event));
    }
  }
  return delivered;
}

void EventBus::run(const base::Context& ctx) {
  base::Duration backoff = kInitialBackoff;
  int failures = 0;
  while (!ctx.Done()) {
    setState(ConnectionState::kConnecting);
    base::SysTime deadline = base::AddSaturating(now_(), stream_ttl_);
    base::Context attempt = ctx.WithTimeout(stream_ttl_);
    auto source = stream_(attempt, deadline);
    if (!source) {
      if (ctx.Done()) break;
      const base::Error& err = source.error();
      ++failures;
      if (on_open_failure_) on_open_failure_(err, failures);
      const base::Duration cap = IsStreamRefusal(err) ? kMaxRefusalBackoff : kMaxBackoff;
      base::Duration delay = std::min(backoff, cap);
      if (auto asked = vrelid::RetryAfterOf(err)) {
        // The server's wish can lengthen the wait but not shorten it: with a delay of 500 ms, 5 s
        // gives 5 s, 100 ms gives 500 ms and 1 h gives 30 s.
        delay = std::clamp(*asked, delay, kMaxRefusalBackoff);
      }
      if (!sleep_(ctx, delay) || ctx.Done()) break;
      // Doubles the back-off itself, not the wait the server asked for. After long refusals have
      // raised it to 30 s, a 503 waits 2 s and brings it back down to 2 s.
      backoff = std::min(backoff * 2, cap);
      continue;
    }
    // Opening clears only the failure count; the back-off is kept until a stream delivers
    // something.
    failures = 0;
    setState(ConnectionState::kStreaming);
    bool delivered = consumeStream(attempt, **source);
    (void)(*source)->Close();
    if (delivered || ctx.Done()) {
      backoff = kInitialBackoff;
      continue;
    }
    // A stream that ends before its first event is no better than a refusal: reconnecting at
    // once would hammer the service in a tight loop.
    if (!sleep_(ctx, backoff) || ctx.Done()) break;
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
  setState(ConnectionState::kDisconnected);
}

}  // namespace runner
