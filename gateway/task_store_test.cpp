#include "gateway/task_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "gateway/rate_limiter.h"
#include "gateway/task_json.h"

namespace gateway {
namespace store_test {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::atomic<int64_t> secs{1'772'600'767};  // 2026-03-04T05:06:07Z
  base::NowFunc fn() {
    return [this] { return SysTime(std::chrono::seconds(secs.load())); };
  }
};

a2a::Message userMessage(std::string context = "") {
  a2a::Message m;
  m.message_id = "m1";
  m.context_id = std::move(context);
  m.role = "ROLE_USER";
  m.parts.push_back({"hello", "text/plain"});
  return m;
}

TaskRecord mustCreate(TaskStore& s, std::string route, std::string scope, Duration ttl = 0s,
                      std::string context = "") {
  auto r = s.Create(route, scope, "req-1", ttl, userMessage(context));
  EXPECT_TRUE(r.has_value());
  if (!r || !r->record) return {};
  return *r->record;
}

TEST(TaskStore, CreateKeepsTheMessageAndGivesAnonymousCallersTheirToken) {
  FakeClock clock;
  TaskStore s(clock.fn());
  TaskRecord anon = mustCreate(s, "a", std::string(kAnonymousScope), 0s, "ctx");
  EXPECT_EQ(anon.task_token.size(), 64u);
  EXPECT_EQ(anon.task.metadata.at("task_bearer_token"), anon.task_token);
  EXPECT_EQ(anon.expires_at - anon.created_at, std::chrono::hours(1));
  EXPECT_EQ(anon.task.id.size(), 36u);
  EXPECT_EQ(anon.task.id[14], '4');
  EXPECT_EQ(mustCreate(s, "a", "").task.metadata.count("task_bearer_token"), 1u);
  EXPECT_EQ(
      mustCreate(s, "a", "auth:sha256:0123456789abcdef").task.metadata.count("task_bearer_token"),
      0u);

  // The served JSON: whole-second UTC timestamp, history as received, parts with media type.
  Task t = anon.task;
  t.id = "t1";
  t.metadata = {{"request_id", "r<1>"}};
  EXPECT_EQ(TaskJSON(t),
            "{\"id\":\"t1\",\"contextId\":\"ctx\",\"status\":{\"state\":\"TASK_STATE_SUBMITTED\","
            "\"timestamp\":\"2026-03-04T05:06:07Z\"},\"history\":[{\"messageId\":\"m1\","
            "\"contextId\":\"ctx\",\"role\":\"ROLE_USER\",\"parts\":[{\"text\":\"hello\","
            "\"mediaType\":\"text/plain\"}]}],\"metadata\":{\"request_id\":\"r\\u003c1\\u003e\"}}");
}

TEST(TaskStore, VisibilityByRouteScopeAndToken) {
  TaskStore s;
  TaskRecord anon = mustCreate(s, "a", std::string(kAnonymousScope));
  TaskRecord mine = mustCreate(s, "a", "auth:x");
  struct Case {
    std::string route, scope, token, id;
    bool visible;
  } cases[] = {
      {"a", std::string(kAnonymousScope), "", anon.task.id, false},  // anonymous needs the token
      {"a", std::string(kAnonymousScope), anon.task_token, anon.task.id, true},
      {"b", std::string(kAnonymousScope), anon.task_token, anon.task.id, false},  // other route
      {"a", "auth:x", "", mine.task.id, true},
      {"a", "auth:y", "", mine.task.id, false},
      {"a", "auth:y", mine.task_token, mine.task.id, true},
      {"a", "", "", mine.task.id, false},
      {"a", "auth:x", "", "nope", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.GetVisible(c.route, c.scope, c.token, c.id).has_value(), c.visible)
        << c.route << " " << c.scope << " " << c.token;
  }
  EXPECT_TRUE(s.ListVisible("a", std::string(kAnonymousScope), "", "", 0, false).empty());
  EXPECT_TRUE(s.ListVisible("a", "", "", "", 0, false).empty());
  EXPECT_EQ(s.ListVisible("a", "auth:x", "", "", 0, false).size(), 1u);
}

TEST(TaskStore, ListPageSizeAndFilters) {
  TaskStore s;
  for (int i = 0; i < 120; ++i) mustCreate(s, "a", "auth:x", 0s, i % 2 ? "odd" : "even");
  for (auto [size, want] :
       std::vector<std::pair<int64_t, size_t>>{{0, 50}, {-5, 50}, {101, 50}, {100, 100}, {1, 1}}) {
    EXPECT_EQ(s.ListVisible("a", "auth:x", "", "", size, false).size(), want) << size;
  }
  auto odd = s.ListVisible("a", "auth:x", "", "odd", 100, false);
  EXPECT_EQ(odd.size(), 60u);
  EXPECT_EQ(s.ListVisible("a", "auth:x", "submitted", "", 100, false).size(), 0u);
  EXPECT_EQ(s.ListVisible("a", "auth:x", "TASK_STATE_SUBMITTED", "", 100, false).size(), 100u);
}

TEST(TaskStore, ApplyReplyStatesArtifactsAndContext) {
  TaskStore s;
  struct Case {
    std::string context, reply_context, state, text;
    std::vector<a2a::Artifact> artifacts;
    bool applied;
    std::string want_state, want_status_text;
    size_t want_artifacts;
  } cases[] = {
      {"", "", " completed ", "done", {}, true, "TASK_STATE_COMPLETED", "done", 1},
      {"c", "", "completed", "done", {}, false, "TASK_STATE_SUBMITTED", "", 0},
      {"c", "c", "failed", "", {}, true, "TASK_STATE_FAILED", "TASK_STATE_FAILED", 0},
      {"", "any", "input_required", "why?", {}, true, "TASK_STATE_INPUT_REQUIRED", "why?", 1},
      {"",
       "",
       "rejected",
       "",
       {{"", "answer", {{"from artifact", "text/plain"}}}},
       true,
       "TASK_STATE_REJECTED",
       "from artifact",
       1},
  };
  for (const auto& c : cases) {
    TaskRecord r = mustCreate(s, "a", "auth:x", 0s, c.context);
    auto out = s.ApplyReply(r.task.id, c.reply_context, c.state, c.text, c.artifacts);
    ASSERT_TRUE(out.has_value()) << c.state;
    EXPECT_EQ(out->applied, c.applied) << c.state;
    auto now = s.GetVisible("a", "auth:x", "", r.task.id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->task.status.state, c.want_state);
    if (!c.want_status_text.empty()) {
      ASSERT_TRUE(now->task.status.message);
      EXPECT_EQ(now->task.status.message->parts.at(0).text, c.want_status_text);
      EXPECT_EQ(now->task.status.message->role, "ROLE_AGENT");
    }
    EXPECT_EQ(now->task.artifacts.size(), c.want_artifacts) << c.state;
    if (c.artifacts.empty() && c.want_artifacts == 1) {
      EXPECT_EQ(now->task.artifacts[0].name, "answer");
      EXPECT_EQ(now->task.artifacts[0].artifact_id.size(), 36u);
    }
  }
  for (const char* bad : {"Completed", "done", "canceled", "working"}) {
    TaskRecord r = mustCreate(s, "a", "auth:x");
    auto out = s.ApplyReply(r.task.id, "", bad, "", {});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), std::string("unsupported a2a reply state \"") + bad + "\"");
  }
  // A terminal task takes no more replies, cancels or marks.
  TaskRecord r = mustCreate(s, "a", "auth:x");
  ASSERT_TRUE(s.ApplyReply(r.task.id, "", "completed", "x", {})->applied);
  EXPECT_FALSE(s.ApplyReply(r.task.id, "", "failed", "y", {})->applied);
  EXPECT_FALSE(s.CancelTask("a", "auth:x", "", r.task.id));
  EXPECT_FALSE(s.FailTask(r.task.id, "late"));
  EXPECT_EQ(s.MarkWorking(r.task.id)->task.status.state, kStateCompleted);
}

