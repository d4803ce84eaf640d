#pragma once
// ElasticPool runs every task at once on a thread of its own, as if each got a new thread, but
// reuses threads that finished a task in the last `idleLimit`: starting a thread costs a
// memory mapping under the process's address-space lock, which busy transfer threads contend
// for. Idle threads end by themselves; the pool may be destroyed while tasks still run.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quenvar {

class ElasticPool {
 public:
  explicit ElasticPool(std::chrono::milliseconds idleLimit) : st_(std::make_shared<State>()) {
    st_->idleLimit = idleLimit;
  }
  ~ElasticPool() {
    {
      std::lock_guard lock(st_->mu);
      st_->closing = true;
    }
    st_->cv.notify_all();
  }
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Never waits for another task: an idle thread takes it, or a new one starts.
  void run(std::function<void()> task) {
    {
      std::lock_guard lock(st_->mu);
      if (st_->idle > st_->queue.size()) {
        st_->queue.push_back(std::move(task));
        st_->cv.notify_one();
        return;
      }
    }
    std::thread([st = st_, task = std::move(task)]() mutable {
      task();
      task = nullptr;
      std::unique_lock lock(st->mu);
      for (;;) {
        ++st->idle;
        const bool got = st->cv.wait_for(lock, st->idleLimit,
                                         [&] { return !st->queue.empty() || st->closing; });
        --st->idle;
        if (!got || st->queue.empty()) return;
        auto next = std::move(st->queue.front());
        st->queue.pop_front();
        lock.unlock();
        next();
        next = nullptr;
        lock.lock();
      }
    }).detach();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    size_t idle = 0;
    bool closing = false;
    std::chrono::milliseconds idleLimit{0};
  };
  std::shared_ptr<State> st_;
};

}  // namespace quenvar
