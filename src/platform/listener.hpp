#pragma once
// The process that listens on a loopback TCP port, found so that whoever asked it to quit can
// wait for its end: on Windows the file of a running program cannot be replaced until then.

#include <chrono>
#include <cstdint>

namespace quenvar {

class PortListener {
 public:
  // Looks for a listener on 127.0.0.1:`port`; on Windows also opens its process for waiting.
  explicit PortListener(uint16_t port);
  ~PortListener();
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;

  // Whether something listened on the port when the object was made (also when the system
  // could not tell).
  bool found() const { return found_; }

  // Waits up to `limit` until nothing listens on the port and the process that listened there
  // has ended (where the system lets a running program's file be replaced, until the port is
  // free). True when so.
  bool waitGone(std::chrono::milliseconds limit);

  // Windows: asks this user's running program to quit through its hidden quit window (as
  // "taskkill" without /f does), for when its address cannot be asked: under Wine neither end of
  // a fresh connection names its process in the TCP table, and an elevated installer's process
  // may not be one the program can tell the user of. True when a window was asked; false where
  // there is none within `limit` (a program that has just started may not have made its window
  // yet), and on other systems.
  bool askToClose(std::chrono::milliseconds limit);

 private:
  uint16_t port_;
  bool found_ = false;
  void* process_ = nullptr;  // Windows: the listener's process, opened for waiting
};

}  // namespace quenvar
