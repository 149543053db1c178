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

// The failed tasks kept for reading after their eviction carry identifiers the caller chose,
// which may be long: they are kept within a bound in bytes, the newest first.
TEST(TaskStore, EvictedTasksKeptForReadingAreBoundedInBytes) {
  FakeClock clock;
  TaskStore s(clock.fn(), StoreLimits{10, 0});
  const std::string context(1 << 20, 'c');
  std::vector<TaskRecord> big;
  for (int i = 0; i < 10; ++i) {
    big.push_back(
        *s.Create("a", "auth:big", "r", 0s, userMessage(context), 0, {"big", {}, false})->record);
  }
  for (int i = 0; i < 9; ++i) {
    std::string who = "newcomer" + std::to_string(i);
    ASSERT_TRUE(s.Create("a", "auth:" + who, "r", 0s, userMessage(), 0, {who, {}, false})->record);
  }
  const int64_t lost = 10 - s.UsedBy("big").tasks;
  ASSERT_GE(lost, 3);  // each kept one counts its context twice: past the bound at three
  int visible = 0;
  for (int64_t i = 0; i < lost; ++i) {
    if (s.GetVisible("a", "", big[i].task_token, big[i].task.id)) ++visible;
  }
  EXPECT_GE(visible, 1);
  EXPECT_LT(2 * visible * static_cast<int64_t>(context.size()), TaskStore::kEvictedKeptBytes);
  auto newest = s.GetVisible("a", "", big[lost - 1].task_token, big[lost - 1].task.id);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->task.status.state, kStateFailed);
  EXPECT_FALSE(s.GetVisible("a", "", big[0].task_token, big[0].task.id));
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
      s.ApplyReply(first.record->task.id, "", "completed", std::string(20'000, 'y'), {})->applied);
  // The status text (past the room every status has) and its artifact.
  EXPECT_GT(s.UsedBy("1.2.3.4").bytes,
            before + 2 * 20'000 - static_cast<int64_t>(TaskStore::kMaxOwnStatusText));
  auto third = create(big);
  ASSERT_TRUE(third.record);
  EXPECT_FALSE(s.GetVisible("a", "", first.record->task_token, first.record->task.id));
  EXPECT_EQ(s.UsedBy("1.2.3.4").tasks, 2);
  EXPECT_EQ(s.Used().bytes, s.UsedBy("1.2.3.4").bytes);
}

// Who a task is counted against in the store tests below: callers without credentials (counted by
// address) and with them.
struct StoreCaller {
  std::string name, scope;
  bool anonymous;
};
StoreCaller addressCaller(std::string address) {
  return {"a address:" + address, std::string(kAnonymousScope), true};
}
StoreCaller keyCaller(std::string key) { return {"a auth:" + key, "auth:" + key, false}; }

a2a::Message textMessage(size_t bytes) {
  a2a::Message m = userMessage();
  m.parts[0].text.assign(bytes, 'q');
  return m;
}

TaskStore::CreateResult createFor(TaskStore& s, const StoreCaller& who, StoreLimits limits,
                                  size_t question = 5) {
  auto r = s.Create("a", who.scope, "r", 0s, textMessage(question), 0,
                    {who.name, limits, who.anonymous});
  EXPECT_TRUE(r.has_value());
  return r ? *r : TaskStore::CreateResult{};
}

std::string statusText(const TaskRecord& r) {
  return r.task.status.message ? r.task.status.message->parts.at(0).text : "";
}

// Whether an answer that was not kept reads so everywhere: its task failed naming the limit it
// met, for the applier, a waiter and a later read, with its question kept and nothing answered.
void expectAnswerDropped(TaskStore& s, const TaskRecord& task, const TaskStore::ApplyOutcome& out,
                         const std::string& limit_named) {
  ASSERT_TRUE(out.applied && out.record);
  EXPECT_TRUE(out.dropped);
  for (const auto& seen : {out.record, s.Wait(task.task.id, 0s),
                           s.GetVisible("a", "", task.task_token, task.task.id)}) {
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->task.status.state, kStateFailed);
    EXPECT_NE(statusText(*seen).find("The agent's answer was not kept"), std::string::npos)
        << statusText(*seen);
    EXPECT_NE(statusText(*seen).find(limit_named), std::string::npos) << statusText(*seen);
    EXPECT_EQ(seen->task.history.size(), 1u);
    EXPECT_TRUE(seen->task.artifacts.empty());
  }
}

// What an answer adds counts against its caller's own limit to the byte, for every kind of
// caller: an answer that brings the caller exactly to its limit is kept, one byte more is not
// unless the caller's own finished tasks make room; an answer not kept fails its task, wakes its
// waiter, drops nothing, and leaves the task counting what it did before. A status the gateway
// writes itself (a failure, a cancel) never makes a task count more.
TEST(TaskStore, AnAnswerNeedsRoomWithinItsCallersOwnLimit) {
  FakeClock clock;
  const std::string answer(3'000, 'a');
  for (const StoreCaller& who : {addressCaller("198.51.100.7"), addressCaller("2001:db8:1:2::"),
                                 keyCaller("key1"), keyCaller("key2")}) {
    SCOPED_TRACE(who.name);
    // What one task takes asked and answered (identifiers have fixed lengths).
    TaskStore probe(clock.fn());
    TaskRecord t = *createFor(probe, who, {}).record;
    const int64_t asked = probe.UsedBy(who.name).bytes;
    ASSERT_TRUE(probe.FailTask(
        t.task.id, std::string(TaskStore::kMaxOwnStatusText, 'f')));  // the longest own text
    EXPECT_EQ(probe.UsedBy(who.name).bytes, asked);
    t = *createFor(probe, who, {}).record;
    ASSERT_TRUE(probe.CancelTask("a", who.scope, t.task_token, t.task.id));
    EXPECT_EQ(probe.UsedBy(who.name).bytes, 2 * asked);
    t = *createFor(probe, who, {}).record;
    ASSERT_FALSE(probe.ApplyReply(t.task.id, "", "completed", answer, {})->dropped);
    const int64_t answered = probe.UsedBy(who.name).bytes - 2 * asked;
    ASSERT_GT(answered, asked + static_cast<int64_t>(answer.size()));

    struct Case {
      int64_t limit;
      bool finished_before;  // the caller has a canceled task already
      bool kept;
    } cases[] = {
        {answered, false, true},
        {answered - 1, false, false},
        {answered + asked - 1, true, true},  // the canceled task makes room
        {answered - 1, true, false},         // it could not: it stays
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.limit - answered);
      TaskStore s(clock.fn());
      const StoreLimits limits{0, c.limit};
      std::optional<TaskRecord> canceled;
      if (c.finished_before) {
        canceled = createFor(s, who, limits).record;
        ASSERT_TRUE(s.CancelTask("a", who.scope, canceled->task_token, canceled->task.id));
      }
      TaskRecord task = *createFor(s, who, limits).record;
      bool woken = false;
      ASSERT_NE(s.AddWaiter(task.task.id, [&] { woken = true; }), 0u);
      const int64_t before = s.UsedBy(who.name).bytes;
      auto out = s.ApplyReply(task.task.id, "", "completed", answer, {});
      ASSERT_TRUE(out.has_value());
      EXPECT_TRUE(woken);
      if (c.kept) {
        EXPECT_FALSE(out->dropped);
        EXPECT_EQ(out->record->task.artifacts.at(0).parts.at(0).text, answer);
        EXPECT_EQ(s.UsedBy(who.name).bytes, answered);
        if (canceled) {
          EXPECT_FALSE(s.GetVisible("a", "", canceled->task_token, canceled->task.id));
        }
      } else {
        expectAnswerDropped(s, task, *out, "limit of " + std::to_string(c.limit) + " bytes");
        EXPECT_EQ(s.UsedBy(who.name).bytes, before);
        if (canceled) {
          EXPECT_TRUE(s.GetVisible("a", "", canceled->task_token, canceled->task.id));
        }
      }
      EXPECT_EQ(s.Used().bytes, s.UsedBy(who.name).bytes);
    }
  }
}

// When an answer would pass the store's bound, a caller below its fair share takes the room
// from whoever holds the most (its oldest finished task first, else its oldest unanswered one,
// which fails saying so); an answer larger than the caller's whole share is not kept and takes
// nothing from anyone, its own finished tasks included, while the same answer is kept in a store
// with room. The same for every mix of caller kinds.
TEST(TaskStore, AnAnswerPastTheStoresBoundIsSharedOutFairly) {
  FakeClock clock;
  constexpr size_t kQuestion = 10'000;
  TaskStore probe(clock.fn());
  (void)createFor(probe, keyCaller("probe"), {}, kQuestion);
  const int64_t task = probe.Used().bytes;  // about 11 KiB; an answer adds about twice its text
  const int64_t bound = 12 * task;
  const std::string below_share(static_cast<size_t>(task * 9 / 4), 'a');  // adds 4.5 tasks
  const std::string past_share(static_cast<size_t>(task * 7 / 2), 'a');   // adds 7 tasks

  struct Mix {
    StoreCaller small, big;
  } mixes[] = {
      {keyCaller("small"), keyCaller("big")},
      {addressCaller("198.51.100.1"), keyCaller("big")},
      {keyCaller("small"), addressCaller("198.51.100.2")},
  };
  for (const Mix& m : mixes) {
    SCOPED_TRACE(m.small.name + " and " + m.big.name);
    // The big caller holds 8 tasks (its second finished), the small one 1: 9 of 12, a share of
    // 6 each. The small one's answer passes the bound and leaves it within its share.
    {
      TaskStore s(clock.fn(), StoreLimits{0, bound});
      std::vector<TaskRecord> big;
      for (int i = 0; i < 8; ++i) big.push_back(*createFor(s, m.big, {}, kQuestion).record);
      ASSERT_TRUE(s.CancelTask("a", m.big.scope, big[1].task_token, big[1].task.id));
      TaskRecord small = *createFor(s, m.small, {}, kQuestion).record;
      auto out = s.ApplyReply(small.task.id, "", "completed", below_share, {});
      ASSERT_TRUE(out.has_value());
      EXPECT_FALSE(out->dropped);
      EXPECT_EQ(out->record->task.status.state, kStateCompleted);
      EXPECT_FALSE(s.GetVisible("a", "", big[1].task_token, big[1].task.id));  // finished first
      auto failed = s.GetVisible("a", "", big[0].task_token, big[0].task.id);  // then unanswered
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->task.status.state, kStateFailed);
      EXPECT_NE(statusText(*failed).find("held the most"), std::string::npos);
      for (size_t i = 2; i < big.size(); ++i) EXPECT_TRUE(s.Open(big[i].task.id)) << i;
      EXPECT_EQ(s.UsedBy(m.big.name).tasks, 6);
      EXPECT_LE(s.Used().bytes, bound);
    }
    // The small caller holds 2 tasks (one finished), the big one 8: its answer would take it
    // past its whole share of 6 even with its finished task dropped.
    {
      TaskStore s(clock.fn(), StoreLimits{0, bound});
      std::vector<TaskRecord> big;
      for (int i = 0; i < 8; ++i) big.push_back(*createFor(s, m.big, {}, kQuestion).record);
      TaskRecord done = *createFor(s, m.small, {}, kQuestion).record;
      ASSERT_TRUE(s.CancelTask("a", m.small.scope, done.task_token, done.task.id));
      TaskRecord small = *createFor(s, m.small, {}, kQuestion).record;
      const auto used = s.Used();
      auto out = s.ApplyReply(small.task.id, "", "completed", past_share, {});
      ASSERT_TRUE(out.has_value());
      expectAnswerDropped(s, small, *out, "fair share of " + std::to_string(bound / 2) + " bytes");
      EXPECT_EQ(s.Used().tasks, used.tasks);
      EXPECT_EQ(s.Used().bytes, used.bytes);
      EXPECT_TRUE(s.GetVisible("a", "", done.task_token, done.task.id));
      for (const auto& b : big) EXPECT_TRUE(s.Open(b.task.id));
    }
    // With room in the store, the same answer is kept.
    {
      TaskStore s(clock.fn(), StoreLimits{0, bound});
      TaskRecord small = *createFor(s, m.small, {}, kQuestion).record;
      EXPECT_FALSE(s.ApplyReply(small.task.id, "", "completed", past_share, {})->dropped);
    }
  }
}

