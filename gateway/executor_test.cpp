#include "gateway/executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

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

// Queued jobs are taken a lane at a time, in turn: one worker held up, then lanes fill as a
// flood of one caller would, and the order they run in is each lane's turn, the executor's own
// lane every other job (it just had one: the job holding the worker). A job asked to run here while
// others wait queues behind them.
TEST(Executor, LanesTakeTurns) {
  auto ex = Executor::New(1, 1);
  ASSERT_TRUE(ex.has_value());
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> holding;
  ASSERT_TRUE((*ex)->Post([&](const base::Context&) {
    holding.set_value();
    gate.wait();
  }));
  holding.get_future().wait();
  std::promise<void> all_ran;
  int left = 0;
  auto add = [&](const std::string& name, std::string_view lane, bool here = false) {
    ++left;
    auto job = [&, name](const base::Context&) {
      std::lock_guard l(mu);
      order.push_back(name);
      if (--left == 0) all_ran.set_value();
    };
    ASSERT_TRUE(here ? (*ex)->RunHereOrPost(job, lane) : (*ex)->Post(job, lane));
  };
  {
    std::lock_guard l(mu);  // nothing runs until every job is queued
    for (int i = 1; i <= 3; ++i) add("flood" + std::to_string(i), "flooder");
    add("own1", {});
    add("own2", {});
    add("other1", "other");
    add("late1", "late", true);
  }
  release.set_value();
  all_ran.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"flood1", "own1", "other1", "own2", "late1", "flood2",
                                             "flood3"}));
  (*ex)->Stop();
}

// A job that fails by throwing (an allocation) ends alone, wherever it runs: the worker takes
// the next job, a timer after it still fires, and a caller slot it held is free again (the
// caller that asked for it here learns of the failure as if it had run the job itself).
TEST(Executor, AJobThatThrowsEndsAlone) {
  auto ex = Executor::New(1, 1);
  ASSERT_TRUE(ex.has_value());
  auto boom = [](const base::Context&) { throw std::bad_alloc(); };
  ASSERT_TRUE((*ex)->Post(boom));
  ASSERT_TRUE((*ex)->Post(boom, "caller"));
  ASSERT_NE((*ex)->At(Executor::Clock::now(), boom), 0u);
  std::promise<void> posted, timed;
  ASSERT_TRUE((*ex)->Post([&](const base::Context&) { posted.set_value(); }, "caller"));
  ASSERT_NE((*ex)->At(Executor::Clock::now(), [&](const base::Context&) { timed.set_value(); }),
            0u);
  posted.get_future().wait();
  timed.get_future().wait();

  std::thread::id asker = std::this_thread::get_id();
  while ((*ex)->Pending() > 0) std::this_thread::yield();  // nothing queued: the slot is asked
  EXPECT_THROW((void)(*ex)->RunHereOrPost(boom), std::bad_alloc);
  std::promise<std::thread::id> ran;
  ASSERT_TRUE((*ex)->RunHereOrPost(
      [&](const base::Context&) { ran.set_value(std::this_thread::get_id()); }));
  EXPECT_EQ(ran.get_future().get(), asker);
  (*ex)->Stop();
}

}  // namespace
}  // namespace gateway