TEST(TaskStore, EarlyReplyIsNotOverwrittenByTheWorkingMark) {
  TaskStore s;
  TaskRecord r = mustCreate(s, "a", "auth:x");
  ASSERT_TRUE(s.ApplyReply(r.task.id, "", "input_required", "which one?", {})->applied);
  EXPECT_EQ(s.MarkWorking(r.task.id)->task.status.state, kStateInputRequired);
  TaskRecord fresh = mustCreate(s, "a", "auth:x");
  EXPECT_EQ(s.MarkWorking(fresh.task.id)->task.status.state, kStateWorking);
}

TEST(TaskStore, ExpiredTasksDisappearAndAreDropped) {
  FakeClock clock;
  TaskStore s(clock.fn());
  TaskRecord r = mustCreate(s, "a", "auth:x", 10s);
  for (int i = 0; i < 1000; ++i) mustCreate(s, "a", "auth:x", 10s);
  EXPECT_EQ(s.ActiveCount("a", "auth:x"), 1001);
  clock.secs += 10;
  EXPECT_FALSE(s.GetVisible("a", "auth:x", "", r.task.id));
  EXPECT_FALSE(s.ApplyReply(r.task.id, "", "completed", "x", {})->applied);
  EXPECT_FALSE(s.Wait(r.task.id, 1s));
  EXPECT_EQ(s.ActiveCount("a", "auth:x"), 0);
  EXPECT_EQ(s.Size(), 0u);
}

