// The wake event bus: keeps the coordination service's agent event stream open while the
// runner runs, drops repeats, and hands events to the run loop: control signals on an interrupt
// channel the loop watches even during an agent run, mail, chat and work on a priority queue it
// reads between runs. It reopens the stream at least every stream lifetime, retries with a short
// back-off when the stream cannot be opened, and reports its connection state.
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

// Told of every change of state. When the bus stops for good the state is kDisconnected and
// `reason` says why (a refusal, or the stream's time running out while it could not be opened);
// a stop because the bus was stopped has no reason.
using ConnectionStateFunc =
    std::function<void(ConnectionState state, const std::optional<base::Error>& reason)>;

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

class EventBus {
 public:
  static constexpr base::Duration kDefaultStreamTTL = std::chrono::minutes(10);
  static constexpr base::Duration kInitialBackoff = std::chrono::milliseconds(250);
  static constexpr base::Duration kMaxBackoff = std::chrono::seconds(2);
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

  // Starts the bus task on a cancellable child of `ctx`; a bus starts at most once.
  void Start(const base::Context& ctx);
  // Cancels the task and waits until it has ended.
  void Stop();

  Channel<BusEvent>& Interrupts() { return interrupts_; }
  PriorityQueue& Queue() { return queue_; }
  ConnectionState State() const { return static_cast<ConnectionState>(conn_state_.load()); }

 private:
  void run(const base::Context& ctx);
  // Reads events until the stream or `ctx` ends; true when at least one event arrived.
  bool consumeStream(const base::Context& ctx, vrelid::EventSource& source);
  bool sleepForRetry(const base::Context& ctx, base::SysTime deadline, base::Duration delay);
  void setState(ConnectionState state, const std::optional<base::Error>& reason = std::nullopt);

  EventStreamOpener stream_;
  base::NowFunc now_;
  Channel<BusEvent> interrupts_{kInterruptCapacity};
  PriorityQueue queue_;
  RecentEventDeduper deduper_;
  base::Duration stream_ttl_;
  std::atomic<int32_t> conn_state_{0};
  ConnectionStateFunc on_state_change_;
  std::function<void(const vrelid::AgentEvent&)> on_error_;
  RetrySleepFunc sleep_;
  std::function<void()> cancel_;
  std::jthread task_;
  bool started_ = false;
};

}  // namespace runner
