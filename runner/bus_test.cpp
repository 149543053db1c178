#include "runner/bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"

namespace runner {
namespace {

using namespace std::chrono_literals;
using vrelid::AgentEvent;

AgentEvent event(std::string type, std::string message_id = "", std::string signal_id = "") {
  AgentEvent e;
  e.type = std::move(type);
  e.message_id = std::move(message_id);
  e.signal_id = std::move(signal_id);
  return e;
}

// Polls `pred` until it holds or 10 s pass.
template <class Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(PriorityQueueTest, MostUrgentFirstAndFifoAmongEquals) {
  PriorityQueue q;
  const std::pair<EventPriority, std::string> pushed[] = {
      {EventPriority::kWork, "w1"},   {EventPriority::kComms, "c1"}, {EventPriority::kWork, "w2"},
      {EventPriority::kControl, "x"}, {EventPriority::kComms, "c2"},
  };
  for (const auto& [p, id] : pushed) q.Push(BusEvent{event("t", id), p});
  // Five pushes, one pending signal.
  EXPECT_TRUE(q.Ready().TryTake());
  EXPECT_FALSE(q.Ready().TryTake());
  std::vector<std::string> order;
  while (auto e = q.Pop()) order.push_back(e->event.message_id);
  EXPECT_EQ(order, (std::vector<std::string>{"x", "c1", "c2", "w1", "w2"}));
  EXPECT_FALSE(q.Pop().has_value());
}

// The loop waits for whichever comes first: an interrupt or a queued wake event.
TEST(PriorityQueueTest, SharedWakerFiresForInterruptsAndQueue) {
  auto waker = std::make_shared<Notifier>();
  PriorityQueue q;
  Channel<BusEvent> interrupts(1);
  q.SetWaker(waker);
  interrupts.SetWaker(waker);
  auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
  EXPECT_FALSE(waker->Wait(base::Context::Background(), soon()));

  std::jthread pusher([&] {
    q.Push(BusEvent{event("actionable_mail", "m"), EventPriority::kComms});
  });
  EXPECT_TRUE(waker->Wait(base::Context::Background().WithTimeout(10s)));
  pusher.join();
  ASSERT_TRUE(interrupts.Send(base::Context::Background(), BusEvent{event("control_pause")}));
  EXPECT_TRUE(waker->Wait(base::Context::Background().WithTimeout(10s)));

  // A full channel makes the sender wait until its context ends.
  EXPECT_FALSE(interrupts.Send(base::Context::Background().WithTimeout(20ms),
                               BusEvent{event("control_resume")}));
  EXPECT_EQ(interrupts.TryReceive()->event.type, "control_pause");
  EXPECT_FALSE(interrupts.TryReceive().has_value());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(interrupts.Receive(ctx).has_value());
}

TEST(DeduperTest, RemembersTheLastKeysByTypeAndId) {
  RecentEventDeduper d(256);
  EXPECT_FALSE(d.Seen(event("actionable_mail", "m0")));
  EXPECT_TRUE(d.Seen(event("actionable_mail", "m0")));
  // The same id under another type, or as a signal id, is another key.
  EXPECT_FALSE(d.Seen(event("claim_update", "m0")));
  EXPECT_FALSE(d.Seen(event("actionable_mail", "", "m0")));
  EXPECT_TRUE(d.Seen(event("actionable_mail", "", "m0")));
  // Without ids nothing is remembered.
  EXPECT_FALSE(d.Seen(event("work_available")));
  EXPECT_FALSE(d.Seen(event("work_available")));
  // 3 keys held; 253 more fill the memory, the next one pushes out the first.
  for (int i = 1; i <= 253; ++i) EXPECT_FALSE(d.Seen(event("actionable_chat", std::to_string(i))));
  EXPECT_TRUE(d.Seen(event("actionable_mail", "m0")));
  EXPECT_FALSE(d.Seen(event("actionable_chat", "257th")));
  EXPECT_FALSE(d.Seen(event("actionable_mail", "m0")));
  // Remembering m0 again pushed out the next oldest key; the one after it is still known.
  EXPECT_FALSE(d.Seen(event("claim_update", "m0")));
  EXPECT_TRUE(d.Seen(event("actionable_chat", "2")));
}

// A stream of scripted events; at their end it either ends (end of file) or waits until closed.
class FakeSource : public vrelid::EventSource {
 public:
  FakeSource(std::vector<AgentEvent> events, bool hold)
      : events_(events.begin(), events.end()), hold_(hold) {}
  base::Result<void> Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  base::Result<AgentEvent> Next(const base::Context&) override {
    std::unique_lock lock(mu_);
    if (!events_.empty()) {
      AgentEvent e = events_.front();
      events_.pop_front();
      return e;
    }
    if (hold_) cv_.wait(lock, [&] { return closed_; });
    return base::Fail(vrelid::ErrEOF());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AgentEvent> events_;
  bool hold_;
  bool closed_ = false;
};

// One open attempt: a refusal, or a stream of events.
struct Attempt {
  std::optional<base::Error> err;
  std::vector<AgentEvent> events = {};
  bool hold = false;  // the stream stays open after its events
};

// Drives a bus through scripted attempts with a recording sleep and state callback. After the
// script, every attempt gets a stream that stays open and empty.
class BusHarness {
 public:
  explicit BusHarness(std::vector<Attempt> script, base::NowFunc now = nullptr)
      : script_(script.begin(), script.end()) {
    bus_ = std::make_unique<EventBus>(
        [this](const base::Context&,
               base::SysTime deadline) -> base::Result<std::unique_ptr<vrelid::EventSource>> {
          std::lock_guard lock(mu_);
          deadlines_.push_back(deadline);
          ++attempts_;
          if (script_.empty()) return std::make_unique<FakeSource>(std::vector<AgentEvent>{}, true);
          Attempt a = script_.front();
          script_.pop_front();
          if (a.err) return base::Fail(*a.err);
          return std::make_unique<FakeSource>(a.events, a.hold);
        },
        std::move(now),
        [this](ConnectionState s, const std::optional<base::Error>& reason) {
          std::lock_guard lock(mu_);
          states_.push_back(s);
          if (reason) reason_ = reason->Message();
        },
        0ns);
    bus_->SetRetrySleep([this](const base::Context&, base::Duration d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      return true;
    });
  }

