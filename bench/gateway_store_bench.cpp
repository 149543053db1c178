// The memory the gateway's task store holds when it is full under its default bounds (10,000
// tasks, 128 MiB as counted), its tasks answered: the heap in use and the resident size it adds,
// beside the bytes the store counts.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
