#include "base/prefault.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace base {
namespace {

constexpr std::uintptr_t kPage = 4096;
// Free memory the allocator keeps instead of handing it back: a reservation below must survive
// its own free. Blocks up to half of it come from the heap rather than their own mapping, so a
// reservation lands in the heap the allocations after it use.
constexpr std::size_t kKeptFree = 64 << 20;
std::atomic<bool> g_heap_prepared{false};

std::uintptr_t pageDown(std::uintptr_t a) { return a & ~(kPage - 1); }
std::uintptr_t pageUp(std::uintptr_t a) { return (a + kPage - 1) & ~(kPage - 1); }

void populate(std::uintptr_t begin, std::uintptr_t end, int advice) {
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

// One loaded object: read-only segments are mapped for reading. The writable segment is mapped
// for writing except its relocation-read-only head, which the loader has made read-only by now
// (writing there would fail); that part is mapped for reading.
int populateObject(dl_phdr_info* info, std::size_t /*size*/, void* /*data*/) {
  std::uintptr_t relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) relro_end = pageUp(info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    std::uintptr_t begin = pageDown(info->dlpi_addr + ph.p_vaddr);
    std::uintptr_t end = pageUp(info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    if ((ph.p_flags & PF_W) == 0) {
      populate(begin, end, MADV_POPULATE_READ);
      continue;
    }
    std::uintptr_t writable = relro_end > begin && relro_end < end ? relro_end : begin;
    populate(begin, writable, MADV_POPULATE_READ);
    populate(writable, end, MADV_POPULATE_WRITE);
  }
  return 0;  // every object
}

}  // namespace

void PrefaultProgram(std::size_t heap_bytes) {
  dl_iterate_phdr(populateObject, nullptr);
  if (heap_bytes == 0) return;
  // The first allocation grows the heap by heap_bytes; the trim threshold keeps it (and later
  // growth) from being handed back to the kernel, and faulted in again, when memory is freed.
  mallopt(M_TOP_PAD, static_cast<int>(heap_bytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFree));
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kKeptFree / 2));
  g_heap_prepared.store(true);
  void* probe = std::malloc(1);
  if (probe == nullptr) return;
  auto top = reinterpret_cast<std::uintptr_t>(sbrk(0));
  auto start = pageDown(reinterpret_cast<std::uintptr_t>(probe));
  // Only a heap that grew by brk lies right below the break; an mmapped arena does not.
  if (top > start && top - start <= heap_bytes * 2) populate(start, top, MADV_POPULATE_WRITE);
  std::free(probe);
}

void ReserveHeap(std::size_t bytes) {
  if (!g_heap_prepared.load() || bytes < 16 * kPage || bytes > kKeptFree / 2) return;
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  auto begin = reinterpret_cast<std::uintptr_t>(block);
  populate(pageUp(begin), pageDown(begin + bytes), MADV_POPULATE_WRITE);
  std::free(block);
}

}  // namespace base