  EventBus& bus() { return *bus_; }
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mu_);
    return f();
  }
  bool scriptDone() {
    return eventually([&] { return locked([&] { return script_.empty(); }); });
  }
  bool stopped() {
    return eventually([&] {
      return locked(
          [&] { return !states_.empty() && states_.back() == ConnectionState::kDisconnected; });
    });
  }

  std::mutex mu_;
  std::deque<Attempt> script_;
  int attempts_ = 0;
  std::vector<base::SysTime> deadlines_;
  std::vector<ConnectionState> states_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::string reason_;
  std::unique_ptr<EventBus> bus_;
};

base::Error httpError(int status) { return vrelid::NewAPIError(status, "no"); }

using S = ConnectionState;

TEST(EventBusTest, RetriesPassingFailuresWithGrowingBackoff) {
  auto retry_later = vrelid::WithRetryAfter(httpError(429), 5s);
  auto retry_much_later = vrelid::WithRetryAfter(httpError(503), 1h);
  BusHarness h({{httpError(500)},
                {base::Error::New("connection refused")},
                {httpError(408)},
                {httpError(429)},
                {httpError(503)},
                {std::nullopt, {event("connected")}},
                {httpError(502)},
                {retry_later},
                {retry_much_later}});
  h.bus().Start(base::Context::Background());
  ASSERT_TRUE(h.scriptDone());
  ASSERT_TRUE(eventually([&] { return h.bus().State() == S::kStreaming; }));
  h.bus().Stop();
  h.locked([&] {
    EXPECT_EQ(h.attempts_, 10);
    // Back-off doubles to 2 s, starts again after a stream that worked, and waits at least as
    // long as a Retry-After asks, but never longer than 30 s.
    EXPECT_EQ(h.sleeps_, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms, 2000ms,
                                                                 2000ms, 250ms, 5000ms, 30000ms}));
    // Failed attempts leave the state at connecting: no callback for them.
    EXPECT_EQ(h.states_, (std::vector<S>{S::kConnecting, S::kStreaming, S::kConnecting,
                                         S::kStreaming, S::kDisconnected}));
    EXPECT_EQ(h.reason_, "");
  });
}

// A refusal may be fixed while the runner runs (a renewed certificate, a service that was
// restarted): it is retried, with a back-off that grows to 30 s, and every failed attempt is
// reported with its count, which starts again after a stream that opened.
TEST(EventBusTest, RefusalsAreRetriedAndReported) {
  std::vector<Attempt> script;
  for (int status : {401, 401, 403, 404, 400, 401, 401, 401, 401})
    script.push_back({httpError(status)});
  script.push_back({std::nullopt, {event("actionable_mail", "m1")}, false});
  script.push_back({httpError(401)});
  BusHarness h(script);
  std::vector<std::pair<std::string, int>> failures;
  h.bus().SetOnOpenFailure([&](const base::Error& err, int n) {
    std::lock_guard lock(h.mu_);
    failures.emplace_back(err.Message(), n);
  });
  h.bus().Start(base::Context::Background());
  ASSERT_TRUE(h.scriptDone());
  ASSERT_TRUE(eventually([&] { return h.bus().Queue().Pop().has_value(); }));
  ASSERT_TRUE(eventually([&] { return h.locked([&] { return h.attempts_ >= 12; }); }));
  h.bus().Stop();
  h.locked([&] {
    EXPECT_EQ(h.sleeps_,
              (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms,
                                                      16000ms, 30000ms, 30000ms, 250ms}));
    ASSERT_EQ(failures.size(), 10u);
    EXPECT_EQ(failures[0], std::make_pair(std::string("telvo: http 401: no"), 1));
    EXPECT_EQ(failures[8].second, 9);
    EXPECT_EQ(failures[9].second, 1);
  });
}

