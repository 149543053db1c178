#include "gateway/executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace gateway {
namespace {

// Where RunHereOrPost runs a job: on the caller's thread while a slot is free, on a worker when
// the slots are taken or there are none, and nowhere once the executor stopped.
TEST(Executor, RunHereOrPostUsesCallerSlotsThenWorkers) {
  struct Case {
    const char* name;
    int slots;
    bool nested;  // asked from inside a job that holds a slot
    bool here;    // expected on the asking thread
  };
  const Case cases[] = {
      {"no slots", 0, false, false},
      {"a free slot", 1, false, true},
      {"the only slot taken", 1, true, false},
      {"a second slot free", 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = Executor::New(1, c.slots);
    ASSERT_TRUE(ex.has_value());
    std::promise<std::pair<std::thread::id, std::thread::id>> ran;
    auto ask = [&] {
      std::thread::id asker = std::this_thread::get_id();
      ASSERT_TRUE((*ex)->RunHereOrPost([&, asker](const base::Context&) {
        ran.set_value({asker, std::this_thread::get_id()});
      }));
    };
    if (c.nested) {
      // The outer job holds its slot (or its worker) until the inner one has run.
      std::promise<void> outer_done;
      ASSERT_TRUE((*ex)->RunHereOrPost([&](const base::Context&) {
        ask();
        outer_done.set_value();
      }));
      outer_done.get_future().wait();
    } else {
      ask();
    }
    auto [asker, runner] = ran.get_future().get();
    EXPECT_EQ(asker == runner, c.here);
    (*ex)->Stop();
  }
}

// A job that held a caller's thread too long (a mail service that stopped answering) sends the
// jobs after it to the workers, though a slot is free again.
TEST(Executor, RunHereOrPostStopsUsingCallersAfterASlowJob) {
  auto ex = Executor::New(1, 1);
  ASSERT_TRUE(ex.has_value());
  auto here = [&] {
    std::promise<bool> same;
    std::thread::id asker = std::this_thread::get_id();
    EXPECT_TRUE((*ex)->RunHereOrPost(
        [&, asker](const base::Context&) { same.set_value(asker == std::this_thread::get_id()); }));
    return same.get_future().get();
  };
  EXPECT_TRUE(here());
  ASSERT_TRUE((*ex)->RunHereOrPost(
      [](const base::Context&) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }));
  EXPECT_FALSE(here());
  (*ex)->Stop();
}

TEST(Executor, RunHereOrPostRunsNothingOnceStopped) {
  for (int slots : {0, 1}) {
    auto ex = Executor::New(1, slots);
    ASSERT_TRUE(ex.has_value());
    (*ex)->Stop();
    bool ran = false;
    EXPECT_FALSE((*ex)->RunHereOrPost([&](const base::Context&) { ran = true; }));
    EXPECT_FALSE(ran);
  }
}

}  // namespace
}  // namespace gateway
