#include "platform/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quenvar {

namespace {
constexpr int kLargeBlock = 256 * 1024;  // bytes
}  // namespace

void returnLargeBlocksWhenFreed() {
#if defined(__GLIBC__)
  // A fixed threshold also turns off glibc's habit of raising it after the first such block
  // is freed, which would put every later one back into the heaps.
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace quenvar
