#pragma once
// Wall-clock time as the records keep it: whole seconds since 1970-01-01 UTC.

#include <chrono>
#include <cstdint>

namespace quenvar {

inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace quenvar
