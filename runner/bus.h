// The wake event bus: keeps the coordination service's agent event stream open while the
// runner runs, drops repeats, and hands events to the run loop: control signals on an interrupt
// channel the loop watches even during an agent run, mail, chat and work on a priority queue it
// reads between runs. It reopens the stream at least every stream lifetime, retries with a
// growing, capped back-off whenever the stream cannot be opened (a refusal too: a revoked
// certificate may be renewed, a service restarted), and reports its connection state and every
// failed attempt. Only stopping it ends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "runner/channel.h"
#include "vrelid/service/agent_event.h"

namespace runner {

// A smaller number is more urgent.
enum class EventPriority : int { kControl = 0, kComms = 1, kWork = 2 };

struct BusEvent {
  vrelid::AgentEvent event;
  EventPriority priority = EventPriority::kWork;
};

enum class ConnectionState : int32_t { kDisconnected = 0, kConnecting = 1, kStreaming = 2 };

// Opens one stream that the service ends at `deadline`; `ctx` governs the stream's life.
using EventStreamOpener = std::function<base::Result<std::unique_ptr<vrelid::EventSource>>(
    const base::Context& ctx, base::SysTime deadline)>;

// Told of every change of state. The bus only stops when it is stopped, so `reason` is always
// empty; it stays for callers that keep one signature for both.
using ConnectionStateFunc =
    std::function<void(ConnectionState state, const std::optional<base::Error>& reason)>;

// Told after every failed attempt to open the stream: the error and how many attempts in a row
// have failed (1 for the first). A stream that opens ends the run of failures.
using OpenFailureFunc = std::function<void(const base::Error& err, int consecutive)>;

// Sleeps `delay`; false when `ctx` ended first. Replaceable so that tests need not wait.
using RetrySleepFunc = std::function<bool(const base::Context& ctx, base::Duration delay)>;

// Wake events waiting for the loop, most urgent first, first in first out among equals.
class PriorityQueue {
 public:
  void Push(BusEvent event);
  std::optional<BusEvent> Pop();
  // Raised after pushes; one raised flag stands for any number of them: drain with Pop.
  Notifier& Ready() { return notify_; }
  void SetWaker(std::shared_ptr<Notifier> waker);

 private:
  std::mutex mu_;
  std::vector<BusEvent> items_;
  Notifier notify_;
  std::shared_ptr<Notifier> waker_;
};

// Remembers the keys of the last `limit` events that have one.
class RecentEventDeduper {
 public:
  explicit RecentEventDeduper(size_t limit = 256) : limit_(limit) {}
  // True when the event's key is among the remembered ones; a new key is remembered. The key
  // is type + ":message:" + message id, else type + ":signal:" + signal id; an event with
  // neither is always new and never remembered.
  bool Seen(const vrelid::AgentEvent& event);

 private:
  size_t limit_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> seen_;
};

// The priority of a deliverable event type; nullopt for types the loop never sees
// ("connected", "error" and anything unknown).
std::optional<EventPriority> PriorityOf(std::string_view type);

// Whether a failed attempt to open the event stream was refused: the service answered 4xx and
// said no. A refusal may last (a revoked certificate) but may also be fixed while the runner
// runs, so it is retried, only less often. A request timeout and rate limiting (408, 429) are
// passing conditions like server and network failures.
bool IsStreamRefusal(const base::Error& err);

// The sentinel an opener's error wraps when the team has removed this member (its certificate
// is revoked at the registry): no retry can succeed, and the run stops with that error.
const base::Error& ErrMembershipRevoked();

class EventBus {
 public:
  static constexpr base::Duration kDefaultStreamTTL = std::chrono::minutes(10);
  static constexpr base::Duration kInitialBackoff = std::chrono::milliseconds(250);
  // Between attempts after a failure that usually passes quickly (a network error, 5xx, 408,
  // 429), and after a refusal (any other 4xx), which is retried less eagerly.
  static constexpr base::Duration kMaxBackoff = std::chrono::seconds(2);
  static constexpr base::Duration kMaxRefusalBackoff = std::chrono::seconds(30);
  static constexpr size_t kInterruptCapacity = 8;

  // A missing clock is the system clock; a lifetime below 1 ns is kDefaultStreamTTL.
  EventBus(EventStreamOpener opener, base::NowFunc now, ConnectionStateFunc on_state_change,
           base::Duration stream_ttl);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Set before Start.
  void SetOnStateChange(ConnectionStateFunc f) { on_state_change_ = std::move(f); }
  void SetOnError(std::function<void(const vrelid::AgentEvent&)> f) { on_error_ = std::move(f); }
  void SetRetrySleep(RetrySleepFunc f) { sleep_ = std::move(f); }
  void SetOnOpenFailure(OpenFailureFunc f) { on_open_failure_ = std::move(f); }

  // Starts the bus task on a cancellable child of `ctx`; a bus starts at most once.
  void Start(const base::Context& ctx);
  // Cancels the task and waits until it has ended.
  void Stop();

  // Queues a wake event that did not come from the stream (mail that arrived while no runner
  // was up), as the stream's own would be: a repeat of it later is dropped.
  void Offer(vrelid::AgentEvent event);

  Channel<BusEvent>& Interrupts() { return interrupts_; }
  PriorityQueue& Queue() { return queue_; }
  ConnectionState State() const { return static_cast<ConnectionState>(conn_state_.load()); }

 private:
  void run(const base::Context& ctx);
  // Reads events until the stream or `ctx` ends; true when at least one event arrived.
  bool consumeStream(const base::Context& ctx, vrelid::EventSource& source);
  void setState(ConnectionState state, const std::optional<base::Error>& reason = std::nullopt);

  EventStreamOpener stream_;
  base::NowFunc now_;
  Channel<BusEvent> interrupts_{kInterruptCapacity};
  PriorityQueue queue_;
  std::mutex dedupe_mu_;  // Offer may run beside the bus task
  RecentEventDeduper deduper_;
  base::Duration stream_ttl_;
  std::atomic<int32_t> conn_state_{0};
  ConnectionStateFunc on_state_change_;
  std::function<void(const vrelid::AgentEvent&)> on_error_;
  RetrySleepFunc sleep_;
  OpenFailureFunc on_open_failure_;
  std::function<void()> cancel_;
  std::jthread task_;
  bool started_ = false;
};

}  // namespace runner
