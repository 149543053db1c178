// The runner's wake event bus over the real service client: against vrel-stack's agent event
// stream, and against a small server that refuses and repeats on cue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "runner/bus.h"
#include "telvo/client.h"
#include "tests/e2e/session.h"
#include "tests/support/recording_server.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/team_certificate.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace runner_bus_e2e {
namespace {

using namespace std::chrono_literals;
using runner::BusEvent;
using runner::ConnectionState;
using runner::EventBus;

constexpr char kTeamID[] = "core:example.com";

struct Member {
  vrelid::Keypair key;
  vrelid::TeamCertificate cert;
};

Member join(const vrelid::Keypair& team_key, const std::string& alias) {
  Member m;
  m.key = vrelid::GenerateKeypair().value();
  m.cert = vrelid::SignTeamCertificate(team_key.private_key, kTeamID,
                                       vrelid::ComputeDIDKey(m.key.public_key), "", "", alias,
                                       "local", "")
               .value();
  return m;
}

telvo::Client clientFor(const std::string& url, const Member& m) {
  auto c = telvo::Client::NewWithCertificate(url, m.key.private_key, &m.cert);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return std::move(*c);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds patience = 20s) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A bus over one client's event stream, recording its states, stop reason and retry waits.
class RecordedBus {
 public:
  RecordedBus(telvo::Client& client, base::Duration ttl, bool instant_retries = false) {
    bus_ = std::make_unique<EventBus>(
        [&client](const base::Context& ctx,
                  base::SysTime deadline) -> base::Result<std::unique_ptr<vrelid::EventSource>> {
          return TRY(client->EventStream(ctx, deadline));
        },
        nullptr,
        [this](ConnectionState s, const std::optional<base::Error>& reason) {
          std::lock_guard lock(mu_);
          states_.push_back(s);
          if (reason) reason_ = reason->Message();
        },
        ttl);
    if (instant_retries) {
      bus_->SetRetrySleep([this](const base::Context&, base::Duration d) {
        std::lock_guard lock(mu_);
        sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        return true;
      });
    }
    bus_->Start(base::Context::Background());
  }
  ~RecordedBus() { bus_->Stop(); }

  EventBus& operator*() { return *bus_; }
  EventBus* operator->() { return bus_.get(); }

  int countState(ConnectionState s) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(states_.begin(), states_.end(), s));
  }
  std::vector<ConnectionState> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  std::string reason() {
    std::lock_guard lock(mu_);
    return reason_;
  }

 private:
  std::mutex mu_;
  std::vector<ConnectionState> states_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::string reason_;
  std::unique_ptr<EventBus> bus_;
};

class RunnerBusStackTest : public e2e::Session {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartStack());
    team_key_ = vrelid::GenerateKeypair().value();
    amy_ = join(team_key_, "amy");
    bob_ = join(team_key_, "bob");
  }

  vrelid::Keypair team_key_;
  Member amy_, bob_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(RunnerBusStackTest, ControlSignalsInterruptAndWakeEventsQueueByPriority) {
  auto amy = clientFor(stack_->ServiceURL() + "/api", amy_);
  auto bob = clientFor(stack_->ServiceURL() + "/api", bob_);
  ASSERT_TRUE(amy->Heartbeat(ctx_).has_value());
  ASSERT_TRUE(bob->Heartbeat(ctx_).has_value());

  RecordedBus bus(bob, EventBus::kDefaultStreamTTL);
  ASSERT_TRUE(eventually([&] { return bus->State() == ConnectionState::kStreaming; }));

  // Work first, then mail, then a control signal: the signal jumps the line on its own
  // channel, the mail goes before the work.
  telvo::TaskCreateRequest task;
  task.title = "fix the build";
  ASSERT_TRUE(amy.TaskCreate(ctx_, task).has_value());
  telvo::SendMessageRequest mail;
  mail.to_alias = "bob";
  mail.subject = "build";
  mail.body = "the build is red";
  auto sent = amy.SendMessage(ctx_, &mail);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  auto signal = amy->SendControlSignal(ctx_, "bob", vrelid::kControlPause);
  ASSERT_TRUE(signal.has_value()) << signal.error().Message();

  auto interrupt = bus->Interrupts().Receive(ctx_.WithTimeout(20s));
  ASSERT_TRUE(interrupt.has_value());
  EXPECT_EQ(interrupt->event.type, "control_pause");
  EXPECT_EQ(interrupt->event.signal_id, signal->signal_id);
  EXPECT_EQ(interrupt->priority, runner::EventPriority::kControl);

  ASSERT_TRUE(bus->Queue().Ready().Wait(ctx_.WithTimeout(20s)));
  std::vector<BusEvent> woken;
  ASSERT_TRUE(eventually([&] {
    while (auto e = bus->Queue().Pop()) woken.push_back(*e);
    return woken.size() >= 2;
  }));
  ASSERT_EQ(woken.size(), 2u);
  EXPECT_EQ(woken[0].event.type, "actionable_mail");
  EXPECT_EQ(woken[0].event.message_id, sent->message_id);
  EXPECT_EQ(woken[0].priority, runner::EventPriority::kComms);
  EXPECT_EQ(woken[1].event.type, "work_available");
  EXPECT_EQ(woken[1].event.title, "fix the build");
  EXPECT_EQ(bus.states(), (std::vector<ConnectionState>{ConnectionState::kConnecting,
                                                        ConnectionState::kStreaming}));

  bus->Stop();
  EXPECT_EQ(bus->State(), ConnectionState::kDisconnected);
  EXPECT_EQ(bus.reason(), "");
}

