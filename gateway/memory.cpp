#include "gateway/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>

namespace gateway {

namespace {

// The process's resident size in bytes; 0 when it cannot be read.
size_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long pages = 0, resident = 0;
  int got = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// What the heaps keep free below this (or an eighth of the resident size, when more) is left
// alone: heaps keep some free room, and a trim would only have it faulted in again.
constexpr size_t kTrimSlack = size_t{8} << 20;

// Bytes the program's allocations hold; 0 when the allocator cannot say (a sanitizer's own).
size_t inUseBytes() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void trimWhileRunning(std::stop_token stop) {
  // Signals are for the threads that wait for them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  while (true) {
    // Wakes at the end of the period, or at once when asked to stop.
    wake.wait_for(lock, stop, kAllocatorTrimPeriod, [] { return false; });
    if (stop.stop_requested()) return;
    // Compared with what is in use, not with an earlier resident size: after a burst the
    // resident size stays where the burst left it, however little is in use now.
    size_t resident = residentBytes(), used = inUseBytes();
    if (used > 0 && resident > used + std::max(kTrimSlack, resident / 8)) malloc_trim(0);
  }
}

}  // namespace

void TuneAllocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    // One heap per core: a thread that serves connections allocates from a heap it seldom
    // shares, so requests on different threads do not queue for one heap's lock (with two heaps
    // for all threads, GetTask at 16 connections ran at half the speed). Bounded all the same:
    // the allocator's own default (eight per core) left many half-empty heaps, each keeping the
    // free room of what its connections built at their peak. What the heaps keep free after a
    // burst is given back by the trimmer below, every heap's.
    unsigned cores = std::thread::hardware_concurrency();
    mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores, 2u, 64u)));
    // Lives as long as the process: a program that ends with exit() stops it on the way out.
    static std::jthread trimmer(trimWhileRunning);
  });
}

}  // namespace gateway
