#pragma once
// Done is a one-shot signal: closed once, observed by any number of waiters.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quenvar {

class Done {
 public:
  // Closing twice is harmless.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
  }

  // Waits until closed or `limit` passes; true when closed.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace quenvar
