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

// How many heaps the allocator keeps for all threads. Each heap beyond the first reserves 64 MiB
// of address space however little it holds: a heap for each of the gateway's sixteen threads and
// more took most of a 300 MB address-space limit. Two heaps, with each thread's own cache of
// small blocks in front of them, keep the threads from queueing for one lock.
inline constexpr int kAllocatorHeaps = 2;

// The stack each thread the process starts reserves: a thread's deepest work is a JSON document
// of a peer at the depth the parsers allow, far within it. (By default a thread reserves as much
// as the main thread's stack limit, 8 MiB, for each of some twenty threads.)
inline constexpr size_t kThreadStackBytes = size_t{2} << 20;

// Address space held back for what runs after an allocation failed: answering that request
// busy, marking its task failed, closing its connection.
inline constexpr size_t kFailureReserveBytes = size_t{16} << 20;

// The allocator keeps kAllocatorHeaps heaps, and blocks of kMappedBlockBytes or more (a large
// message, the answer that echoes it) are mapped on their own: what a burst of large requests
// held goes back to the system as each is freed, and hostile bodies cost no more resident memory
// than they hold while they are held. What the heaps keep free of smaller blocks is given back in
// the background: once a period, when the resident size exceeds what the program's allocations
// hold by more than a slack, every heap's free pages go back to the system. So the resident size
// follows what the task store counts, without a small request ever paying for pages of its own.
// Threads started later reserve kThreadStackBytes of stack each, and kFailureReserveBytes of
// address space is held back (see ReleaseFailureReserve). Called once, before the threads start;
// later calls do nothing.
void TuneAllocator();

// An allocation failed (the process at its address-space limit): the reserve held back by
// TuneAllocator is given up at once, so that what follows the failure (a busy answer, a task
// marked failed, a closed connection) finds the room it needs. It is taken again in the
// background, once there is room for it. Allocates nothing; safe from any thread.
void ReleaseFailureReserve();

}  // namespace gateway
