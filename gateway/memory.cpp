#include "gateway/memory.h"

#include <malloc.h>

namespace gateway {

void TuneAllocator() {
  // Setting either threshold also stops the allocator from raising them on its own after a
  // large block is freed (which would move every later block of that size into a heap that
  // keeps it).
  mallopt(M_MMAP_THRESHOLD, 64 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

}  // namespace gateway