TEST(TaskStore, ActiveCountAndCapAreOneStep) {
  TaskStore s;
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto r = s.Create("a", "auth:x", "r", 0s, userMessage(), 3);
      ASSERT_TRUE(r.has_value());
      (r->at_capacity ? refused : created)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 3);
  EXPECT_EQ(refused.load(), 13);
  // Other scopes have their own budget; an empty scope counts every scope of the route.
  EXPECT_TRUE(s.Create("a", "auth:y", "r", 0s, userMessage(), 3)->record);
  EXPECT_EQ(s.ActiveCount("a", ""), 4);
  auto list = s.ListVisible("a", "auth:x", "", "", 10, false);
  ASSERT_TRUE(s.CancelTask("a", "auth:x", "", list[0].id));
  EXPECT_EQ(s.ActiveCount("a", "auth:x"), 2);
}

// What is kept is bounded per caller and in all: a new task takes the room of finished tasks,
// the oldest first, and is refused when only active tasks are left; nothing is dropped for a
// task that is refused after all.
TEST(TaskStore, CapsDropFinishedTasksOldestFirstAndRefuseWhenOnlyActiveOnesAreLeft) {
  FakeClock clock;
  TaskStore s(clock.fn(), StoreLimits{5, 0});
  auto create = [&](const std::string& caller, StoreLimits limits,
                    const a2a::Message& m = userMessage()) {
    auto r = s.Create("a", "auth:" + caller, "r", 0s, m, 0, {caller, limits});
    EXPECT_TRUE(r.has_value());
    return *r;
  };
  auto finish = [&](const TaskRecord& r) {
    ASSERT_TRUE(s.ApplyReply(r.task.id, "", "completed", "done", {})->applied);
  };
  auto visible = [&](const std::string& caller, const TaskRecord& r) {
    return s.GetVisible("a", "auth:" + caller, "", r.task.id).has_value();
  };
  const StoreLimits three{3, 0};

  // Per caller: three tasks; the fourth is refused while all three are active.
  std::vector<TaskRecord> amy;
  for (int i = 0; i < 3; ++i) amy.push_back(*create("amy", three).record);
  auto refused = create("amy", three);
  EXPECT_FALSE(refused.record);
  EXPECT_EQ(refused.refusal, TaskStore::Refusal::kCallerFull);
  // Two finish; a new task drops the older of them only.
  finish(amy[1]);
  finish(amy[0]);
  auto fourth = create("amy", three);
  ASSERT_TRUE(fourth.record);
  EXPECT_FALSE(visible("amy", amy[0]));
  EXPECT_TRUE(visible("amy", amy[1]));
  EXPECT_TRUE(visible("amy", amy[2]));
  EXPECT_EQ(s.UsedBy("amy").tasks, 3);

  // In all: bob's first two fit the store's five; a third would pass it, and bob holds its
  // share (five between two callers): refused, and amy's finished task stays.
  std::vector<TaskRecord> bob;
  for (int i = 0; i < 2; ++i) bob.push_back(*create("bob", three).record);
  EXPECT_EQ(s.Used().tasks, 5);
  auto at_share = create("bob", three);
  EXPECT_FALSE(at_share.record);
  EXPECT_EQ(at_share.refusal, TaskStore::Refusal::kStoreFull);
  EXPECT_EQ(at_share.share.max_tasks, 2);
  EXPECT_EQ(at_share.held_tasks, 2);
  EXPECT_TRUE(visible("amy", amy[1]));
  // A new caller is below its share: the room comes from amy, who holds the most, her oldest
  // finished task first. A second task would take carl past his share of five among three.
  ASSERT_TRUE(create("carl", three).record);
  EXPECT_FALSE(visible("amy", amy[1]));
  EXPECT_TRUE(visible("amy", amy[2]));
  EXPECT_EQ(create("carl", three).refusal, TaskStore::Refusal::kStoreFull);
  EXPECT_EQ(s.Used().tasks, 5);
  // A caller refused for its own limits keeps its finished tasks when the store could not take
  // the task anyway.
  finish(amy[2]);
  auto over = s.Create("a", "auth:amy", "r", 0s, userMessage(), 0, {"amy", StoreLimits{1, 0}});
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->refusal, TaskStore::Refusal::kCallerFull);  // amy's other task is active
  EXPECT_TRUE(visible("amy", amy[2]));

  // Expiry gives everything back.
  clock.secs += 3601;
  EXPECT_EQ(s.Used().tasks, 0);
  EXPECT_EQ(s.Used().bytes, 0);
  EXPECT_EQ(s.UsedBy("amy").bytes, 0);
}

