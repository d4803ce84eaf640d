#pragma once
// The process's memory as the system sees it.

namespace quenvar {

// Hands memory the allocator keeps from freed blocks back to the system. Transfers allocate
// in many threads, and the allocator keeps what they freed per thread; once nothing runs, the
// process should shrink back to its idle size. Costs a walk of the free lists: call it rarely.
void releaseFreeMemory();

}  // namespace quenvar
