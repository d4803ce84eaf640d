#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "model/limiter.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Limiter, UnlimitedRatesNeverWait) {
  CancelToken ctx;
  for (int64_t rate : {int64_t(0), int64_t(-1)}) {
    SCOPED_TRACE(rate);
    Limiter lim;
    lim.SetRate(rate);
    auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) lim.Wait(ctx, int64_t(1) << 30);
    EXPECT_LT(Clock::now() - t0, 500ms);
  }
}

TEST(Limiter, CancellationEndsAWaitAtOnce) {
  Limiter lim;
  lim.SetRate(1024);
  CancelToken ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto t0 = Clock::now();
  lim.Wait(ctx, 1 << 20);  // about 1000 s at this rate
  EXPECT_LT(Clock::now() - t0, 3s);
  canceller.join();

  // An already cancelled token does not wait either.
  t0 = Clock::now();
  lim.Wait(ctx, 1 << 20);
  EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(Limiter, SharedLimiterKeepsTheAverageRate) {
  // 200 KiB at 400 KiB/s is 0.5 s, of which up to 150 ms may run ahead.
  Limiter lim;
  lim.SetRate(400 * 1024);
  CancelToken ctx;
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) lim.Wait(ctx, 5 * 1024);
    });
  }
  for (auto& t : workers) t.join();
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST(Limiter, IdleTimeIsNotSavedUpAsCredit) {
  Limiter lim;
  lim.SetRate(400 * 1024);
  CancelToken ctx;
  lim.Wait(ctx, 1024);
  std::this_thread::sleep_for(300ms);
  auto t0 = Clock::now();
  lim.Wait(ctx, 200 * 1024);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace quenvar
