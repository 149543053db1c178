// A team whose other identities each fill their share of locks and comments: the commands that
// show a listing read one page of it and count the rest, so each answers with the right part and
// the right count whatever the others hold.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "telvo/client.h"
#include "tests/e2e/two_clients.h"

namespace vrel_crowded_team_e2e {
namespace {

using json = nlohmann::json;

class CrowdedTeamTest : public e2e::TwoClientSession {
 protected:
  // Runs `fill(client, index)` for each client on its own thread; returns the first error text
  // any of them gave ("" when none did).
  static std::string fillInParallel(
      const std::vector<telvo::Client*>& clients,
      const std::function<std::string(telvo::Client&, size_t)>& fill) {
    std::mutex mu;
    std::string first_error;
    {
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < clients.size(); ++i) {
        threads.emplace_back([&, i] {
          std::string err = fill(*clients[i], i);
          std::lock_guard lock(mu);
          if (first_error.empty()) first_error = std::move(err);
        });
      }
    }
    return first_error;
  }

  static std::string key(const std::string& prefix, int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%05d", i);
    return prefix + "/" + buf;
  }
};

TEST_F(CrowdedTeamTest, ListingsShowAPartAndCountTheRestBesideOthersLocksAndComments) {
  // Three identities of the team, each at its own bound of locks, and each with thousands of
  // comments on one task; alice holds more locks than her listing shows.
  const int kLocksEach = 10000;
  const int kCommentsEach = 7000;
  const int kOwnLocks = 130;
  auto carol = clientOf(bind("carol"));
  auto dave = clientOf(bind("dave"));
  ASSERT_TRUE(carol && dave);
  const std::vector<std::string> others = {"bob", "carol", "dave"};
  const std::vector<telvo::Client*> clients = {bob_.get(), carol.get(), dave.get()};

  telvo::TaskCreateRequest create;
  create.title = "busy";
  auto task = alice_->TaskCreate(ctx_, create);
  ASSERT_TRUE(task.has_value()) << task.error().Message();
  const std::string ref = task->task_ref;

  std::string err = fillInParallel(clients, [&](telvo::Client& c, size_t who) -> std::string {
    for (int i = 0; i < kLocksEach; ++i) {
      auto r = c.ReservationAcquire(ctx_, {key(others[who], i), 3600, ""});
      if (!r) return others[who] + " lock " + std::to_string(i) + ": " + r.error().Message();
    }
    for (int i = 0; i < kCommentsEach; ++i) {
      auto r = c.TaskCommentCreate(ctx_, ref, {others[who] + " note " + std::to_string(i), ""});
      if (!r) return others[who] + " comment " + std::to_string(i) + ": " + r.error().Message();
    }
    return "";
  });
  ASSERT_EQ(err, "");
  for (int i = 0; i < kOwnLocks; ++i) {
    auto r = alice_->ReservationAcquire(ctx_, {key("alice", i), 3600, ""});
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().Message();
  }
  auto last = alice_->TaskCommentCreate(ctx_, ref, {"alice's last word", ""});
  ASSERT_TRUE(last.has_value()) << last.error().Message();
  const int kAllLocks = 3 * kLocksEach + kOwnLocks;
  const int kAllComments = 3 * kCommentsEach + 1;

  // task show: the latest 20 comments, the last one alice's, and the count of the earlier ones.
  e2e::VrelRun shown = run(alice_dir_, {"task", "show", ref});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("alice's last word"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("(" + std::to_string(kAllComments - 20) + " earlier comments not shown"),
            std::string::npos)
      << shown.out;
  EXPECT_LT(shown.out.size(), 64u * 1024) << "task show printed every comment";

  // lock list: the first 100 of the team's locks in key order (alice's come first) and the rest
  // counted; --limit shows more, --mine only alice's, counted among her own.
  e2e::VrelRun all = run(alice_dir_, {"lock", "list"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_NE(all.out.find("- alice/00000 "), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("- alice/00099 "), std::string::npos) << all.out;
  EXPECT_EQ(all.out.find("- alice/00100 "), std::string::npos) << all.out;
  EXPECT_TRUE(all.out.ends_with("(" + std::to_string(kAllLocks - 100) +
                                " more locks not shown; --limit or --prefix shows others)\n"))
      << all.out.substr(all.out.size() > 300 ? all.out.size() - 300 : 0);

  e2e::VrelRun wide = run(alice_dir_, {"lock", "list", "--json", "--limit", "500"});
  ASSERT_EQ(wide.code, 0) << wide.err;
  json page = json::parse(wide.out);
  ASSERT_EQ(page["reservations"].size(), 500u);
  EXPECT_EQ(page["reservations"][kOwnLocks]["resource_key"], "bob/00000");
  EXPECT_EQ(page["total"], kAllLocks);
  EXPECT_NE(wide.err.find("Warning: " + std::to_string(kAllLocks - 500) + " more locks not shown"),
            std::string::npos)
      << wide.err;

  e2e::VrelRun mine = run(alice_dir_, {"lock", "list", "--mine", "--json"});
  ASSERT_EQ(mine.code, 0) << mine.err;
  json own = json::parse(mine.out);
  ASSERT_EQ(own["reservations"].size(), 100u);
  for (const auto& r : own["reservations"]) EXPECT_EQ(r["holder_alias"], "alice");
  EXPECT_EQ(own["total"], kOwnLocks);
  EXPECT_NE(mine.err.find("Warning: " + std::to_string(kOwnLocks - 100) + " more locks not shown"),
            std::string::npos)
      << mine.err;
  // bob's own locks under a prefix of his keys, from his side.
  json bobs = okJSON(bob_dir_, {"lock", "list", "--mine", "--prefix", "bob/099", "--limit", "5"});
  ASSERT_EQ(bobs["reservations"].size(), 5u);
  EXPECT_EQ(bobs["reservations"][0]["resource_key"], "bob/09900");
  EXPECT_EQ(bobs["total"], 100);

  // workspace status: each workspace's first locks and its count, from the stack.
  e2e::VrelRun status = run(alice_dir_, {"workspace", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("- Locks: alice/00000 (TTL: "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(", ..." + std::to_string(kOwnLocks - 100) + " more\n"),
            std::string::npos)
      << status.out;
  for (const std::string& other : others) {
    EXPECT_NE(status.out.find("  Locks: " + other + "/00000 (TTL: "), std::string::npos)
        << other << "\n"
        << status.out;
  }
  EXPECT_NE(status.out.find(", ..." + std::to_string(kLocksEach - 3) + " more\n"),
            std::string::npos)
      << status.out;
  EXPECT_LT(status.out.size(), 64u * 1024);

  json s = okJSON(alice_dir_, {"workspace", "status", "--json"});
  EXPECT_EQ(s["locks"].size(), 100u);
  EXPECT_EQ(s["locks_total"], kOwnLocks);
  ASSERT_EQ(s["team_locks_total"].size(), 3u) << s.dump().substr(0, 2000);
  for (const auto& [id, count] : s["team_locks_total"].items()) {
    EXPECT_EQ(count, kLocksEach) << id;
    EXPECT_EQ(s["team_locks"][id].size(), 100u) << id;
  }

  // doctor: its coordination checks read this workspace's own locks and one page of the rest,
  // so they pass and count right beside the others' locks.
  e2e::VrelRun doctor = run(alice_dir_, {"doctor", "--online", "--json"});
  ASSERT_EQ(doctor.code, 0) << doctor.err;
  json checks = json::parse(doctor.out)["checks"];
  std::map<std::string, json> by_id;
  for (const auto& c : checks) by_id[c["id"]] = c;
  for (const char* id : {"coordination.server.status_read", "coordination.server.claims_visible",
                         "coordination.server.claims_coherent", "coordination.server.locks_visible",
                         "coordination.server.conflicts_visible"}) {
    EXPECT_EQ(by_id[id]["status"], "ok") << id << "\n" << by_id[id].dump(2);
  }
  const json& locks = by_id["coordination.server.locks_visible"]["detail"];
  EXPECT_EQ(locks["lock_count"], kAllLocks);
  EXPECT_EQ(locks["own_lock_count"], kOwnLocks);
  EXPECT_EQ(locks["own_locks_seen"], 100);
}

}  // namespace
}  // namespace vrel_crowded_team_e2e
