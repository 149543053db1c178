// Mapping a short-lived program's pages up front instead of one page fault at a time.
//
// A command like `vrel whoami` touches a few hundred pages of its own code, read-only data, data
// and heap once each and exits. Where a page fault is expensive (a virtual machine whose every
// fault leaves the guest costs tens of microseconds) those faults are most of the command's
// time, while mapping the same pages in one madvise call costs a fraction of a microsecond each
// for pages already in the page cache. On kernels without MADV_POPULATE_* (before 5.14) the
// calls fail and the program runs as before.
#pragma once

#include <cstddef>

namespace base {

// Maps every loaded segment of the program and the shared libraries it was started with, and
// grows the heap by heap_bytes already mapped (later allocations up to that size take no fault;
// the allocator keeps the space instead of giving it back at the first free). Call it once,
// first thing, from the program's own start-up.
void PrefaultProgram(std::size_t heap_bytes);

// Makes about the next `bytes` of allocations of the calling thread take no page fault: a
// block that large is taken from the heap, mapped in one call and freed again, and the
// allocator keeps it. For a step about to allocate much at once (the tree of a large JSON
// document). Does nothing unless PrefaultProgram prepared the allocator.
void ReserveHeap(std::size_t bytes);

}  // namespace base
