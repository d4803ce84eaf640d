#include "platform/memory.hpp"

#include "platform/win32.hpp"

namespace quenvar {

void releaseFreeMemory() {
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace quenvar