// Callers of both kinds (addresses and credentials) ask and have their tasks answered with texts
// of every size, cancel, in every order a seeded sequence gives, under a bound in bytes. After
// every step: the store holds no more than its bound and callers without credentials no more
// than their part; a caller that lost a task to another held more than its fair share of the
// bound that was passed; a caller holding nothing gets its task in; an answer is either kept
// whole or its task failed saying why.
TEST(TaskStore, NoCallerLosesTasksToAnotherAnswersWithinItsShare) {
  FakeClock clock;
  constexpr int64_t kMax = 400'000;
  const int64_t anon_max = kMax * kAnonymousStorePercent / 100;
  const StoreLimits own{0, 120'000};
  TaskStore s(clock.fn(), StoreLimits{0, kMax});
  std::vector<StoreCaller> callers;
  for (int i = 0; i < 8; ++i) callers.push_back(addressCaller("203.0.113." + std::to_string(i)));
  for (int i = 0; i < 3; ++i) callers.push_back(keyCaller("key" + std::to_string(i)));
  std::map<std::string, std::vector<TaskRecord>> held;
  uint64_t seed = 4242;
  auto next = [&](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  const size_t questions[] = {10, 5'000, 30'000};
  const size_t answers[] = {1, 300, 5'000, 15'000, 40'000, 130'000};
  int kept = 0, dropped = 0, evicted = 0;
  for (int step = 0; step < 3000; ++step) {
    const StoreCaller& who = callers[next(callers.size())];
    auto& mine = held[who.name];
    std::map<std::string, TaskStore::Usage> before;
    int64_t n_all = 0, n_anon = 0;
    for (const auto& c : callers) {
      before[c.name] = s.UsedBy(c.name);
      if (before[c.name].tasks == 0 && c.name != who.name) continue;
      ++n_all;
      if (c.anonymous) ++n_anon;
    }
    uint64_t op = next(10);
    if (op < 5 && !mine.empty()) {
      const TaskRecord& r = mine[next(mine.size())];
      std::string text(answers[next(std::size(answers))], 'a');
      auto out = s.ApplyReply(r.task.id, "", "completed", text, {});
      ASSERT_TRUE(out.has_value());
      if (out->applied && out->dropped) {
        ++dropped;
        EXPECT_EQ(out->record->task.status.state, kStateFailed);
        EXPECT_NE(statusText(*out->record).find("not kept"), std::string::npos);
        EXPECT_EQ(s.UsedBy(who.name).bytes, before[who.name].bytes);
      } else if (out->applied) {
        ++kept;
        EXPECT_EQ(out->record->task.artifacts.at(0).parts.at(0).text, text);
      }
    } else if (op < 6 && !mine.empty()) {
      const TaskRecord& r = mine[next(mine.size())];
      (void)s.CancelTask("a", r.caller_scope, r.task_token, r.task.id);
      EXPECT_LE(s.UsedBy(who.name).bytes, before[who.name].bytes);
    } else {
      auto r = createFor(s, who, own, questions[next(std::size(questions))]);
      if (before[who.name].tasks == 0) {
        ASSERT_TRUE(r.record) << "step " << step << ": a caller holding nothing was refused";
      }
      if (r.record) mine.push_back(*r.record);
    }
    int64_t anon_used = 0;
    for (const auto& c : callers) {
      TaskStore::Usage after = s.UsedBy(c.name);
      if (c.anonymous) anon_used += after.bytes;
      if (c.name == who.name || after.tasks >= before[c.name].tasks) continue;
      ++evicted;
      bool over_all = before[c.name].bytes * n_all > kMax;
      bool over_anon = who.anonymous && c.anonymous && before[c.name].bytes * n_anon > anon_max;
      EXPECT_TRUE(over_all || over_anon)
          << "step " << step << ": " << c.name << " lost a task to " << who.name << " holding "
          << before[c.name].bytes << " bytes";
    }
    ASSERT_LE(s.Used().bytes, kMax) << "step " << step;
    ASSERT_LE(anon_used, anon_max) << "step " << step;
  }
  // The sequence went through every outcome.
  EXPECT_GT(kept, 0);
  EXPECT_GT(dropped, 0);
  EXPECT_GT(evicted, 0);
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
