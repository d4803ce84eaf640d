#include "platform/receive_window.hpp"

#include <algorithm>

namespace quenvar {

namespace {

// The floor keeps a slow limit from turning into one tiny packet per read.
constexpr int64_t kMinWindow = 2 * 1024;
// A buffer set before connect also turns off window scaling, so more than this is never offered.
constexpr int64_t kMaxWindow = 64 * 1024;

}  // namespace

int receiveWindowFor(int64_t bytesPerSecond) {
  return static_cast<int>(std::clamp<int64_t>(bytesPerSecond / 100, kMinWindow, kMaxWindow));
}

int receiveWindowFor(int64_t bytesPerSecond, int64_t rttMicros) {
  const int64_t window = receiveWindowFor(bytesPerSecond);
  if (rttMicros <= 0) return static_cast<int>(window);
  const int64_t twoTrips = bytesPerSecond * 2 * rttMicros / 1000000;
  return static_cast<int>(std::clamp(twoTrips, window, kMaxWindow));
}

}  // namespace quenvar