TEST_F(RunnerBusStackTest, ReconnectsWhenTheStreamEnds) {
  auto amy = clientFor(stack_->ServiceURL() + "/api", amy_);
  auto bob = clientFor(stack_->ServiceURL() + "/api", bob_);
  ASSERT_TRUE(bob->Heartbeat(ctx_).has_value());

  // The service ends each stream at the deadline the bus asks for: one second.
  RecordedBus bus(bob, 1s);
  ASSERT_TRUE(eventually([&] { return bus.countState(ConnectionState::kStreaming) >= 3; }));
  EXPECT_EQ(bus.countState(ConnectionState::kDisconnected), 0);

  // Events still arrive on the reopened streams. A signal sent in the instant between two
  // streams is not kept by the service, so it is sent again until one arrives.
  std::optional<BusEvent> got;
  for (int i = 0; i < 10 && !got; ++i) {
    ASSERT_TRUE(amy->SendControlSignal(ctx_, "bob", vrelid::kControlResume).has_value());
    got = bus->Interrupts().Receive(ctx_.WithTimeout(2s));
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->event.type, "control_resume");
}

// A service that rate-limits, answers with short streams that repeat an event, fails, refuses
// the certificate (401) and forbids (403) for a while, then streams again: the bus keeps trying
// with a growing back-off and wakes on what the stream brings after the refusals.
TEST(RunnerBusRefusalTest, RetriesRateLimitsAndRefusalsAndDropsRepeats) {
  testsupport::RecordingServer server;
  std::atomic<int> requests{0};
  server.Respond([&](const httplib::Request&, httplib::Response& res) {
    switch (++requests) {
      case 1:
        res.status = 429;
        res.set_header("Retry-After", "3");
        res.set_content("slow down", "text/plain");
        return;
      case 2:
        res.set_content(
            "event: connected\ndata: {}\n\n"
            "event: actionable_mail\ndata: {\"message_id\":\"m1\"}\n\n",
            "text/event-stream");
        return;
      case 3:
        res.set_content(
            "event: actionable_mail\ndata: {\"message_id\":\"m1\"}\n\n"
            "event: actionable_chat\ndata: {\"message_id\":\"c2\"}\n\n",
            "text/event-stream");
        return;
      case 4:
        res.status = 503;
        res.set_content("busy", "text/plain");
        return;
      case 5:
        res.status = 401;
        res.set_content("certificate revoked", "text/plain");
        return;
      case 6:
        res.status = 403;
        res.set_content("forbidden", "text/plain");
        return;
      default:
        res.set_content("event: actionable_mail\ndata: {\"message_id\":\"m3\"}\n\n",
                        "text/event-stream");
    }
  });
  auto team_key = vrelid::GenerateKeypair().value();
  Member bob = join(team_key, "bob");
  auto client = clientFor(server.URL(), bob);

  RecordedBus bus(client, EventBus::kDefaultStreamTTL, /*instant_retries=*/true);
  std::vector<std::string> woken;
  ASSERT_TRUE(eventually([&] {
    while (auto e = bus->Queue().Pop()) woken.push_back(e->event.message_id);
    return !woken.empty() && woken.back() == "m3";
  }));
  EXPECT_GE(requests.load(), 7);
  EXPECT_EQ(woken, (std::vector<std::string>{"m1", "c2", "m3"}));
  // The rate limit's Retry-After was honoured; the failures after the streams that worked got
  // the back-off from its first step, doubling.
  EXPECT_EQ(bus.sleeps(), (std::vector<std::chrono::milliseconds>{3000ms, 250ms, 500ms, 1000ms}));
  EXPECT_EQ(bus.countState(ConnectionState::kDisconnected), 0);
  for (const auto& req : server.Seen()) {
    EXPECT_EQ(req.path, "/v1/events/stream");
    EXPECT_EQ(req.Header("Accept"), "text/event-stream");
  }
}

}  // namespace
}  // namespace runner_bus_e2e
