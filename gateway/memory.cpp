#include "gateway/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// The address space held back for failures: mapped without access, so it costs no memory, only
// its place under the process's address-space limit. Null while given up.
std::atomic<void*> g_reserve{nullptr};
std::mutex g_reserve_mu;  // one taker at a time

void takeFailureReserve() {
  std::lock_guard lock(g_reserve_mu);
  if (g_reserve.load() != nullptr) return;
  void* p = ::mmap(nullptr, kFailureReserveBytes, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p != MAP_FAILED) g_reserve.store(p);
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
    // Given up after a failure: taken again once the process has room for it (a period after
    // the failure at the soonest, so that what the failure freed serves its requests first).
    if (g_reserve.load() == nullptr) takeFailureReserve();
  }
}

}  // namespace

void TuneAllocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A large block (a large body, its parse, the answer that echoes it) is mapped on its own and
    // given back to the system when freed: by default the allocator raises this bound to the
    // largest block freed so far, up to 32 MiB, and then serves such blocks from the heaps, whose
    // free room (every heap's, in step with the number of threads) stays resident after the
    // request has gone. A fixed bound keeps what hostile bodies cost to what they hold while they
    // are held.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
    // The allocator's default is a heap a thread up to eight a core, each reserving 64 MiB of
    // address space: see kAllocatorHeaps.
    mallopt(M_ARENA_MAX, kAllocatorHeaps);
#if !defined(__SANITIZE_ADDRESS__)
    // (A sanitizer's build keeps the default: its frames are several times larger, and its own
    // shadow memory dwarfs any stack.)
    pthread_attr_t attr;
    size_t stack = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
      if (pthread_attr_getstacksize(&attr, &stack) == 0 && stack > kThreadStackBytes &&
          pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0) {
        pthread_setattr_default_np(&attr);
      }
      pthread_attr_destroy(&attr);
    }
#endif
    takeFailureReserve();
    // What the heaps keep free of the smaller blocks is given back by the trimmer below, every
    // heap's. Lives as long as the process: a program that ends with exit() stops it on the way
    // out.
    static std::jthread trimmer(trimWhileRunning);
  });
}

void ReleaseFailureReserve() {
  if (void* p = g_reserve.exchange(nullptr); p != nullptr) ::munmap(p, kFailureReserveBytes);
}

}  // namespace gateway
