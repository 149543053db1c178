// The memory the gateway's task store holds when it is full under its default bounds (10,000
// tasks, 128 MiB as counted): the heap in use and the resident size it adds, beside the bytes
// the store counts.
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
// with tasks of the given text size (the argument, in bytes) until each is refused, then every
// task answered with a text of that size: an answer counts once applied, past the bound the
// new tasks met. The counters give the heap in use and the resident size it adds.
void BM_MemoryOfAFullStore(benchmark::State& state) {
  const size_t text_bytes = static_cast<size_t>(state.range(0));
  a2a::Message m;
  m.message_id = "m1";
  m.role = "ROLE_USER";
  m.parts.push_back({std::string(text_bytes, 'q'), "text/plain"});
  for (auto _ : state) {
    auto store = std::make_shared<gateway::TaskStore>();
    size_t before = heapInUse();
    double rss_before = residentBytes();
    std::vector<std::string> ids;
    for (int caller = 0; caller < 100; ++caller) {
      std::string who = "auth:caller" + std::to_string(caller);
      gateway::TaskStore::CallerQuota quota{who, gateway::kDefaultCallerStoreLimits, false};
      for (;;) {
        auto r = store->Create("bob", who, "req", 1h, m, 0, quota);
        if (!r || !r->record) break;
        ids.push_back(r->record->task.id);
      }
    }
    std::string answer(text_bytes, 'a');
    for (const auto& id : ids) (void)store->ApplyReply(id, "", "completed", answer, {});
    size_t full = heapInUse();
    gateway::TaskStore::Usage used = store->Used();
    state.counters["tasks"] = static_cast<double>(used.tasks);
    state.counters["counted_MiB"] = static_cast<double>(used.bytes) / (1 << 20);
    state.counters["heap_MiB"] = static_cast<double>(full - before) / (1 << 20);
    state.counters["rss_added_MiB"] = (residentBytes() - rss_before) / (1 << 20);
  }
}
BENCHMARK(BM_MemoryOfAFullStore)
    ->Arg(16)
    ->Arg(6 << 10)
    ->Arg(64 << 10)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
