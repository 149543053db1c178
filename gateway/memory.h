// How the gateway's process asks the C allocator to hold memory.
#pragma once

#include <chrono>

namespace gateway {

// How often the process looks at its resident size, and gives back what its heaps keep free
// when it grew.
inline constexpr std::chrono::milliseconds kAllocatorTrimPeriod{1000};

// The allocator keeps one heap per core (see TuneAllocator), and otherwise its own settings: a
// large block (a large message, its JSON tree, its mail, the answer that echoes it) is served from
// a thread's heap and its room reused by the next, as fast as the allocator's defaults allow. What
// the heaps keep free is given back in the background instead: once a period, when the resident
// size exceeds what the program's allocations hold by more than a slack, every heap's free pages go
// back to the system. So what a burst of large requests copied on its way does not stay resident
// once it is over, and the resident size follows what the task store counts, without a request ever
// paying for pages of its own. Called once, before the threads start; later calls do nothing.
void TuneAllocator();

}  // namespace gateway
