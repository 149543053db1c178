// One request's transaction: what every side hands it is written in one commit when the request
// ends, nobody else takes the state lock before that, and what waits for the commit runs after it.
#include "stack/transaction.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "stack/store.h"

namespace stack {
namespace {

size_t count(Store& s, const char* table) {
  auto n = s.Count(table, "");
  EXPECT_TRUE(n.has_value()) << n.error().Message();
  return n.value_or(0);
}

// Whether another thread can take the state lock now.
bool freeForOthers() {
  return std::async(std::launch::async,
                    [] {
                      StateMutex mu;
                      if (!mu.try_lock()) return false;
                      mu.unlock();
                      return true;
                    })
      .get();
}

TEST(TransactionTest, SidesCommitTogetherAtTheEndAndHoldTheStateUntilThen) {
  auto store = Store::Open({"", true});
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  Store& s = **store;
  std::vector<std::string> order;
  {
    Transaction txn("someRoute", nullptr);
    EXPECT_EQ(Transaction::Current(), &txn);
    EXPECT_TRUE(freeForOthers()) << "nothing changed yet: nothing to hide";
    {
      // A nested one (a second dispatch on the same thread) leaves the first in charge.
      Transaction inner("other", nullptr);
      EXPECT_EQ(Transaction::Current(), &txn);
    }
    StateMutex mu;
    {
      std::lock_guard lock(mu);  // one side, under its lock
      Batch a;
      a.Put("svc_users", "u", "{}");
      txn.Add(&s, a, nullptr);
    }
    EXPECT_EQ(count(s, "svc_users"), 0u) << "written before the request's end";
    EXPECT_FALSE(freeForOthers()) << "another request could read what is not committed";
    {
      std::lock_guard lock(mu);  // the other side
      Batch b;
      b.Put("registry_teams", "t", "{}");
      b.Erase("svc_users", "gone");
      txn.Add(&s, b, nullptr);
      txn.AfterCommit([&] {
        order.push_back("event");
        EXPECT_EQ(count(s, "registry_teams"), 1u);
        EXPECT_FALSE(freeForOthers());
      });
      txn.AfterRelease([&] {
        order.push_back("fan-out");
        EXPECT_TRUE(freeForOthers());
      });
    }
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(txn.Commit());
    EXPECT_EQ(count(s, "svc_users"), 1u);
    EXPECT_EQ(count(s, "registry_teams"), 1u);
    EXPECT_TRUE(freeForOthers());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"event", "fan-out"}));
  EXPECT_EQ(Transaction::Current(), nullptr);
}

}  // namespace
}  // namespace stack
