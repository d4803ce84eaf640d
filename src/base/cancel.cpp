/*
 * Keeps tokens as a tree of shared states in which a parent refers to its children only weakly.
 * Cancelling records the first error, wakes sleepers, runs the callbacks and then descends to the
 * children; a deadline takes the same path from one timer thread. Locks go in the order `running`,
 * then `mu`, and callbacks run without `mu`, so they may use the token.
 */
#include "base/cancel.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quenvar {

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  Error error;  // none until cancelled
  std::vector<std::weak_ptr<State>> children;
  // Child count at which child() next sweeps out expired entries.
  size_t pruneAt = 16;
  uint64_t nextID = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Held while callbacks run, so that unregistering can wait for a running callback.
  std::recursive_mutex running;

  void cancelWith(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> fns;
    // Taken before `mu`, so that a reset() which finds its callback gone from the map is sure to
    // wait on this lock until the callback is done.
    std::unique_lock runLock(running);
    {
      std::lock_guard lock(mu);
      if (error) return;
      error = why;
      kids.swap(children);
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
    runLock.unlock();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancelWith(why);
    }
  }
};

namespace {

// One thread serves every deadline of the process, so a timeout costs no thread of its own.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void add(CancelToken::Clock::time_point at, std::weak_ptr<CancelToken::State> state) {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
      pending_.emplace(at, std::move(state));
    }
    // Wakes the loop, since the new deadline may come before the one it waits for.
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (CancelToken::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      pending_.erase(first);
      if (!state) continue;
      // A callback may call withTimeout(), whose add() needs this lock.
      lock.unlock();
      state->cancelWith(Error::deadline());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<CancelToken::Clock::time_point, std::weak_ptr<CancelToken::State>> pending_;
  std::thread thread_;
  bool stopping_ = false;
};

}  // namespace

struct CancelToken::Registration::Impl {
  std::weak_ptr<State> state;
  uint64_t id = 0;
};

CancelToken::Registration::Registration(Registration&&) noexcept = default;
CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
CancelToken::Registration::~Registration() {
  reset();
}

void CancelToken::Registration::reset() {
  if (!impl_) return;
  if (auto state = impl_->state.lock()) {
    bool removed;
    {
      std::lock_guard lock(state->mu);
      // Also finds nothing when the callback returned long ago; the wait below then ends at once.
      // Inside the callback itself the recursive lock lets reset() through.
      removed = state->callbacks.erase(impl_->id) > 0;
    }
    // Not removed means the callback was taken for running: wait until it has returned.
    if (!removed) std::lock_guard wait(state->running);
  }
  impl_.reset();
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto kid = std::make_shared<State>();
  Error parentError;
  {
    // One lock over the check and the insertion: a concurrent cancel either finds the child in the
    // list or is seen here.
    std::lock_guard lock(state_->mu);
    parentError = state_->error;
    if (!parentError) {
      auto& kids = state_->children;
      if (kids.size() >= state_->pruneAt) {
        std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
        // With 10 live children left the next sweep comes at 20, with 3 at 16, so sweeps stay rare
        // as the list grows.
        state_->pruneAt = std::max<size_t>(16, kids.size() * 2);
      }
      kids.push_back(kid);
    }
  }
  if (parentError) kid->error = parentError;
  return CancelToken(kid);
}

CancelToken CancelToken::withTimeout(Clock::duration limit) const {
  CancelToken kid = child();
  // A limit already used up gives a token that is cancelled on return; under a cancelled parent
  // the parent's error stays.
  if (limit <= Clock::duration::zero()) {
    kid.state_->cancelWith(Error::deadline());
  } else {
    DeadlineTimer::instance().add(Clock::now() + limit, kid.state_);
  }
  return kid;
}

void CancelToken::cancel() const {
  state_->cancelWith(Error::cancelled());
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->error);
}

Error CancelToken::err() const {
  std::lock_guard lock(state_->mu);
  return state_->error;
}

bool CancelToken::sleepFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  // The predicate decides, so a cancel that lands just as the time runs out still gives false.
  return !state_->cv.wait_for(lock, d, [this] { return static_cast<bool>(state_->error); });
}

void CancelToken::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return static_cast<bool>(state_->error); });
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->error) {
      uint64_t id = state_->nextID++;
      state_->callbacks.emplace(id, std::move(fn));
      reg.impl_ = std::make_unique<Registration::Impl>();
      reg.impl_->state = state_;
      reg.impl_->id = id;
      return reg;
    }
  }
  // Outside the lock, so `fn` may query this token. The registration returned is empty, as there
  // is nothing to unregister.
  fn();
  return reg;
}

}  // namespace quenvar
