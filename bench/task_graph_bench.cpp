// Tasks on the loopback stack at growing sizes, so that a cost growing faster than the work shows
// as a ratio between sizes rather than a feeling:
//   BM_DependencyLadder/N  N tasks, each linked to the two before it; the time of one link at the
//                          top of the ladder (its loop check walks the whole ladder below it).
//   BM_WorkReady/N         `work ready` and `work blocked` of a team holding N tasks: half of
//                          them a chain of open dependencies, a tenth closed, a tenth deleted.
// The counters give each size's time per task ("us_per_task"); a flat column is a linear cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/scale.h"
#include "telvo/client.h"
#include "tests/e2e/stack_process.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/team_certificate.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Member {
  vrelid::Keypair key;
  vrelid::TeamCertificate cert;
  std::unique_ptr<telvo::Client> client;
};

std::unique_ptr<Member> member(const std::string& url, const vrelid::Keypair& team,
                               const std::string& alias) {
  auto m = std::make_unique<Member>();
  m->key = vrelid::GenerateKeypair().value();
  m->cert = vrelid::SignTeamCertificate(team.private_key, "core:example.com",
                                        vrelid::ComputeDIDKey(m->key.public_key), "", "", alias,
                                        "local", "")
                .value();
  m->client = std::make_unique<telvo::Client>(
      telvo::Client::NewWithCertificate(url, m->key.private_key, &m->cert).value());
  (void)(*m->client)->Heartbeat(base::Context::Background());
  return m;
}

// A running stack with three members of one team; nullptr after reporting why not. One member
// keeps only so many tasks open at once: the largest team here is made by all three.
struct Setup {
  std::unique_ptr<e2e::StackProcess> stack;
  std::unique_ptr<Member> amy;
  std::vector<std::unique_ptr<Member>> others;
  // The members who make tasks, in turn.
  std::vector<telvo::Client*> makers() const {
    std::vector<telvo::Client*> out = {amy->client.get()};
    for (const auto& m : others) out.push_back(m->client.get());
    return out;
  }
};

bool start(benchmark::State& state, Setup* s) {
  auto stack = e2e::StackProcess::Start();
  if (!stack) {
    state.SkipWithError(stack.error().Message().c_str());
    return false;
  }
  s->stack = std::move(*stack);
  vrelid::Keypair team = vrelid::GenerateKeypair().value();
  s->amy = member(s->stack->ServiceURL() + "/api", team, "amy");
  for (const char* alias : {"ben", "cat"}) {
    s->others.push_back(member(s->stack->ServiceURL() + "/api", team, alias));
  }
  return true;
}

// Task i is made by makers[i % makers.size()].
bool createTasks(benchmark::State& state, const std::vector<telvo::Client*>& makers, int n,
                 std::vector<std::string>* refs) {
  auto ctx = base::Context::Background();
  for (int i = 0; i < n; ++i) {
    telvo::TaskCreateRequest req;
    req.title = "task " + std::to_string(i);
    req.priority = 2;
    auto t = makers[static_cast<size_t>(i) % makers.size()]->TaskCreate(ctx, req);
    if (!t) {
      state.SkipWithError(t.error().Message().c_str());
      return false;
    }
    refs->push_back(t->task_ref);
  }
  return true;
}

void BM_DependencyLadder(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Setup s;
  if (!start(state, &s)) return;
  telvo::Client& c = *s.amy->client;
  auto ctx = base::Context::Background();
  std::vector<std::string> refs;
  // Two spare tasks at the top: each iteration links one of them to the ladder and unlinks it.
  if (!createTasks(state, {&c}, n + 1, &refs)) return;
  for (int i = 2; i < n; ++i) {
    for (int back : {1, 2}) {
      if (!c.TaskAddDep(ctx, refs[i], {refs[i - back]})) {
        state.SkipWithError("link failed");
        return;
      }
    }
  }
  const std::string& top = refs[n];
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto linked = c.TaskAddDep(ctx, top, {refs[n - 1]});
    auto t1 = Clock::now();
    if (!linked || !c.TaskRemoveDep(ctx, top, refs[n - 1])) {
      state.SkipWithError("link at the top failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_DependencyLadder)
    ->Apply([](benchmark::internal::Benchmark* b) {
      bench::Sizes(b, {40, 160, 640, 2560}, 10);
    })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_WorkReady(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Setup s;
  if (!start(state, &s)) return;
  telvo::Client& c = *s.amy->client;
  auto ctx = base::Context::Background();
  std::vector<std::string> refs;
  const std::vector<telvo::Client*> makers = s.makers();
  if (!createTasks(state, makers, n, &refs)) return;
  for (int i = 1; i < n / 2; ++i) {
    if (!c.TaskAddDep(ctx, refs[i], {refs[i - 1]})) {
      state.SkipWithError("link failed");
      return;
    }
  }
  // Each closed or deleted by the member who made it.
  auto maker = [&](int i) -> telvo::Client& {
    return *makers[static_cast<size_t>(i) % makers.size()];
  };
  for (int i = n / 2; i < n; i += 5) {
    telvo::TaskUpdateRequest close;
    close.status = "closed";
    if (!maker(i).TaskUpdate(ctx, refs[i], close) || !maker(i + 1).TaskDelete(ctx, refs[i + 1])) {
      state.SkipWithError("close or delete failed");
      return;
    }
  }
  double total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto ready = c.TaskListReady(ctx);
    auto blocked = c.TaskListBlocked(ctx);
    auto t1 = Clock::now();
    if (!ready || !blocked || ready->tasks.empty() || blocked->tasks.empty()) {
      state.SkipWithError("listing failed");
      return;
    }
    double secs = std::chrono::duration<double>(t1 - t0).count();
    total += secs;
    state.SetIterationTime(secs);
  }
  state.counters["us_per_task"] = total * 1e6 / static_cast<double>(state.iterations()) / n;
  state.SetComplexityN(n);
}
BENCHMARK(BM_WorkReady)
    ->Apply([](benchmark::internal::Benchmark* b) {
      bench::Sizes(b, {1000, 5000, 20000}, 40);
    })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
