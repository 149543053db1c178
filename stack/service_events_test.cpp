// Events held back by a deferral until the writer's commit, and only on the writer's thread.
#include "stack/service_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace stack {
namespace {

// Every frame queued for `sub` now, without waiting.
std::vector<std::string> queued(EventHub& hub, const std::shared_ptr<EventHub::Subscriber>& sub) {
  std::vector<std::string> out;
  std::string frame;
  while (hub.Next(sub, std::chrono::steady_clock::now(), &frame) == EventHub::Wait::kFrame) {
    out.push_back(frame);
  }
  return out;
}

TEST(EventHubTest, DeferralHoldsEventsUntilFlush) {
  EventHub hub;
  auto sub = hub.Subscribe("a");
  {
    EventHub::Deferral d(hub);
    EXPECT_EQ(hub.Publish("a", "one", "1"), 0);
    {
      EventHub::Deferral inner(hub);  // joins the outer one
      hub.Publish("a", "two", "2");
      inner.Flush();
    }
    // Another thread's events are not the writer's: they go out at once.
    std::thread([&] { EXPECT_EQ(hub.Publish("a", "other", "x"), 1); }).join();
    EXPECT_EQ(queued(hub, sub), (std::vector<std::string>{EventHub::Frame("other", "x")}));
    d.Flush();
    EXPECT_EQ(queued(hub, sub),
              (std::vector<std::string>{EventHub::Frame("one", "1"), EventHub::Frame("two", "2")}));
    hub.Publish("a", "lost", "3");
    d.Discard();
    hub.Publish("a", "at the end", "4");
  }
  EXPECT_EQ(queued(hub, sub), (std::vector<std::string>{EventHub::Frame("at the end", "4")}));
  // With the deferral gone, publishing is immediate again.
  EXPECT_EQ(hub.Publish("a", "now", "5"), 1);
}

// A deferral of one hub leaves another hub's events alone.
TEST(EventHubTest, DeferralIsPerHub) {
  EventHub held, free;
  auto sub = free.Subscribe("a");
  EventHub::Deferral d(held);
  EXPECT_EQ(free.Publish("a", "e", "1"), 1);
  EXPECT_EQ(queued(free, sub).size(), 1u);
}

}  // namespace
}  // namespace stack
