// Long listings of the local stack come in pages (lock list, the team's status), the commands
// follow every page, and chat sessions read through by all their members are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "clientsetup/client.h"
#include "telvo/client.h"
#include "tests/e2e/two_clients.h"
#include "vrelid/http/http_errors.h"

namespace vrel_stack_paging_e2e {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

class StackPagingTest : public e2e::TwoClientSession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartWith({"--chat-session-idle-seconds", "0"}));
  }

  void acquire(telvo::Client& c, const std::string& key) {
    auto r = c.ReservationAcquire(ctx_, {key, 3600, ""});
    ASSERT_TRUE(r.has_value()) << key << ": " << r.error().Message();
  }

  static std::vector<std::string> keysOf(const std::vector<telvo::ReservationView>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.resource_key);
    return out;
  }

  static std::vector<std::string> numbered(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  }
};

TEST_F(StackPagingTest, LockListPagesAtTheirBoundaries) {
  struct Case {
    int locks;
    std::vector<size_t> pages;  // entries of each page, limit 3
  };
  for (const Case& tc : std::vector<Case>{{0, {0}}, {3, {3}}, {4, {3, 1}}, {7, {3, 3, 1}}}) {
    SCOPED_TRACE("locks " + std::to_string(tc.locks));
    const std::string prefix = "n" + std::to_string(tc.locks) + "/";
    for (const auto& key : numbered(prefix, tc.locks)) ASSERT_NO_FATAL_FAILURE(acquire(*bob_, key));
    std::vector<std::string> seen;
    std::vector<size_t> sizes;
    std::string cursor;
    for (;;) {
      auto page = alice_->ReservationListPage(ctx_, prefix, cursor, 3);
      ASSERT_TRUE(page.has_value()) << page.error().Message();
      sizes.push_back(page->reservations.size());
      for (const auto& k : keysOf(page->reservations)) seen.push_back(k);
      EXPECT_EQ(page->has_more, !page->next_cursor.empty());
      if (!page->has_more) break;
      ASSERT_LT(sizes.size(), 10u);
      cursor = page->next_cursor;
    }
    EXPECT_EQ(sizes, tc.pages);
    EXPECT_EQ(seen, numbered(prefix, tc.locks));
    EXPECT_EQ(keysOf(alice_->ReservationList(ctx_, prefix).value().reservations), seen);
  }
}

TEST_F(StackPagingTest, PageAfterARemovedLockStartsAfterIt) {
  for (const auto& key : numbered("k", 5)) ASSERT_NO_FATAL_FAILURE(acquire(*bob_, key));
  auto first = alice_->ReservationListPage(ctx_, "k", "", 2).value();
  EXPECT_EQ(keysOf(first.reservations), (std::vector<std::string>{"k0", "k1"}));
  // The lock the cursor names and the one after it go before the next page is read.
  ASSERT_TRUE(bob_->ReservationRelease(ctx_, {"k1"}).has_value());
  ASSERT_TRUE(bob_->ReservationRelease(ctx_, {"k2"}).has_value());
  auto next = alice_->ReservationListPage(ctx_, "k", first.next_cursor, 2).value();
  EXPECT_EQ(keysOf(next.reservations), (std::vector<std::string>{"k3", "k4"}));
  EXPECT_FALSE(next.has_more);

  for (const char* path :
       {"/v1/reservations?cursor=%25%25", "/v1/status?cursor=eA", "/v1/reservations?limit=-1"}) {
    json ignored;
    auto bad = (*alice_)->Get(ctx_, path, &ignored);
    ASSERT_FALSE(bad.has_value()) << path;
    EXPECT_EQ(vrelid::HTTPStatusCode(bad.error()), 422) << path;
  }
}

