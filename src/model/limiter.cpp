/*
 * Paces callers by advancing one shared schedule under the lock, then sleeping outside it.
 */
#include "model/limiter.hpp"

namespace quenvar {

void Limiter::Wait(const CancelToken& ctx, int64_t n) {
  int64_t r = rate();
  if (r <= 0) return;
  Clock::duration ahead;
  {
    std::lock_guard lock(mu_);
    Clock::time_point now = Clock::now();
    // After an idle spell the schedule restarts at now, so unused time earns no burst.
    if (next_ < now) next_ = now;
    auto cost = std::chrono::nanoseconds(static_cast<int64_t>(double(n) / double(r) * 1e9));
    next_ += std::chrono::duration_cast<Clock::duration>(cost);
    ahead = next_ - now;
  }
  if (ahead > kSlack) ctx.sleepFor(ahead - kSlack);
}

}  // namespace quenvar
