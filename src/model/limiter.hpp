#pragma once
// Limiter is a byte-rate limiter shared by every connection that passes through it: the
// engine's global one and each download's own. Safe from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/cancel.hpp"

namespace quenvar {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  // How far a caller may run ahead of the schedule before it has to wait. Small, because what
  // runs ahead shows as a burst above the limit in any one-second window.
  static constexpr auto kSlack = std::chrono::milliseconds(5);

  // Bytes per second; 0 or less means unlimited. Takes effect for the next Wait at once.
  void SetRate(int64_t bytesPerSecond) { rate_.store(bytesPerSecond, std::memory_order_relaxed); }
  int64_t rate() const { return rate_.load(std::memory_order_relaxed); }

  // Returns when `n` more bytes may pass at the rate, or as soon as `ctx` is cancelled.
  void Wait(const CancelToken& ctx, int64_t n);

 private:
  std::atomic<int64_t> rate_{0};
  std::mutex mu_;
  Clock::time_point next_{};  // when all bytes granted so far are paid for
};

}  // namespace quenvar