// Each page of the status holds at most `limit` entries (a workspace row with its own claims and
// locks, a claim, a lock), and the pages joined give what one page gives: every row, every
// claim, every lock, in order.
TEST_F(StackPagingTest, StatusPagesJoinToTheWholeStatus) {
  telvo::TaskCreateRequest req;
  req.title = "claimed";
  auto task = alice_->TaskCreate(ctx_, req).value();
  telvo::TaskUpdateRequest claim;
  claim.status = "in_progress";
  ASSERT_TRUE(bob_->TaskUpdate(ctx_, task.task_ref, claim).has_value());
  for (const auto& key : numbered("s", 4)) ASSERT_NO_FATAL_FAILURE(acquire(*alice_, key));

  auto whole = alice_->CoordinationStatusPage(ctx_, "", "", 0).value();
  ASSERT_FALSE(whole.has_more);
  ASSERT_EQ(whole.agents.size(), 2u);
  ASSERT_EQ(whole.claims.size(), 1u);
  ASSERT_EQ(whole.locks.size(), 4u);
  const ojson whole_json = telvo::ToJSON(whole);

  for (int limit = 1; limit <= 8; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::vector<ojson> agents, claims, locks;
    std::string cursor;
    for (int pages = 0;; ++pages) {
      ASSERT_LT(pages, 20);
      auto page = alice_->CoordinationStatusPage(ctx_, "", cursor, limit);
      ASSERT_TRUE(page.has_value()) << page.error().Message();
      size_t entries = page->claims.size() + page->locks.size();
      for (const auto& a : page->agents) entries += 1 + a.claims.size() + a.reservations.size();
      EXPECT_LE(entries, static_cast<size_t>(limit));
      EXPECT_GT(entries, 0u);
      ojson j = telvo::ToJSON(*page);
      for (auto& a : j["agents"]) agents.push_back(a);
      for (auto& c : j["claims"]) claims.push_back(c);
      if (j.contains("locks")) {
        for (auto& l : j["locks"]) locks.push_back(l);
      }
      if (!page->has_more) break;
      cursor = page->next_cursor;
    }
    auto ttlFree = [](std::vector<ojson> list) {
      for (auto& l : list) l.erase("ttl_remaining_seconds");
      return list;
    };
    EXPECT_EQ(ojson(claims), whole_json["claims"]);
    EXPECT_EQ(ojson(ttlFree(locks)), ojson(ttlFree(whole_json["locks"])));
    ASSERT_EQ(agents.size(), 2u);
    // A row fits whole once the page has room for it and its own lists (alice: 1 + 4 locks).
    for (size_t i = 0; i < agents.size(); ++i) {
      EXPECT_EQ(agents[i]["workspace_id"], whole_json["agents"][i]["workspace_id"]);
      if (limit >= 5) {
        ojson a = agents[i], w = whole_json["agents"][i];
        if (a.contains("reservations")) {
          a["reservations"] = ttlFree(a["reservations"]);
          w["reservations"] = ttlFree(w["reservations"]);
        }
        EXPECT_EQ(a, w);
      }
    }
    // Joined by the client, the pages give the same status.
    auto joined = alice_->CoordinationStatus(ctx_, "").value();
    EXPECT_EQ(joined.locks.size(), 4u);
    EXPECT_EQ(joined.claims.size(), 1u);
    EXPECT_FALSE(joined.has_more);
  }

  // A page whose last entry is a lock that is released before the next page: the next page
  // goes on after it.
  std::string cursor;
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 20);
    auto page = alice_->CoordinationStatusPage(ctx_, "", cursor, 1).value();
    ASSERT_TRUE(page.has_more);
    cursor = page.next_cursor;
    if (!page.locks.empty()) {
      ASSERT_EQ(page.locks[0].resource_key, "s0");
      break;
    }
  }
  ASSERT_TRUE(alice_->ReservationRelease(ctx_, {"s0"}).has_value());
  auto after = alice_->CoordinationStatusPage(ctx_, "", cursor, 10).value();
  ASSERT_EQ(after.locks.size(), 3u);
  EXPECT_EQ(after.locks[0].resource_key, "s1");
  EXPECT_TRUE(after.agents.empty());
}

// More locks than one page holds: `lock list` and `workspace status` show every one of them.
TEST_F(StackPagingTest, CommandsFollowEveryPage) {
  const int kLocks = 520;  // more than a page of the stack
  for (int i = 0; i < kLocks; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "bulk/%04d", i);
    ASSERT_NO_FATAL_FAILURE(acquire(*alice_, key));
  }
  json list = okJSON(bob_dir_, {"lock", "list", "--json"});
  ASSERT_EQ(list["reservations"].size(), static_cast<size_t>(kLocks));
  EXPECT_EQ(list["reservations"][0]["resource_key"], "bulk/0000");
  EXPECT_EQ(list["reservations"][kLocks - 1]["resource_key"], "bulk/0519");
  EXPECT_FALSE(list.contains("has_more"));
  EXPECT_FALSE(list.contains("next_cursor"));

  json status = okJSON(alice_dir_, {"workspace", "status", "--json"});
  ASSERT_TRUE(status.contains("locks")) << status.dump();
  EXPECT_EQ(status["locks"].size(), static_cast<size_t>(kLocks));
}

// A session every member has read through stays with its history, however long it is idle:
// the stack here runs with the idle bound of older scripts at 0, which it accepts and ignores.
TEST_F(StackPagingTest, ChatSessionReadThroughKeepsItsHistory) {
  ojson body = {{"to_aliases", {"bob"}}, {"message", "read me"}};
  json created;
  ASSERT_TRUE((*alice_)->Post(ctx_, "/v1/chat/sessions", &body, &created).has_value());
  const std::string id = created["session_id"];
  ojson mark = {{"up_to_message_id", created["message_id"]}};
  json ignored;
  ASSERT_TRUE(
      (*bob_)->Post(ctx_, "/v1/chat/sessions/" + id + "/read", &mark, &ignored).has_value());

  for (telvo::Client* c : {alice_.get(), bob_.get()}) {
    auto sessions = c->ChatListSessions(ctx_);
    ASSERT_TRUE(sessions.has_value()) << sessions.error().Message();
    ASSERT_EQ(sessions->sessions.size(), 1u);
    EXPECT_EQ(sessions->sessions[0].session_id, id);
    auto history = c->ChatHistory(ctx_, id, "", false, 0);
    ASSERT_TRUE(history.has_value()) << history.error().Message();
    ASSERT_EQ(history->messages.size(), 1u);
    EXPECT_EQ(history->messages[0].body, "read me");
  }
  EXPECT_TRUE(bob_->ChatPending(ctx_).value().pending.empty());
  json shown = okJSON(bob_dir_, {"chat", "history", "alice", "--json"});
  ASSERT_EQ(shown["messages"].size(), 1u) << shown.dump();
  EXPECT_EQ(shown["session_id"], id);
}

}  // namespace
}  // namespace vrel_stack_paging_e2e
