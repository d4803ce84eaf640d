#pragma once
// Arithmetic on byte counts that may come from hand-edited files or hostile servers.

#include <cstdint>
#include <limits>

namespace quenvar {

__extension__ typedef __int128 Wide;

inline int64_t clampToInt64(Wide v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace quenvar
