// The message log's index of received message ids at growing numbers of logged messages, so that
// a cost that follows the log's length shows as a ratio between sizes:
//   BM_LogIndexRead/N    which of 50 listed messages (half of them logged long ago) a log of N
//                        received messages holds: what every mail and chat listing asks first
//   BM_LogIndexAppend/N  logging 20 newly received messages into the same log (the mean holds
//                        the compactions those appends cause)
// Before each timed step another log is touched, so that the index is read as a new `vrel`
// process reads it, not from this process's memory of the last one. A flat time column is a
// cost independent of the log's length; "index_kb" is what the appended index file then holds.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/scale.h"
#include "workspace/mail_comm_log.h"

// Records are written with designated initializers naming only the members set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A message id of the length the service hands out.
std::string messageId(const char* kind, long long i) {
  return fmt::format("msg-{}-{:016x}{:016x}", kind,
                     static_cast<unsigned long long>(i) * 2654435761ULL,
                     static_cast<unsigned long long>(i));
}

workspace::CommLogEntry received(const std::string& id) {
  return workspace::CommLogEntry{.ts = "2026-12-16T10:00:00Z",
                                 .dir = "recv",
                                 .ch = "mail",
                                 .msg_id = id,
                                 .conversation_id = "conv-1",
                                 .from = "amy",
                                 .to = "bob",
                                 .subject = "status",
                                 .body = "The build is green again."};
}

// The directory of the logs, removed at exit.
struct Dir {
  fs::path path = fs::temp_directory_path() / ("vrel-log-index-" + std::to_string(::getpid()));
  Dir() { fs::create_directories(path); }
  ~Dir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

Dir& dir() {
  static Dir d;
  return d;
}

// The log holding `n` received messages, written the way readers write it: a listing at a time.
std::string logOf(long long n) {
  static std::map<long long, std::string> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  std::string name = "log" + std::to_string(n);
  std::vector<workspace::CommLogEntry> batch;
  for (long long i = 0; i < n; ++i) {
    batch.push_back(received(messageId("old", i)));
    if (batch.size() == 500 || i + 1 == n) {
      if (!workspace::WriteCommLogEntries(dir().path.string(), name, batch)) std::abort();
      batch.clear();
    }
  }
  made[n] = name;
  return name;
}

// Makes this process forget the index of the log it used last.
void touchOther() {
  if (!workspace::LoggedReceivedKeys(dir().path.string(), "other", {{"mail", "x"}})) std::abort();
}

void indexCounter(benchmark::State& state, const std::string& name) {
  struct stat st {};
  std::string path = (dir().path / (name + ".jsonl.ids")).string();
  state.counters["index_kb"] = ::stat(path.c_str(), &st) == 0 ? st.st_size / 1024.0 : -1;
}

void BM_LogIndexRead(benchmark::State& state) {
  const long long n = state.range(0);
  const std::string name = logOf(n);
  std::vector<std::pair<std::string, std::string>> listed;
  for (long long i = 0; i < 25; ++i) {
    listed.emplace_back("mail", messageId("old", (i * 7919) % n));
    listed.emplace_back("mail", messageId("new", i));
  }
  for (auto _ : state) {
    touchOther();
    auto t0 = Clock::now();
    auto held = workspace::LoggedReceivedKeys(dir().path.string(), name, listed);
    auto t1 = Clock::now();
    if (!held || held->size() != 25) {
      state.SkipWithError("the index lost a logged message");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  indexCounter(state, name);
}
BENCHMARK(BM_LogIndexRead)
    ->Apply([](benchmark::internal::Benchmark* b) {
      bench::Sizes(b, {1000, 10000, 100000, 300000}, 100);
    })
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(bench::Tiny() ? 5 : 200);

void BM_LogIndexAppend(benchmark::State& state) {
  const long long n = state.range(0);
  const std::string name = logOf(n);
  static long long next = 0;  // new ids across sizes and runs
  for (auto _ : state) {
    std::vector<workspace::CommLogEntry> entries;
    for (int i = 0; i < 20; ++i) entries.push_back(received(messageId("new", next++)));
    touchOther();
    auto t0 = Clock::now();
    if (!workspace::WriteCommLogEntries(dir().path.string(), name, entries)) {
      state.SkipWithError("append failed");
      return;
    }
    auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  indexCounter(state, name);
}
BENCHMARK(BM_LogIndexAppend)
    ->Apply([](benchmark::internal::Benchmark* b) {
      bench::Sizes(b, {1000, 10000, 100000, 300000}, 100);
    })
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(bench::Tiny() ? 5 : 500);

}  // namespace

BENCHMARK_MAIN();