TEST(EventBusTest, RoutesEventsByTypeAndDropsRepeatsAcrossReconnects) {
  std::vector<std::string> errors;
  BusHarness h({
      {std::nullopt,
       {event("connected"), event("work_available"), event("actionable_mail", "m1"), event("error"),
        event("control_pause", "", "s1"), event("something_else", "z"),
        event("claim_update", "m1")}},
      // The new stream repeats what the last one delivered.
      {std::nullopt,
       {event("connected"), event("actionable_mail", "m1"), event("control_pause", "", "s1"),
        event("work_available"), event("actionable_chat", "c1"), event("control_resume", "", "s2")},
       true},
  });
  h.bus().SetOnError([&](const AgentEvent& e) { errors.push_back(e.type); });
  h.bus().Start(base::Context::Background());
  ASSERT_TRUE(eventually([&] { return h.bus().Interrupts().Size() == 2; }));
  ASSERT_TRUE(h.scriptDone());
  h.bus().Stop();

  EXPECT_EQ(errors, (std::vector<std::string>{"error"}));
  EXPECT_EQ(h.bus().Interrupts().TryReceive()->event.signal_id, "s1");
  EXPECT_EQ(h.bus().Interrupts().TryReceive()->event.signal_id, "s2");
  std::vector<std::string> queued;
  while (auto e = h.bus().Queue().Pop())
    queued.push_back(e->event.type + "/" + e->event.message_id);
  EXPECT_EQ(queued,
            (std::vector<std::string>{"actionable_mail/m1", "actionable_chat/c1", "work_available/",
                                      "claim_update/m1", "work_available/"}));
  // The stream that ended was reopened at once, without a pause.
  EXPECT_TRUE(h.sleeps_.empty());
  EXPECT_EQ(h.states_.back(), S::kDisconnected);
  EXPECT_EQ(h.reason_, "");  // stopped by us: no reason
}

TEST(EventBusTest, StreamEndingBeforeAnyEventBacksOff) {
  BusHarness h({{std::nullopt, {}},
                {std::nullopt, {}},
                {std::nullopt, {event("connected")}},
                {std::nullopt, {}}});
  h.bus().Start(base::Context::Background());
  ASSERT_TRUE(h.scriptDone());
  ASSERT_TRUE(eventually([&] { return h.locked([&] { return h.attempts_ >= 5; }); }));
  h.bus().Stop();
  EXPECT_EQ(h.sleeps_, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 250ms}));
}

TEST(EventBusTest, StopEndsAWaitForRoomAndABlockedRead) {
  std::vector<AgentEvent> signals;
  for (int i = 0; i < 12; ++i) signals.push_back(event("control_interrupt", "", std::to_string(i)));
  BusHarness h({{std::nullopt, signals, true}});
  h.bus().Start(base::Context::Background());
  // Eight fit; the bus then waits for the loop and reads no further.
  ASSERT_TRUE(eventually([&] { return h.bus().Interrupts().Size() == 8; }));
  EXPECT_EQ(h.bus().State(), S::kStreaming);
  h.bus().Stop();
  EXPECT_EQ(h.bus().Interrupts().Size(), 8u);
  EXPECT_EQ(h.bus().State(), S::kDisconnected);

  BusHarness idle({});
  idle.bus().Start(base::Context::Background());
  ASSERT_TRUE(eventually([&] { return idle.bus().State() == S::kStreaming; }));
  idle.bus().Stop();  // ends the read blocked on the open, quiet stream
  EXPECT_EQ(idle.bus().State(), S::kDisconnected);
}

TEST(EventBusTest, StateCallbackOnlyOnChange) {
  BusHarness h({{httpError(500)}, {httpError(500)}, {httpError(401)}});
  h.bus().Start(base::Context::Background());
  ASSERT_TRUE(h.scriptDone());
  ASSERT_TRUE(eventually([&] { return h.bus().State() == S::kStreaming; }));
  h.bus().Stop();
  EXPECT_EQ(h.states_, (std::vector<S>{S::kConnecting, S::kStreaming, S::kDisconnected}));
}

}  // namespace
}  // namespace runner
