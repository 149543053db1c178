/*
 * Checks how cancellation and deadlines pass from a context to those derived from it, and that a
 * blocked sleep reacts to a cancel. Short real sleeps let deadlines expire, so the margins are
 * wide.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Deadline().has_value());
}

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  auto grandchild = child.WithTimeout(1h);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Err().error().Is(ErrCanceled()));
  EXPECT_FALSE(parent.Done());

  // Derived after `child` was canceled, which shows that the parent is still usable and that its
  // own cancel reaches a second child.
  auto [other, cancel_other] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(other.Err().error().Is(ErrCanceled()));
  EXPECT_EQ(other.Err().error().Message(), "context canceled");
}

TEST(ContextTest, DeadlineExpiresAndEarlierDeadlineWins) {
  auto ctx = Context::Background().WithTimeout(1ms);
  auto later = ctx.WithTimeout(1h);
  // The 1h request is cut to the inherited 1ms deadline, so the 5ms sleep below expires both
  // contexts.
  EXPECT_EQ(ctx.Deadline(), later.Deadline());
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(later.Done());
  EXPECT_TRUE(later.Err().error().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(later.Err().error().Message(), "context deadline exceeded");
}

TEST(ContextTest, SleepEndsEarlyOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread t([&cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = ctx.SleepFor(1h);
  // The cancel comes after about 10ms; 30s leaves room for a slow machine yet is far below the 1h
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
}

TEST(ContextTest, StopTokenOfAThreadCancels) {
  std::stop_source src;
  auto ctx = Context::Background().WithTimeout(1h).WithStopToken(src.get_token());
  EXPECT_FALSE(ctx.Done());
  src.request_stop();
  EXPECT_TRUE(ctx.Err().error().Is(ErrCanceled()));
}

}  // namespace
}  // namespace base
