#pragma once
// CancelToken is shared cancellation state with a parent: cancelling a token cancels all of its
// children, never its parent. Copies of a token refer to the same state. Safe from any thread.

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.hpp"

namespace quenvar {

class CancelToken {
 public:
  using Clock = std::chrono::steady_clock;

  // A registration made by onCancel; destroying it unregisters the callback and, when the
  // callback is running on another thread at that moment, waits for it to return.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class CancelToken;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  // A fresh root token that nothing else cancels.
  CancelToken();

  CancelToken child() const;
  // A child that cancels itself with a deadline error after `limit`.
  CancelToken withTimeout(Clock::duration limit) const;

  // Cancels this token and its children with the cancelled error; later calls do nothing.
  void cancel() const;
  bool cancelled() const;
  // None while not cancelled, else the cancelled or deadline error.
  Error err() const;

  // Sleeps `d` or until cancelled, whichever comes first; true when the whole time passed.
  bool sleepFor(Clock::duration d) const;
  // Waits until cancelled.
  void wait() const;

  // Runs `fn` once when the token is cancelled (at once, on this thread, when it already is).
  // `fn` runs on the cancelling thread and must not block.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quenvar
