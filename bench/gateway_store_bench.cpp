// The memory the gateway's task store holds when it is full under its default bounds (10,000
// tasks, 128 MiB as counted), its tasks answered: the heap in use and the resident size it adds,
// beside the bytes the store counts. And the resident size 1,000 tasks sent through the
// JSON-RPC endpoint add, beside what the store counts for them: what a request copies on its
// way (body, JSON tree, message, mail) must not stay behind.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "gateway/gateway.h"
#include "gateway/mail_bridge.h"
#include "gateway/memory.h"
#include "gateway/task_store.h"

namespace {

using namespace std::chrono_literals;

size_t heapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

// Resident memory of this process, in bytes.
double residentBytes() {
  std::ifstream in("/proc/self/statm");
  double pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// A store with the default bounds, filled by callers with credentials (who may use all of it)
// with questions of the first argument's size (in bytes) until each is refused, then every task
// answered with a text of the second argument's size. An answer needs room as a new task does
// (the caller's own finished tasks, or those of whoever holds the most while the caller is below
// its share); one that gets none is not kept and its task fails. The counters give the tasks
// held and those answered, the answers not kept, the bytes counted, the heap in use and the
// resident size it adds; the run is an error if the counted bytes pass the bound.
void BM_MemoryOfAFullStore(benchmark::State& state) {
  const size_t question_bytes = static_cast<size_t>(state.range(0));
  const size_t answer_bytes = static_cast<size_t>(state.range(1));
  a2a::Message m;
  m.message_id = "m1";
  m.role = "ROLE_USER";
  m.parts.push_back({std::string(question_bytes, 'q'), "text/plain"});
  for (auto _ : state) {
    auto store = std::make_shared<gateway::TaskStore>();
    size_t before = heapInUse();
    double rss_before = residentBytes();
    std::vector<std::pair<std::string, std::string>> ids;  // task and caller
    for (int caller = 0; caller < 100; ++caller) {
      std::string who = "auth:caller" + std::to_string(caller);
      gateway::TaskStore::CallerQuota quota{who, gateway::kDefaultCallerStoreLimits, false};
      for (;;) {
        auto r = store->Create("bob", who, "req", 1h, m, 0, quota);
        if (!r || !r->record) break;
        ids.emplace_back(r->record->task.id, who);
      }
    }
    std::string answer(answer_bytes, 'a');
    int64_t answered = 0, dropped = 0;
    for (const auto& [id, who] : ids) {
      auto r = store->ApplyReply(id, "", "completed", answer, {});
      if (r && r->applied) (r->dropped ? dropped : answered) += 1;
    }
    size_t full = heapInUse();
    gateway::TaskStore::Usage used = store->Used();
    // Answers kept may have made room for later ones: what the store still holds.
    int64_t held_answered = 0;
    for (const auto& [id, who] : ids) {
      auto t = store->GetVisible("bob", who, "", id);
      if (t && t->task.status.state == gateway::kStateCompleted) ++held_answered;
    }
    state.counters["tasks"] = static_cast<double>(used.tasks);
    state.counters["answered_held"] = static_cast<double>(held_answered);
    state.counters["answers_kept"] = static_cast<double>(answered);
    state.counters["answers_not_kept"] = static_cast<double>(dropped);
    state.counters["counted_MiB"] = static_cast<double>(used.bytes) / (1 << 20);
    state.counters["heap_MiB"] = static_cast<double>(full - before) / (1 << 20);
    state.counters["rss_added_MiB"] = (residentBytes() - rss_before) / (1 << 20);
    if (used.bytes > gateway::kDefaultStoreLimits.max_bytes) {
      state.SkipWithError("the store counts more than its bound");
    }
  }
}
BENCHMARK(BM_MemoryOfAFullStore)
    ->Args({16, 16})
    ->Args({6 << 10, 6 << 10})
    ->Args({64 << 10, 64 << 10})
    ->Args({16, 64 << 10})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A bridge that makes each task's mail as the mail bridge does, and the request that would
// carry it, and drops both: the copies a send makes on its way.
class MailingBridge : public gateway::Bridge {
 public:
  base::Result<void> SendTask(const base::Context&, const gateway::BridgeTask& t) override {
    auto body = gateway::FormatA2ATaskMessage(t.task_id, t.context_id, t.route_id, t.address,
                                              "gw@example.test", t.caller_scope, "submitted",
                                              t.request_id, t.text);
    if (!body) return base::Fail(body.error().Message());
    nlohmann::json req;
    req["to"] = t.address;
    req["body"] = *body;
    req["conversation_id"] = t.task_id;
    std::string wire = req.dump();
    benchmark::DoNotOptimize(wire.data());
    return {};
  }
  base::Result<void> CancelTask(const base::Context&, const gateway::BridgeCancel&) override {
    return {};
  }
};

// Tasks (as many as the first argument) with a text of the second argument's size (in bytes),
// sent with returnImmediately by eight threads at once (as the server's threads would) through the
// JSON-RPC endpoint. The counters give the bytes the store counts, the resident size the run added,
// and their ratio (at most 2: what the store counts is what the tasks hold).
void BM_ResidentSizeOfSentTasks(benchmark::State& state) {
  gateway::TuneAllocator();
  const int tasks = static_cast<int>(state.range(0));
  const size_t text_bytes = static_cast<size_t>(state.range(1));
  constexpr int kThreads = 8;
  for (auto _ : state) {
    gateway::Route r;
    r.route_id = "bob";
    r.address = "example.test/bob";
    r.response_timeout = std::chrono::hours(1);
    r.auth.mode = "bearer";
    r.auth.bearer_token = "secret";
    r.limits.rate_limit = "100000/s";
    r.limits.max_message_bytes = 1 << 20;
    r.limits.max_stored_tasks = 10'000;
    r.limits.max_stored_bytes = int64_t{128} << 20;
    r.card.name = "Bob";
    r.card.description = "Answers.";
    r.card.provider = {"Example", "https://example.test"};
    r.card.skills.push_back({"a", "A", "Answers", {"qa"}, {}, {}, {}, {}});
    gateway::Config cfg;
    cfg.host = "gw.example.test";
    cfg.routes = {r};
    cfg.bridge = std::make_shared<MailingBridge>();
    auto g = gateway::Gateway::New(nullptr, cfg);
    if (!g) {
      state.SkipWithError(g.error().Message().c_str());
      return;
    }
    double rss_before = residentBytes();
    std::atomic<int> next{0}, answered{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = next++; i < tasks; i = next++) {
          nlohmann::json params{{"message",
                                 {{"messageId", "m" + std::to_string(i)},
                                  {"role", "ROLE_USER"},
                                  {"parts", {{{"text", std::string(text_bytes, 'q')}}}}}},
                                {"configuration", {{"returnImmediately", true}}}};
          std::string body = nlohmann::json{
              {"jsonrpc", "2.0"},
              {"id", i},
              {"method", "SendMessage"},
              {"params", params}}.dump();
          gateway::Request req;
          req.method = "POST";
          req.path = "/a2a/agents/bob/rpc";
          req.headers.Set("Content-Type", "application/json");
          req.headers.Set("Authorization", "Bearer secret");
          auto shared = std::make_shared<std::string>(std::move(body));
          req.read_body = [shared](size_t limit) -> base::Result<std::string> {
            if (shared->size() > limit) shared->resize(limit + 1);
            return std::move(*shared);
          };
          gateway::Response resp = (*g)->Serve(req);
          (resp.body.find("TASK_STATE_WORKING") != std::string::npos ? answered : failed) += 1;
        }
      });
    }
    for (auto& t : threads) t.join();
    gateway::TaskStore::Usage used = (*g)->Tasks()->Used();
    double added = residentBytes() - rss_before;
    state.counters["tasks"] = static_cast<double>(used.tasks);
    state.counters["not_working"] = static_cast<double>(failed.load());
    state.counters["counted_MiB"] = static_cast<double>(used.bytes) / (1 << 20);
    state.counters["rss_added_MiB"] = added / (1 << 20);
    state.counters["rss_per_counted"] = added / static_cast<double>(used.bytes);
    if (failed.load() != 0) state.SkipWithError("a send was not answered with a working task");
  }
}
BENCHMARK(BM_ResidentSizeOfSentTasks)
    ->Args({1000, 16})
    ->Args({1000, 2 << 10})
    ->Args({1000, 32 << 10})
    ->Args({1000, 96 << 10})
    ->Args({20, 256 << 10})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();