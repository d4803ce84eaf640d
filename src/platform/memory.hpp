#pragma once
// How the process's allocator hands memory back to the system. Transfers allocate and free in
// many threads, and the allocator keeps what they freed, per thread, for later use; once
// nothing runs, the idle process should shrink back to about its size at start.

namespace quenvar {

// Called once at start, before other threads run. Large blocks (a connection's receive buffer
// is half a MiB) are mapped on their own and returned to the system when freed.
void returnLargeBlocksWhenFreed();

// Hands the memory the allocator keeps from freed blocks back to the system. Costs a walk of
// the free lists: call it when work has just ended, not on a timer.
void releaseFreeMemory();

}  // namespace quenvar
