// How the gateway's process asks the C allocator to hold memory.
#pragma once

#include <chrono>
#include <cstddef>

namespace gateway {

// How often the process looks at its resident size, and gives back what its heaps keep free
// when it grew.
inline constexpr std::chrono::milliseconds kAllocatorTrimPeriod{1000};

// Blocks of at least this many bytes are mapped on their own and unmapped when freed.
inline constexpr size_t kMappedBlockBytes = size_t{1} << 20;

// The allocator keeps its own heaps (one a thread, within its default bound), and blocks of
// kMappedBlockBytes or more (a large message, its JSON tree, the answer that echoes it) are
// mapped on their own: what a burst of large requests held goes back to the system as each is
// freed, and hostile bodies cost no more resident memory than they hold while they are held. What
// the heaps keep free of smaller blocks is given back in the background: once a period, when the
// resident size exceeds what the program's allocations hold by more than a slack, every heap's
// free pages go back to the system. So the resident size follows what the task store counts,
// without a small request ever paying for pages of its own. Called once, before the threads
// start; later calls do nothing.
void TuneAllocator();

}  // namespace gateway