// With only unanswered tasks in the store, a new caller still gets in: the oldest unanswered
// task of the caller holding the most fails, and reads back failed, without its texts, under
// its own token; a waiter on it is woken.
TEST(TaskStore, ANewCallerTakesTheOldestUnansweredTaskOfTheLargestHolder) {
  FakeClock clock;
  TaskStore s(clock.fn(), StoreLimits{4, 0});
  auto create = [&](const std::string& caller) {
    return *s.Create("a", "auth:" + caller, "r", 0s, userMessage(), 0,
                     {caller, StoreLimits{}, false});
  };
  std::vector<TaskRecord> amy;
  for (int i = 0; i < 3; ++i) amy.push_back(*create("amy").record);
  TaskRecord bob = *create("bob").record;
  bool woken = false;
  ASSERT_NE(s.AddWaiter(amy[0].task.id, [&] { woken = true; }), 0u);

  ASSERT_TRUE(create("carl").record);
  EXPECT_TRUE(woken);
  EXPECT_EQ(s.UsedBy("amy").tasks, 2);
  EXPECT_EQ(s.UsedBy("bob").tasks, 1);
  auto failed = s.GetVisible("a", "", amy[0].task_token, amy[0].task.id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->task.status.state, kStateFailed);
  ASSERT_TRUE(failed->task.status.message);
  EXPECT_NE(failed->task.status.message->parts.at(0).text.find("held the most"), std::string::npos);
  EXPECT_TRUE(failed->task.history.empty());
  EXPECT_FALSE(s.Open(amy[0].task.id));
  // Only with its own token, and only until its time to live has passed.
  EXPECT_FALSE(s.GetVisible("a", "", bob.task_token, amy[0].task.id));
  EXPECT_TRUE(s.GetVisible("a", "", amy[1].task_token, amy[1].task.id));
  clock.secs += 3601;
  EXPECT_FALSE(s.GetVisible("a", "", amy[0].task_token, amy[0].task.id));
}

