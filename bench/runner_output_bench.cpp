// What the runner keeps of an agent's output: the fake agent prints many megabytes with no line
// end on standard output, or on standard error before it fails, and the runner reads it all as
// a run does. The counter is the growth of the runner's resident memory during the run (sampled),
// which stays near the line bound whatever the amount printed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/scale.h"
#include "runner/child_runner.h"

namespace {

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Runs the fake agent with `script` and reports the largest growth of resident memory seen.
void runAgent(benchmark::State& state, const std::string& script) {
  std::string dir =
      std::filesystem::temp_directory_path() / ("runner-output-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/script") << script;
  setenv("FAKE_AGENT_SCRIPT", (dir + "/script").c_str(), 1);
  setenv("FAKE_AGENT_STATE_DIR", (dir + "/sessions").c_str(), 1);
  long peak_growth = 0;
  for (auto _ : state) {
    long before = residentBytes();
    std::atomic<bool> done{false};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
      while (!done) {
        long now = residentBytes();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    runner::CommandOutputSinks sinks;
    sinks.stdin_text = "go";
    size_t lines = 0;
    auto r = runner::RealCommandRunner(
        base::Context::Background(), dir,
        {std::string(VREL_FAKE_AGENTS_DIR) + "/claude", "-p", "--verbose", "--output-format",
         "stream-json"},
        [&](std::string_view) { ++lines; }, &sinks);
    done = true;
    sampler.join();
    benchmark::DoNotOptimize(r);
    peak_growth = std::max(peak_growth, peak - before);
  }
  state.counters["rss_growth_mb"] = static_cast<double>(peak_growth) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
  std::filesystem::remove_all(dir);
}

void BM_StdoutWithoutNewline(benchmark::State& state) {
  runAgent(state, "@flood stdout " + std::to_string(state.range(0) << 20) + "\n");
}
BENCHMARK(BM_StdoutWithoutNewline)
    ->Apply([](benchmark::internal::Benchmark* b) {
      bench::Sizes(b, {100, 400}, 2);
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_StderrBeforeFailure(benchmark::State& state) {
  runAgent(state, "@flood stderr " + std::to_string(state.range(0) << 20) + "\n@exit 1\n");
}
BENCHMARK(BM_StderrBeforeFailure)
    ->Apply([](benchmark::internal::Benchmark* b) { bench::Sizes(b, {300}, 2); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
