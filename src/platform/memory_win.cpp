#include "platform/memory.hpp"

#include "platform/win32.hpp"

namespace quenvar {

// The per-thread heaps and the rising threshold that make this needed are glibc's; the Windows
// process heap has neither.
void returnLargeBlocksWhenFreed() {}

void releaseFreeMemory() {
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace quenvar