// Callers of both kinds (addresses and credentials) create, finish and cancel tasks in every
// order a seeded sequence gives. After every step: a caller that lost a task to another held
// more than its fair share of the bound that was passed; a caller holding nothing is never
// refused for the store; and once callers without credentials have filled their part, callers
// with credentials still find room without taking anything from them.
TEST(TaskStore, NoCallerLosesTasksToAnotherWithinItsShareAndNewCallersAlwaysGetIn) {
  FakeClock clock;
  constexpr int64_t kMax = 40;
  const int64_t anon_max = kMax * kAnonymousStorePercent / 100;
  TaskStore s(clock.fn(), StoreLimits{kMax, 0});
  struct Who {
    std::string name;
    bool anonymous;
  };
  std::vector<Who> callers;
  for (int i = 0; i < 12; ++i) callers.push_back({"203.0.113." + std::to_string(i), true});
  for (int i = 0; i < 4; ++i) callers.push_back({"auth:key" + std::to_string(i), false});
  std::map<std::string, std::vector<TaskRecord>> held;
  uint64_t seed = 12345;
  auto next = [&](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  auto usedBy = [&]() {
    std::map<std::string, int64_t> out;
    for (const auto& c : callers) out[c.name] = s.UsedBy(c.name).tasks;
    return out;
  };
  for (int step = 0; step < 4000; ++step) {
    const Who& who = callers[next(callers.size())];
    auto& mine = held[who.name];
    uint64_t op = next(10);
    if (op < 2 && !mine.empty()) {
      auto& r = mine[next(mine.size())];
      (void)s.ApplyReply(r.task.id, "", "completed", "done", {});
      continue;
    }
    if (op < 3 && !mine.empty()) {
      auto& r = mine[next(mine.size())];
      (void)s.CancelTask("a", r.caller_scope, r.task_token, r.task.id);
      continue;
    }
    auto before = usedBy();
    int64_t n_all = 0, n_anon = 0;
    for (const auto& c : callers) {
      if (before[c.name] == 0 && c.name != who.name) continue;
      ++n_all;
      if (c.anonymous) ++n_anon;
    }
    std::string scope = who.anonymous ? std::string(kAnonymousScope) : who.name;
    auto r =
        s.Create("a", scope, "r", 0s, userMessage(), 0, {who.name, StoreLimits{}, who.anonymous});
    ASSERT_TRUE(r.has_value());
    if (before[who.name] == 0) {
      ASSERT_TRUE(r->record) << "step " << step << ": a caller holding nothing was refused";
    }
    auto after = usedBy();
    for (const auto& c : callers) {
      if (c.name == who.name || after[c.name] >= before[c.name]) continue;
      bool over_all = before[c.name] * n_all > kMax;
      bool over_anon = who.anonymous && c.anonymous && before[c.name] * n_anon > anon_max;
      EXPECT_TRUE(over_all || over_anon) << "step " << step << ": " << c.name << " lost a task to "
                                         << who.name << " holding " << before[c.name];
    }
    if (r->record) mine.push_back(*r->record);
    EXPECT_LE(s.Used().tasks, kMax);
  }

  // Every address fills what it can: together they stop at their part of the store, and the
  // credentials then create up to the rest without taking anything from them.
  TaskStore fresh(clock.fn(), StoreLimits{kMax, 0});
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 12; ++i) {
      (void)fresh.Create("a", std::string(kAnonymousScope), "r", 0s, userMessage(), 0,
                         {"203.0.113." + std::to_string(i), StoreLimits{}, true});
    }
  }
  EXPECT_EQ(fresh.Used().tasks, anon_max);
  for (int64_t i = anon_max; i < kMax; ++i) {
    ASSERT_TRUE(
        fresh.Create("a", "auth:k", "r", 0s, userMessage(), 0, {"auth:k", {}, false})->record);
  }
  EXPECT_EQ(fresh.Used().tasks, kMax);
}

