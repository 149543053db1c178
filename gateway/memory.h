// How the gateway's process asks the C allocator to hold memory.
#pragma once

namespace gateway {

// Blocks of 64 KiB and more (a large message, its JSON tree, its mail, the answer that echoes
// it) get pages of their own, given back to the system when freed; a thread's heap keeps at
// most 1 MiB of free top for the small blocks every request takes and frees again. So what a
// request copied on its way leaves nothing resident behind, and the resident size follows what
// the task store counts. Called once, before the threads start.
void TuneAllocator();

}  // namespace gateway
