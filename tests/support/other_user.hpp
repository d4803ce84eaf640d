#pragma once
// OtherUserListener is a TCP listener on 127.0.0.1 held by a process of another user (nobody,
// uid 65534): a forked child that gives up root. It accepts every connection and hands what
// arrives on it back to the test. Needs root; the destructor kills the child by its PID.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace quenvar::test {

class OtherUserListener {
 public:
  static constexpr uid_t kUser = 65534;

  // Listens on `port` (0: a free one).
  explicit OtherUserListener(uint16_t port = 0);
  ~OtherUserListener();
  OtherUserListener(const OtherUserListener&) = delete;
  OtherUserListener& operator=(const OtherUserListener&) = delete;

  // The port it listens on; 0 when the child could not listen.
  uint16_t port() const { return port_; }
  // Everything that clients sent so far, waiting up to `settle` for more to arrive.
  std::string received(std::chrono::milliseconds settle = std::chrono::milliseconds(300));

 private:
  pid_t pid_ = -1;
  int from_ = -1;  // the child reports its port, then the bytes it receives
  uint16_t port_ = 0;
  std::string received_;
};

}  // namespace quenvar::test