TEST(TaskStore, BytesCountTextsAsTheyChange) {
  FakeClock clock;
  a2a::Message big = userMessage();
  big.parts[0].text.assign(100'000, 'x');
  TaskRecord probe;
  probe.task.history = {big};
  const int64_t one = TaskStore::RecordBytes(probe);
  EXPECT_GT(one, 100'000);
  EXPECT_LT(one, 102'000);
  TaskStore s(clock.fn(), StoreLimits{0, 10 * one});
  const StoreLimits two_and_a_half{0, one * 5 / 2};
  auto create = [&](const a2a::Message& m) {
    return *s.Create("a", "anonymous:unscoped", "r", 0s, m, 0, {"1.2.3.4", two_and_a_half});
  };
  auto first = create(big);
  auto second = create(big);
  ASSERT_TRUE(first.record && second.record);
  EXPECT_EQ(create(big).refusal, TaskStore::Refusal::kCallerFull);
  // A task larger than the caller may keep at all is refused on an empty store too.
  a2a::Message huge = userMessage();
  huge.parts[0].text.assign(static_cast<size_t>(3 * one), 'x');
  TaskStore empty(clock.fn());
  EXPECT_EQ(empty.Create("a", "s", "r", 0s, huge, 0, {"c", two_and_a_half})->refusal,
            TaskStore::Refusal::kCallerFull);

  // A reply's text counts once it is applied; a finished task is dropped for room.
  int64_t before = s.UsedBy("1.2.3.4").bytes;
  ASSERT_TRUE(
      s.ApplyReply(first.record->task.id, "", "completed", std::string(50'000, 'y'), {})->applied);
  EXPECT_GT(s.UsedBy("1.2.3.4").bytes, before + 2 * 50'000);  // status text and its artifact
  auto third = create(userMessage());
  ASSERT_TRUE(third.record);
  EXPECT_FALSE(s.GetVisible("a", "", first.record->task_token, first.record->task.id));
  EXPECT_EQ(s.UsedBy("1.2.3.4").tasks, 2);
  EXPECT_EQ(s.Used().bytes, s.UsedBy("1.2.3.4").bytes);
}

TEST(TaskStore, WaitReturnsOnChangeTimeoutAndShutdown) {
  TaskStore s;
  TaskRecord r = mustCreate(s, "a", "auth:x");
  std::thread replier([&] {
    std::this_thread::sleep_for(20ms);
    (void)s.ApplyReply(r.task.id, "", "completed", "ok", {});
  });
  auto done = s.Wait(r.task.id, 10s);
  replier.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->task.status.state, kStateCompleted);

  TaskRecord slow = mustCreate(s, "a", "auth:x");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Wait(slow.task.id, 30ms)->task.status.state, kStateSubmitted);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  s.Shutdown();
  EXPECT_EQ(s.Wait(slow.task.id, std::chrono::hours(1))->task.status.state, kStateSubmitted);
}

TEST(RateLimiter, ParseTable) {
  struct Case {
    std::string text;
    int64_t count;
    Duration window;
    std::string error;
  } cases[] = {
      {"10/s", 10, 1s, ""},
      {" 5 / Minute ", 5, 60s, ""},
      {"2/H", 2, 3600s, ""},
      {"", 0, 0s, ""},
      {"0/s", 0, 0s, "rate limit count must be positive"},
      {"-1/s", 0, 0s, "rate limit count must be positive"},
      {"ten/s", 0, 0s, "rate limit count \"ten\" is not a whole number in decimal digits"},
      {"1e3/m", 0, 0s, "rate limit count \"1e3\" is not a whole number in decimal digits"},
      {"0x10/m", 0, 0s, "rate limit count \"0x10\" is not a whole number in decimal digits"},
      {"1 000/m", 0, 0s, "rate limit count \"1 000\" is not a whole number in decimal digits"},
      {"+/m", 0, 0s, "rate limit count \"+\" is not a whole number in decimal digits"},
      {"/m", 0, 0s, "rate limit count is missing (N/s, N/m, or N/h)"},
      {"/", 0, 0s, "rate limit count is missing (N/s, N/m, or N/h)"},
      {"-0.5/m", 0, 0s, "rate limit count must be a whole number"},
      {"./m", 0, 0s, "rate limit count \".\" is not a whole number in decimal digits"},
      {"-99999999999999999999/s", 0, 0s, "rate limit count must be positive"},
      {"9223372036854775807/s", INT64_MAX, 1s, ""},
      {"99999999999999999999/m", 0, 0s, "rate limit count 99999999999999999999 is out of range"},
      {"+9223372036854775808/h", 0, 0s, "rate limit count 9223372036854775808 is out of range"},
      {"0.5/m", 0, 0s, "rate limit count must be a whole number"},
      {"2.0/h", 0, 0s, "rate limit count must be a whole number"},
      {"10/2s", 0, 0s, "rate limit window must be s, m, or h"},
      {"10/hours", 0, 0s, "rate limit window must be s, m, or h"},
      {"10/", 0, 0s, "rate limit window must be s, m, or h"},
      {"10", 0, 0s, "rate limit must be N/s, N/m, or N/h"},
      {"10/s/x", 0, 0s, "rate limit must be N/s, N/m, or N/h"},
      {"x/y/z", 0, 0s, "rate limit must be N/s, N/m, or N/h"},
  };
  for (const auto& c : cases) {
    auto r = ParseRateLimit(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->count, c.count) << c.text;
      EXPECT_EQ(r->window, c.window) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Message(), c.error) << c.text;
    }
  }
}

TEST(RateLimiter, FixedWindowsPerKeyAndClosedWindowsDropped) {
  FakeClock clock;
  RateLimiter l(clock.fn());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(*l.Allow("r|a", "10/s"));
  EXPECT_FALSE(*l.Allow("r|a", "10/s"));
  EXPECT_TRUE(*l.Allow("r|b", "10/s"));
  EXPECT_TRUE(*l.Allow("r|any", ""));
  clock.secs += 1;
  EXPECT_TRUE(*l.Allow("r|a", "10/s"));
  clock.secs += 120;
  EXPECT_TRUE(*l.Allow("r|c", "1/h"));
  EXPECT_EQ(l.Windows(), 1u);  // only the open window of r|c is left
  EXPECT_FALSE(l.Allow("r|a", "bogus").has_value());
}

}  // namespace
}  // namespace store_test
}  // namespace gateway
