#pragma once
// QuitQueue is the one-slot quit signal: any thread may put without waiting (a put into a full
// slot does nothing); only the main task takes.

#include <condition_variable>
#include <mutex>

namespace quenvar {

class QuitQueue {
 public:
  void put() {
    {
      std::lock_guard lock(mu_);
      full_ = true;
    }
    cv_.notify_all();
  }

  // Waits for an item and takes it.
  void take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return full_; });
    full_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
};

}  // namespace quenvar
